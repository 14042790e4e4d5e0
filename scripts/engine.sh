#!/usr/bin/env bash
# Gives the application folder an engine when the machine has none: llama.cpp's llama-server
# and ggml-rpc-server, built from the pinned release into its runtime/. Whether to build, and
# with which backend, is the program's own decision (quenlo --engine-plan): nothing is built
# while it finds an engine, a build is repeated only when its release, backend or source
# changed, and an engine put into runtime/ by hand is never replaced.
#
#   scripts/engine.sh APP_FOLDER
#   LLAMA_CPP_SOURCE   a llama.cpp source folder or .tar.xz/.tar.gz archive (default: a shallow
#                      clone of the pinned tag)
#   LLAMA_CPP_BACKEND  cpu, vulkan or cuda (default: what the machine offers)
#
# Exits 1 when the build fails, after naming its log.
set -euo pipefail

app_dir=$(cd "${1:?application folder}" && pwd)
runtime="$app_dir/runtime"
repository=https://github.com/ggml-org/llama.cpp.git
source_spec=${LLAMA_CPP_SOURCE:-}
if [[ -n $source_spec ]]; then
  [[ -e $source_spec ]] || { echo "engine: LLAMA_CPP_SOURCE does not exist: $source_spec" >&2; exit 1; }
  source_spec=$(realpath "$source_spec")
fi
source_label=${source_spec:-$repository}

plan=$("$app_dir/quenlo" --engine-plan --source "$source_label") || { echo "engine: $plan" >&2; exit 1; }
value() { sed -n "s/^$1=//p" <<<"$plan"; }
echo "engine: $(value reason)"
[[ $(value action) == build ]] || exit 0
tag=$(value tag)
backend=$(value backend)

case $backend in
  cuda) packages=(cmake build-essential git) flags=(-DGGML_CUDA=ON) ;;
  vulkan) packages=(cmake build-essential git libvulkan-dev glslc) flags=(-DGGML_VULKAN=ON) ;;
  *) packages=(cmake build-essential git) flags=(-DGGML_NATIVE=ON) ;;
esac
"$(dirname "$0")/install-debian-packages.sh" "${packages[@]}"

mkdir -p "$runtime"
log="$runtime/engine-build.log"
json_text() {  # a JSON string's content: backslashes and quotes escaped
  local text=${1//\\/\\\\}
  printf '%s' "${text//\"/\\\"}"
}
record() {  # state
  printf '{\n  "tag": "%s",\n  "backend": "%s",\n  "source": "%s",\n  "state": "%s",\n  "log": "%s"\n}\n' \
    "$tag" "$backend" "$(json_text "$source_label")" "$1" "$(json_text "$log")" > "$runtime/engine-build.json.tmp"
  mv "$runtime/engine-build.json.tmp" "$runtime/engine-build.json"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed() {
  record failed
  echo "engine: the build of llama.cpp $tag ($backend) failed; its log: $log" >&2
  exit 1
}
trap 'failed' ERR

record building
: > "$log"
echo "engine: building llama.cpp $tag ($backend) into $runtime; about 15-25 minutes on two cores" \
     "(CUDA takes longer). The log: $log"

if [[ -d $source_spec ]]; then
  src=$source_spec
elif [[ -n $source_spec ]]; then
  mkdir "$work/src"
  tar -xf "$source_spec" -C "$work/src" --strip-components=1 >>"$log" 2>&1
  src=$work/src
else
  git clone --depth 1 --branch "$tag" "$repository" "$work/src" >>"$log" 2>&1
  src=$work/src
fi

# Only the two programs, linked statically, without the engine's own web page (which it would
# download) or its network client.
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_UI=OFF \
  -DLLAMA_OPENSSL=OFF -DGGML_RPC=ON -DLLAMA_BUILD_NUMBER="${tag#b}" "${flags[@]}" >>"$log" 2>&1
# The build's own progress lines ("[ 42%] Building …") show; everything goes to the log.
if ! cmake --build "$work/build" -j "$(nproc)" --target llama-server ggml-rpc-server 2>&1 | tee -a "$log" |
  { grep --line-buffered '^\[' || true; }; then
  failed
fi

install -m 0755 "$work/build/bin/llama-server" "$runtime/llama-server"
install -m 0755 "$work/build/bin/ggml-rpc-server" "$runtime/ggml-rpc-server"
record built
trap - ERR
echo "engine: built llama.cpp $tag ($backend): $runtime/llama-server"
