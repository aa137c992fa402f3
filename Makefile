# Thin wrapper over CMake + Ninja. `make run` and `make test` are the two entry points.
SHELL := /bin/bash
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/kirvo-ccache
# Paths relative to the tree, so a clone anywhere on the machine reuses what another compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
JOBS ?= $(shell nproc)

DEBUG_DIR := build/debug
RELEASE_DIR := build/release
FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs for in `make fuzz`; FUZZ_TARGETS limits the run to some targets.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: deps build release test run clean bench fuzz

deps:
	@scripts/install-deps

$(DEBUG_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIRVO_SANITIZE=ON

build: deps $(DEBUG_DIR)/build.ninja
	ninja -C $(DEBUG_DIR) -j $(JOBS)

# Profile-guided when run as root (see scripts/build-release); KIRVO_PROFILE_BUILD=0 skips it.
release: deps
	JOBS=$(JOBS) scripts/build-release

test: build
	cd $(DEBUG_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

$(FUZZ_DIR)/build.ninja: CMakeLists.txt
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKIRVO_FUZZ=ON -DKIRVO_TESTS=OFF

# Not part of `make test`: builds the fuzz targets with clang and libFuzzer and runs each for
# FUZZ_SECONDS; the first crash, leak, timeout or sanitizer report fails it.
fuzz:
	@scripts/install-deps --fuzz
	@$(MAKE) --no-print-directory $(FUZZ_DIR)/build.ninja
	ninja -C $(FUZZ_DIR) -j $(JOBS) fuzz_targets
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

run: release
	@scripts/run-example $(RELEASE_DIR)/kirvo

bench: deps
	bench/run

clean:
	rm -rf build
