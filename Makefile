# Which build is for what:
#   make run    what a user runs: installs, builds the optimised program (RelWithDebInfo, with the fake meetings
#               service's loopback address) and starts it with that service (under Xvfb when there is no display)
#   make build  the release build (RelWithDebInfo, the https service address); builds, starts nothing
#   make bench  the benchmarks (Release, -O3); not part of make test
#   make test   installs, builds and runs every test: the sanitized C++ build, the Windows build under wine, the
#               page's tests, and make run's program started once (run-check)
#   make windows  cross-builds what builds for Windows (mingw-w64) and runs its tests under wine
#   make fuzz   runs every fuzz target for FUZZ_SECONDS (default 600) and prints the inputs run and findings
#   make soak   kills the real program 100 times while it records and prints the crash harness's tally
# The builds people run (run, build, bench) keep warnings as warnings; the test, Windows and check builds make
# them errors (TARNEL_WERROR), which is how CI keeps the code free of g++ 12's warnings at -O0 and -O2.

BUILD      ?= build
TEST_BUILD ?= build-test
WINDOWS_BUILD ?= build-windows
JOBS       ?= $(shell nproc)

.PHONY: deps build test test-native native-build native-tests test-windows windows-build windows-tests test-page windows
.PHONY: run run-check run-check-build run-check-tests bench fuzz soak clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_BUILD_TESTS=OFF -DTARNEL_WERROR=OFF
	cmake --build $(BUILD)

# The Windows build (its C libraries, then the tree) and make run's build (run-check) go on beside the native
# tests, at a lower priority: the tests mostly wait on FFmpeg, the test servers and their own timers. Their output
# is kept in files, shown if they fail. Once the tests are done they get their normal priority back where the
# system allows (each in its own process group, so the compilers already running are raised too): beside other
# people's work at normal priority, a build left at the lower one would get a tenth of a core each and outlast
# the tests many times over.
test: deps
	$(MAKE) native-build
	mkdir -p $(WINDOWS_BUILD) $(CHECK_BUILD)
	setsid -w nice -n 10 $(MAKE) windows-build > $(WINDOWS_BUILD)/make-windows-build.log 2>&1 & windows=$$!; \
	  setsid -w nice -n 10 $(MAKE) run-check-build > $(CHECK_BUILD)/make-run-check-build.log 2>&1 & check=$$!; \
	  $(MAKE) native-tests; native=$$?; \
	  renice -n 0 -g $$windows > /dev/null 2>&1 || true; \
	  renice -n 0 -g $$check > /dev/null 2>&1 || true; \
	  wait $$windows; built=$$?; \
	  wait $$check; checked=$$?; \
	  if [ $$built -ne 0 ]; then cat $(WINDOWS_BUILD)/make-windows-build.log; echo "make: the Windows build failed" >&2; fi; \
	  if [ $$checked -ne 0 ]; then cat $(CHECK_BUILD)/make-run-check-build.log; echo "make: make run's build failed" >&2; fi; \
	  [ $$native -eq 0 ] && [ $$built -eq 0 ] && [ $$checked -eq 0 ]
	$(MAKE) windows-tests
	$(MAKE) run-check-tests
	$(MAKE) test-page

test-native: native-build
	$(MAKE) native-tests

TEST_CONFIG = -DCMAKE_BUILD_TYPE=Debug -DTARNEL_SANITIZE=ON -DTARNEL_TEST_BUILD=ON -DTARNEL_WERROR=ON
native-build:
	cmake -S . -B $(TEST_BUILD) -G Ninja $(TEST_CONFIG)
	cmake --build $(TEST_BUILD)

native-tests:
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt:print_suppressions=0 \
	  scripts/with-test-services ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) -LE run-build

windows: deps
	$(MAKE) test-windows

# The tests run under wine in a prefix inside the build folder; CTest stops its wineserver after them. Wine
# shows its windows on the test services' X server. The first configure builds the C libraries for Windows
# (scripts/windows-deps, kept in the build folder). The Windows client's tests against the fake meetings
# service (a Linux program) run when the native test build has built it (`make test` builds that first).
NATIVE_FAKE_SERVICE = $(TEST_BUILD)/tools/fake-meetings-service/fake-meetings-service
test-windows: windows-build
	$(MAKE) windows-tests

windows-build:
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Debug -DTARNEL_TEST_BUILD=ON -DTARNEL_WERROR=ON \
	  -DTARNEL_NATIVE_TOOLS=$(if $(wildcard $(NATIVE_FAKE_SERVICE)),$(CURDIR)/$(TEST_BUILD)/tools)
	cmake --build $(WINDOWS_BUILD)

windows-tests:
	scripts/with-test-services ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS)

test-page:
	@if [ -f package.json ]; then npm run build && npm test; fi

# A development build: its meetings service is the fake one, which run-app starts beside the program with a
# pairing code. `make build` stays a release build with an https service address.
RUN_CONFIG = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_BUILD_TESTS=OFF -DTARNEL_TEST_BUILD=ON
run: deps
	cmake -S . -B $(BUILD)-dev -G Ninja $(RUN_CONFIG) -DTARNEL_WERROR=OFF
	cmake --build $(BUILD)-dev --target tarnel fake-meetings-service
	scripts/run-app $(BUILD)-dev

# make run's build as CI checks it: the same configuration with warnings as errors, in a folder of its own, and
# its program started once by the end-to-end harness of the test build (the window opens, the page answers).
CHECK_BUILD ?= build-run-check
run-check: deps
	$(MAKE) native-build
	$(MAKE) run-check-build
	$(MAKE) run-check-tests

run-check-build:
	cmake -S . -B $(CHECK_BUILD) -G Ninja $(RUN_CONFIG) -DTARNEL_WERROR=ON
	cmake --build $(CHECK_BUILD) --target tarnel fake-meetings-service

run-check-tests:
	TARNEL_RUN_BUILD_PROGRAM=$(CURDIR)/$(CHECK_BUILD)/apps/desktop/native/tarnel \
	  scripts/with-test-services ctest --test-dir $(TEST_BUILD) --output-on-failure -L run-build

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BUILD_TESTS=OFF -DTARNEL_BENCH=ON \
	  -DTARNEL_WERROR=OFF
	cmake --build $(BUILD)-bench
	scripts/with-test-services bench/run $(BUILD)-bench

SOAK_TRIALS ?= 100
soak: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja $(TEST_CONFIG)
	cmake --build $(TEST_BUILD) --target resilience_e2e_tests
	TARNEL_CRASH_TRIALS=$(SOAK_TRIALS) LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt:print_suppressions=0 \
	  scripts/with-test-services $(TEST_BUILD)/apps/desktop/native/tests/e2e/resilience_e2e_tests --gtest_filter='CrashE2e.*'

FUZZ_SECONDS ?= 600
FUZZ_JOBS    ?= 2
fuzz: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja $(TEST_CONFIG)
	cmake --build $(TEST_BUILD) --target fuzz_targets
	fuzz/run --build $(TEST_BUILD)/fuzz/targets --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-dev $(TEST_BUILD) $(BUILD)-bench $(WINDOWS_BUILD) $(CHECK_BUILD)
