#!/usr/bin/env bash
# Installs a folder's npm packages (its node_modules) when they are missing or when its
# package-lock.json changed since the last install. Silent when there is nothing to do.
#
# Usage: scripts/npm-ci-once.sh <folder> <who is speaking> <what is installed>
set -euo pipefail

folder="$(cd "${1:?folder}" && pwd)"
who=${2:?name for messages}
what=${3:?what is installed}
stamp="$folder/node_modules/.quenlo-lock.sha256"
wanted="$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)"

if [[ -d "$folder/node_modules" && -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "$who: npm is missing (install Debian's nodejs and npm)" >&2
  exit 1
fi

echo "$who: installing $what"
(cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
echo "$wanted" > "$stamp"
