# Entry points: `make demo` and `make test` are the quick start; they, and
# the other test and benchmark targets, first install whatever is missing
# (scripts/install-deps is idempotent). `make build` and `make install` only
# build and install: they never install packages.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps build compile test test-asan test-tsan test-valgrind test-distributed bench bench-writes demo fuzz install deb clean

all: compile

deps:
	@bash scripts/install-deps

compile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build: compile

# Each run ends with the skipped tests and their reasons (ctest keeps the
# output of a skipped test to itself), whatever its status; the status is
# ctest's.
CTEST_SKIPS = ; rc=$$?; python3 scripts/skipped-tests $(abspath $(1))/ctest-junit.xml || true; exit $$rc
CTEST_JUNIT = --output-junit $(abspath $(1))/ctest-junit.xml

test: deps
	$(MAKE) compile
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(call CTEST_JUNIT,$(BUILD)) $(call CTEST_SKIPS,$(BUILD))

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVS_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) $(call CTEST_JUNIT,build-asan) $(call CTEST_SKIPS,build-asan)

# The whole suite with ThreadSanitizer (clang).
test-tsan: deps
	CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVS_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) $(call CTEST_JUNIT,build-tsan) $(call CTEST_SKIPS,build-tsan)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-valgrind build-deb

# Areas that scripts of their own carry; each script installs what it needs.
# The benchmark, the stores of up to a million users included (about half
# an hour; docs/BENCHMARKS.md). BENCH_ARGS goes to the bench, e.g.
# BENCH_ARGS=--vs_users=1000,10000,100000; BENCH_CPUS=8-14 pins it to cores.
bench: deps
	bash scripts/run-bench $(BENCH_ARGS)

# The write cases alone (about 45 s; docs/BENCHMARKS.md, "Writes").
bench-writes: deps
	bash scripts/run-bench --vs_writes=only $(BENCH_ARGS)

demo: deps
	bash scripts/demo

fuzz: deps
	bash scripts/run-fuzz $(FUZZ_SECONDS)

test-valgrind: deps
	bash scripts/run-valgrind

# The Debian packages, built from a copy of the tree, and lintian's verdict.
deb:
	bash scripts/build-deb

# Two server hosts on one store over GlusterFS and CephFS, each brought up in
# network namespaces of its own (root; skips where FUSE or namespaces are missing).
test-distributed: deps
	bash scripts/test-distributed

install: compile
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)
