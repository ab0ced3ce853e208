# make test   set up, configure, build and run every test (GCC, RelWithDebInfo)
# make asan   the same under ASan+UBSan (clang-19), fuzz corpora included
# make tsan   the runtime, transport and client tests under TSan (clang-19)
# make stress  the default suite 10 times with a second copy beside it, ASan 3 and
#              TSan 5 times; prints the tests that failed (scripts/stress)
# make demo   build what the demo runs, start the dev host's HTTP front, run a short session, keep serving
# JOBS=N sets the number of parallel jobs; by default one per core, as far as
# the available memory allows (scripts/jobs).
ifeq ($(origin JOBS),undefined)
  JOBS := $(shell scripts/jobs)
endif

.PHONY: setup test asan tsan stress build clean demo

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

tsan: setup
	cmake --preset tsan
	# the tests marked TSAN in their CMakeLists (target tsan-tests, labels tsan-*)
	cmake --build --preset tsan -j $(JOBS) --target tsan-tests
	ctest --preset tsan -j $(JOBS)

stress: setup
	@JOBS=$(JOBS) scripts/stress

demo: setup
	@JOBS=$(JOBS) scripts/demo

clean:
	rm -rf build
