# make test   set up, configure, build and run every test (GCC, RelWithDebInfo)
# make asan   the same under ASan+UBSan (clang-19), fuzz corpora included
# make tsan   the runtime, transport and client tests under TSan (clang-19)
# make demo   build what the demo runs, start the dev host's HTTP front, run a short session, keep serving
# JOBS=N sets the number of parallel jobs; by default one per core, as far as
# the available memory allows (scripts/jobs).
ifeq ($(origin JOBS),undefined)
  JOBS := $(shell scripts/jobs)
endif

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

# The test binaries (and labels) run under TSan; the tsan test preset names the same.
TSAN_TESTS ?= runtime_tests|sidecar_client_tests|client_core_tests|client_files_tests|client_processes_tests|cron_tests|client_cron_tests

tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(subst |, ,$(TSAN_TESTS))
	ctest --preset tsan -j $(JOBS) -L '$(TSAN_TESTS)'

demo: setup
	@JOBS=$(JOBS) scripts/demo

clean:
	rm -rf build
