#!/usr/bin/env bash
# Lays out the portable application folder: the program next to the runtime/ and models/
# folders it looks for. Files a user put there (the engine, models, data) are kept.
set -euo pipefail

build_dir=${1:?build directory}
dist_dir=${2:?application folder}

mkdir -p "$dist_dir/runtime" "$dist_dir/models"
install -m 0755 "$build_dir/src/quenlo" "$dist_dir/quenlo"
install -m 0644 "$build_dir/src/libquenlo-desktop.so" "$dist_dir/libquenlo-desktop.so"  # the window, loaded when it opens

note() {  # folder, text: a hint for the user, written once
  [[ -e "$1/README.txt" ]] || printf '%s\n' "$2" > "$1/README.txt"
}
note "$dist_dir/runtime" "Put llama.cpp's llama-server here, with the shared libraries it was built with (runtime/llama-server)."
note "$dist_dir/models" "Put GGUF model files here; a model split into several files, or with its projector (mmproj), goes into a sub-folder of its own."
