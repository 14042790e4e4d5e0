#!/usr/bin/env bash
# Installs what `make fuzz` needs on top of scripts/setup.sh: clang 16 and its runtime
# (libFuzzer and the sanitizers). Debian's default clang (14) cannot compile this code base.
# Idempotent: when every package is present it prints nothing and returns at once.
set -euo pipefail

DEBIAN_PACKAGES=(clang-16 libclang-rt-16-dev)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "setup-fuzz: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
