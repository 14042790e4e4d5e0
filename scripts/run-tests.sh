#!/usr/bin/env bash
# `make test`: sets up, builds with the sanitizers, runs every suite, and prints at the end,
# passed or not, the time of each step and of each suite.
#
# Usage: scripts/run-tests.sh <build dir> <jobs> <build type> [cmake flags...]
set -euo pipefail

build_dir=${1:?build directory}
jobs=${2:?jobs}
build_type=${3:?build type}
shift 3
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
steps="$(mktemp)"
junit="$(realpath -m "$build_dir")/test-times.xml"

report() {
  node "$root/scripts/test-times.mjs" "$steps" "$build_dir" "$junit" || true
  rm -f "$steps"
}
trap report EXIT

timed() {  # name, command...: runs the command and notes how long it took
  local name=$1 start=$SECONDS
  shift
  "$@"
  printf '%s\t%s\n' "$name" "$((SECONDS - start))" >> "$steps"
}

timed "setup" "$root/scripts/setup.sh"
timed "configure" cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUENLO_SANITIZE=address "$@" >/dev/null
timed "build" cmake --build "$build_dir" -j "$jobs"
rm -f "$junit"
timed "tests" ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --output-junit "$junit"
