# Quenlo — developer entry points. `make run` and `make test` work on a fresh machine.
BUILD_DIR ?= build
DIST_DIR ?= dist/quenlo
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup configure build dist run test bench fuzz clean

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The portable application folder: the program, runtime/ for llama-server, models/ for GGUF files.
dist: build
	@scripts/make-dist.sh $(BUILD_DIR) $(DIST_DIR)

run: dist
	@$(DIST_DIR)/quenlo

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

# libFuzzer targets (clang 16, build-fuzz/), each run FUZZ_SECONDS; FUZZ_TARGETS picks some.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
fuzz:
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh $(FUZZ_TARGETS)

# The application folder is left alone: it holds the user's engine, models and history.
clean:
	@rm -rf $(BUILD_DIR)
