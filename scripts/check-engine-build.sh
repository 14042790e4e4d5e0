#!/usr/bin/env bash
# The engine build end to end, as `make check-engine-build` runs it: scripts/engine.sh builds
# llama.cpp from the shared source archive (or LLAMA_CPP_SOURCE) into a scratch application
# folder; the result must answer --version and offer router mode; a second run must build
# nothing; then the program starts with the built engine and answers a message (the real-engine
# chat tests, pointed at it).
#
#   scripts/check-engine-build.sh BUILD_DIR TEST_BUILD_DIR
set -euo pipefail

build_dir=$(realpath "${1:?build directory}")
test_build_dir=$(realpath "${2:?test build directory}")
here=$(cd "$(dirname "$0")" && pwd)
export LLAMA_CPP_SOURCE=${LLAMA_CPP_SOURCE:-$(realpath "$here/../../shared/engine/src/llama.cpp-b10472.tar.xz")}
export LLAMA_CPP_BACKEND=${LLAMA_CPP_BACKEND:-cpu}

app=$(mktemp -d)
trap 'rm -rf "$app"' EXIT
install -m 0755 "$build_dir/src/quenlo" "$app/quenlo"
started=$(date +%s)
"$here/engine.sh" "$app"
echo "check-engine-build: built in $(( $(date +%s) - started )) s"

engine="$app/runtime/llama-server"
"$engine" --version 2>&1 | grep -q '^version: ' || { echo "check-engine-build: no version from $engine" >&2; exit 1; }
"$engine" --help 2>&1 | grep -q -- '--models-preset' || { echo "check-engine-build: no router mode in $engine" >&2; exit 1; }
again=$("$here/engine.sh" "$app")
grep -q 'is up to date' <<<"$again" || { echo "check-engine-build: a second run did not leave the engine alone: $again" >&2; exit 1; }

QUENLO_REAL_ENGINE="$engine" "$test_build_dir/tests/real_engine/test_real_engine" \
  --gtest_filter='RealEngineChatTest.StartUpReadiesTheDefaultModelAndThePickerShowsOnlyItLoaded:RealEngineChatTest.AnAnswerStreamsAndIsStoredAsStreamed' \
  | tee "$app/chat-tests.log" | grep -E '^\[ *(OK|FAILED|SKIPPED|PASSED) *\]'
if grep -q 'SKIPPED \]' "$app/chat-tests.log" || ! grep -q 'PASSED  \] 2 tests' "$app/chat-tests.log"; then
  echo "check-engine-build: the chat tests did not run and pass against the built engine" >&2
  exit 1
fi
echo "check-engine-build: the engine built from $LLAMA_CPP_SOURCE ($LLAMA_CPP_BACKEND) runs and answers"
