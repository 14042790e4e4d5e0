#!/usr/bin/env bash
# Installs the page's npm packages (frontend/node_modules) when they are missing or when
# package-lock.json changed since the last install. Silent when there is nothing to do.
set -euo pipefail

frontend="$(cd "$(dirname "${BASH_SOURCE[0]}")/../frontend" && pwd)"
stamp="$frontend/node_modules/.quenlo-lock.sha256"
wanted="$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)"

if [[ -d "$frontend/node_modules" && -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "setup-page: npm is missing (install Debian's nodejs and npm)" >&2
  exit 1
fi

echo "setup-page: installing the page's npm packages"
(cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
echo "$wanted" > "$stamp"
