#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 in build-fuzz/ and runs each for
# FUZZ_SECONDS (default 600), one after the other, then prints per target the executions, the
# coverage (cov: edges, ft: features) and whether it found anything.
#
#   scripts/fuzz.sh [-s SECONDS] [TARGET...]     targets: the names of fuzz/fuzz_<name>.cpp
#
# The working corpus of a target is build-fuzz/corpus/<name> (seeded from fuzz/seeds/<name>,
# kept between runs); inputs that crash, hang or exhaust memory go to build-fuzz/findings/<name>/.
# A fixed finding belongs in fuzz/regressions/<name>/, which `make test` replays.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-600}
if [[ ${1:-} == "-s" ]]; then
  seconds=$2
  shift 2
fi

# Longest input per target: room for a realistic document of each kind, small enough that
# executions stay fast.
declare -A max_len=(
  [gguf]=4096 [sse_chunks]=8192 [config]=4096 [preset]=2048 [context_error]=1024
  [docx]=16384 [pdf]=16384 [strip_html]=4096 [search_pages]=16384 [bridge_call]=4096
)

targets=("$@")
if ((${#targets[@]} == 0)); then
  for file in "$root"/fuzz/fuzz_*.cpp; do
    name=$(basename "$file" .cpp)
    targets+=("${name#fuzz_}")
  done
fi
for name in "${targets[@]}"; do
  [[ -f $root/fuzz/fuzz_$name.cpp ]] || { echo "fuzz: no target '$name' (fuzz/fuzz_$name.cpp)" >&2; exit 2; }
done

"$root/scripts/setup-fuzz.sh"
if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLO_FUZZ=ON >/dev/null
fi
# Only the fuzz targets and the libraries they link are built here.
nice -n 10 cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "${targets[@]/#/fuzz_}"

run_target() {
  local name=$1 corpus=$build/corpus/$1 findings=$build/findings/$1 log=$build/logs/$1.log
  mkdir -p "$corpus" "$findings" "$build/logs"
  cp -n "$root/fuzz/seeds/$name"/* "$corpus"/ 2>/dev/null || true
  # A finding ends the run; the exit status is the fuzzer's, reported below.
  nice -n 10 "$build/fuzz/fuzz_$name" "$corpus" \
    -max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1 || true
}

summarise() {
  local name=$1 log=$build/logs/$1.log execs cov ft found
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  cov=$(grep -o ' cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  ft=$(grep -o ' ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  found=$(find "$build/findings/$name" -type f -newer "$started" | wc -l)
  printf '%-14s executions %-10s cov %-6s ft %-7s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "$( ((found)) && echo "FOUND $found (build-fuzz/findings/$name/, log $log)" || echo "nothing found")"
  ((found == 0))
}

# Findings of earlier runs stay in findings/ but are not reported again.
started=$build/logs/.started
mkdir -p "$build/logs"
touch "$started"
for name in "${targets[@]}"; do
  echo "fuzz: $name for ${seconds}s"
  run_target "$name"
done
status=0
for name in "${targets[@]}"; do summarise "$name" || status=1; done
exit $status
