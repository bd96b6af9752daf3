# The entry points. `make run` and `make test` install what they need first.
JOBS ?= $(shell nproc)
# Most tests wait (on sidecars, child processes, the disk) rather than compute, so the suite
# runs several of them per core: three a core, at least eight.
TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 3 )); [ $$n -lt 8 ] && n=8; echo $$n)
CMAKE_GENERATOR := -G Ninja
DATA_HOME ?= $(HOME)

.PHONY: all deps run release test test-build test-tsan bench bench-build fuzz format clean

all: release

deps:
	@scripts/install-deps

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQUILLOP_TESTS=OFF

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

# Starts the staged app with the default data folder (~/.quillop).
run: release
	HOME=$(DATA_HOME) build/release/app/bin/quillop

build/test/build.ninja: | deps
	cmake -S . -B build/test $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=Sanitize -DQUILLOP_SANITIZE=ON

test-build: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)

test: test-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/test -j $(TEST_JOBS) --output-on-failure --timeout 300

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOP_TSAN=ON

test-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --test-dir build/tsan -j $(JOBS) --output-on-failure -L unit

build/bench/build.ninja: | deps
	cmake -S . -B build/bench $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQUILLOP_TESTS=OFF -DQUILLOP_BENCH=ON

# Compiles the benchmarks without running them (CI). The core library's units compile with
# the release tree's flags, so after `make release` they come from the compiler cache.
bench-build: deps build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)

bench: bench-build
	@for b in build/bench/programs/*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; $$b || exit 1; done

build/fuzz/build.ninja: | deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B build/fuzz $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOP_TESTS=OFF -DQUILLOP_FUZZ=ON

# clang 16 is the first Debian clang that compiles libstdc++'s <expected> (see CMakeLists.txt).
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 600
fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/programs/*; do [ -f "$$f" ] && [ -x "$$f" ] || continue; echo "== $$f"; $$f -max_total_time=$(FUZZ_SECONDS) || exit 1; done

format:
	@find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format -i

clean:
	rm -rf build
