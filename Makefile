# Quenlo — developer entry points. `make run` and `make test` work on a fresh machine.
BUILD_DIR ?= build
DIST_DIR ?= dist/quenlo
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# The tests run in a build checked by AddressSanitizer and UndefinedBehaviorSanitizer.
TEST_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
THREADS_BUILD_DIR ?= build-threads

.PHONY: setup configure build dist engine run test check-threads check-tsan check-engine-build bench soak fuzz clean

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# What runs: the program (with the page it serves) and its window module; no test, benchmark or
# fuzzer.
PROGRAM_TARGETS = quenlo quenlo_desktop_module

# The portable application folder: the program, runtime/ for llama-server, models/ for GGUF files.
dist: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAM_TARGETS)
	@scripts/make-dist.sh $(BUILD_DIR) $(DIST_DIR)

# The engine, when the machine has none: llama.cpp built into the application folder's runtime/
# (scripts/engine.sh). LLAMA_CPP_SOURCE names a source folder or archive instead of a clone of
# the pinned release; LLAMA_CPP_BACKEND=cpu|vulkan|cuda overrides what the machine offers.
LLAMA_CPP_SOURCE ?=
LLAMA_CPP_BACKEND ?=
export LLAMA_CPP_SOURCE LLAMA_CPP_BACKEND

engine: dist
	@scripts/engine.sh $(DIST_DIR)

# A failed engine build is told with its log; the program starts all the same, and its
# first-run guide shows the failure.
run: dist
	@scripts/engine.sh $(DIST_DIR) || true
	@$(DIST_DIR)/quenlo

# Sets up, builds with the sanitizers and runs every suite; prints where the time went at the end.
test:
	@scripts/run-tests.sh $(TEST_BUILD_DIR) $(JOBS) $(BUILD_TYPE) $(CMAKE_FLAGS)

# Clang's thread safety analysis over the program's sources (clang 16, build-threads/): the lock
# annotations of src/common/thread_annotations.h are checked, their findings are errors.
check-threads: setup
	@scripts/setup-fuzz.sh
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(THREADS_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG=-O0 -DQUENLO_THREAD_SAFETY=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(THREADS_BUILD_DIR) -j $(JOBS) --target $(PROGRAM_TARGETS)

# The concurrent parts under ThreadSanitizer: engine supervision, chat workers, the bridge, the
# vector store, the whole program and its crash and fault tests.
TSAN_LABELS ?= ^test_(llm_client|engine|chat|bridge|rag_store|app|program|reliability)$$
check-tsan: check-threads
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUENLO_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target test_llm_client test_engine test_chat test_bridge test_rag_store test_app test_program test_reliability
	@ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)'

# The engine build from source, end to end (not part of make test: it takes minutes): built
# from the shared llama.cpp archive into a scratch application folder, asked for its version and
# router mode, left alone by a second run, then started by the program to answer a message.
check-engine-build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAM_TARGETS)
	@cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUENLO_SANITIZE=address $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD_DIR) -j $(JOBS) --target test_real_engine
	@scripts/check-engine-build.sh $(BUILD_DIR) $(TEST_BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

# The crash and fault tests for many cycles instead of the few of `make test`.
SOAK_CYCLES ?= 60
soak: build
	@QUENLO_RELIABILITY_CYCLES=$(SOAK_CYCLES) $(BUILD_DIR)/tests/reliability/test_reliability

# libFuzzer targets (clang 16, build-fuzz/), each run FUZZ_SECONDS; FUZZ_TARGETS picks some.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
fuzz:
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh $(FUZZ_TARGETS)

# The application folder is left alone: it holds the user's engine, models and history.
clean:
	@rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(TSAN_BUILD_DIR) $(THREADS_BUILD_DIR) build-fuzz
