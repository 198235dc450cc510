# Entry points; see README.md. Every target installs what it needs through scripts/setup.
SHELL := /bin/bash
.DEFAULT_GOAL := help

RELEASE_DIR ?= build/release
TEST_DIR ?= build/test
FUZZ_DIR ?= build/fuzz
BENCH_DIR ?= build/bench
JOBS ?= $(shell nproc)
CONFIG ?= examples/engine.yaml
# Whole builds compile each folder's sources a few at a time as one unit (about a third less
# time: the Asio and JSON templates they share are compiled once per unit, not once per file).
# A build folder of your own for editing one file at a time can leave it out.
UNITY ?= -DCMAKE_UNITY_BUILD=ON

.PHONY: help setup build run test fuzz bench format check-format check-naming clean

help:
	@echo "make run    build (optimised) and start the engine with $(CONFIG) on 127.0.0.1:9099"
	@echo "make test   build with AddressSanitizer/UBSan, start test services, run every test"
	@echo "make fuzz   build the libFuzzer targets with clang and run each for FUZZ_SECONDS (default 60)"
	@echo "make bench  run the benchmark suite (see bench/README.md)"

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF $(UNITY) >/dev/null
	@ninja -C $(RELEASE_DIR) -j $(JOBS)

run: build
	@scripts/run-quickstart $(RELEASE_DIR) $(CONFIG)

# The test build keeps line tables only (-g1): sanitizer reports still name file and line, and
# the build takes about a tenth less time than with full debug information.
test: setup
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON $(UNITY) \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
	@ninja -C $(TEST_DIR) -j $(JOBS)
	@scripts/run-tests $(TEST_DIR)

fuzz: setup
	@scripts/run-fuzz $(FUZZ_DIR) $${FUZZ_SECONDS:-60}

# The load suite needs the engine, the sample worker and the streamed-completion probe: build
# those in the release directory that `make build` and `make run` use, with the same settings.
bench:
	@scripts/setup bench
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF $(UNITY) >/dev/null
	@ninja -C $(RELEASE_DIR) -j $(JOBS) kestro-engine sample-worker llm-stream-probe llm-fake-provider llm-first-chunk-probe
	@bench/run $(RELEASE_DIR)

format: setup
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

check-format: setup
	@scripts/check-format

check-naming: setup
	@scripts/check-naming

clean:
	rm -rf build
