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

.PHONY: deps build release test run clean bench

deps:
	@scripts/install-deps

$(DEBUG_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIRVO_SANITIZE=ON

$(RELEASE_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIRVO_TESTS=OFF

build: deps $(DEBUG_DIR)/build.ninja
	ninja -C $(DEBUG_DIR) -j $(JOBS)

release: deps $(RELEASE_DIR)/build.ninja
	ninja -C $(RELEASE_DIR) -j $(JOBS)

test: build
	cd $(DEBUG_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

run: release
	@scripts/run-example $(RELEASE_DIR)/kirvo

bench: deps
	bench/run

clean:
	rm -rf build
