# make test   set up, configure, build and run every test (GCC, RelWithDebInfo)
# make asan   the same under ASan+UBSan (clang-19), fuzz corpora included
# make tsan   the runtime, transport and client tests under TSan (clang-19)
# make demo   build, start the dev host's HTTP front, run a short session, keep serving
JOBS ?= $(shell nproc)

.PHONY: setup test asan tsan build clean demo

setup:
	@scripts/setup

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)


TSAN_TESTS ?= runtime_tests|sidecar_client_tests|client_core_tests|client_files_tests|client_processes_tests|client_shells_tests

tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -L '$(TSAN_TESTS)'

demo: setup
	@scripts/demo

clean:
	rm -rf build
