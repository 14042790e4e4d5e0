#!/usr/bin/env bash
# Installs what `make fuzz` needs on top of scripts/setup.sh: clang 16 and its runtime
# (libFuzzer and the sanitizers). Debian's default clang (14) cannot compile this code base.
# Idempotent: when every package is present it prints nothing and returns at once.
set -euo pipefail

DEBIAN_PACKAGES=(clang-16 libclang-rt-16-dev)

"$(dirname "$0")/install-debian-packages.sh" "${DEBIAN_PACKAGES[@]}"
