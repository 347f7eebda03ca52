# The two commands of the README: `make run` and `make test`.
.PHONY: run test bench fuzz setup build build-release clean

JOBS ?= $(shell nproc)
# The compiler cache hashes paths under the checkout relative to it, so a
# fresh clone of a commit (CI's, in another folder) reuses the objects that
# a build of the same sources left. The precompiled headers need the two
# sloppiness flags of ccache's manual; files of a new clone all look "new".
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
SETUP_STAMP := build/.setup-stamp
# -g1: line tables, enough for the sanitizers' reports, at half the object
# size and a tenth less compile time than full debug information.
TEST_FLAGS := -O1 -g1 -fno-omit-frame-pointer
CMAKE_COMMON := -G Ninja -DMURNVALE_VEC0_PATH=$(CURDIR)/build/third_party/sqlite-vec/vec0.so

# Setup runs again when the script or the package list is newer than its stamp;
# the build trees are configured again when this file (their flags) changes.
$(SETUP_STAMP): scripts/setup scripts/packages.txt
	scripts/setup
	@mkdir -p build && touch $@

setup: $(SETUP_STAMP)

build/build.ninja: $(SETUP_STAMP) Makefile
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="$(TEST_FLAGS)" \
	    -DCMAKE_C_FLAGS="$(TEST_FLAGS)" -DMURNVALE_SANITIZE=ON -DMURNVALE_BENCHMARKS=ON

build-release/build.ninja: $(SETUP_STAMP) Makefile
	cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURNVALE_BENCHMARKS=OFF

build: build/build.ninja
	ninja -C build -j $(JOBS)

build-release: build-release/build.ninja
	ninja -C build-release -j $(JOBS)

test: build
	ctest --test-dir build -j $(JOBS) --output-on-failure --no-tests=error

run: build-release/build.ninja
	ninja -C build-release -j $(JOBS) MurnvaleApp MurnvaleAgent
	scripts/run-app build-release/Apps/MurnvaleAgent/MurnvaleApp

# Every bench runs, even after one misses its target (it exits non-zero) or
# fails, so that all figures are shown; the missed ones are named at the end.
# A bench exits 77 to skip, saying why. Without a display they run on a
# virtual one, for the benches that start the application.
bench: build-release/build.ninja
	cmake -S . -B build-release -DMURNVALE_BENCHMARKS=ON
	ninja -C build-release -j $(JOBS) murnvale_benches
	@missed=""; display=""; \
	if [ -z "$$DISPLAY" ] && command -v xvfb-run >/dev/null; then display="xvfb-run -a"; fi; \
	for b in $$(cat build-release/benches.txt); do \
	    echo "== $$b"; $$display $$b; rc=$$?; \
	    if [ $$rc -eq 77 ]; then echo "-- $${b##*/}: skipped"; \
	    elif [ $$rc -ne 0 ]; then echo "-- $${b##*/}: exit $$rc"; missed="$$missed $${b##*/}"; fi; \
	done; \
	if [ -n "$$missed" ]; then echo "Benches that missed a target or failed:$$missed"; exit 1; fi

# Each fuzz target for FUZZ_SECONDS (default 5 minutes), clang and libFuzzer.
FUZZ_SECONDS ?= 300
FUZZ_FLAGS := -O1 -g -fno-omit-frame-pointer
build-fuzz/build.ninja: $(SETUP_STAMP) scripts/packages-fuzz.txt
	scripts/setup --fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE= -DMURNVALE_FUZZ=ON \
	    -DMURNVALE_SANITIZE=ON -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)"

fuzz: build-fuzz/build.ninja
	ninja -C build-fuzz -j $(JOBS) murnvale_fuzzers
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build-release build-fuzz
	find build -mindepth 1 -maxdepth 1 ! -name third_party ! -name .setup-stamp -exec rm -rf {} +
