#!/usr/bin/env bash
# Installs the MCP servers the tests talk to (tools/mcp-servers/node_modules) when they are
# missing or when package-lock.json changed since the last install. Silent when there is
# nothing to do.
set -euo pipefail

servers="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools/mcp-servers" && pwd)"
stamp="$servers/node_modules/.quenlo-lock.sha256"
wanted="$(sha256sum "$servers/package-lock.json" | cut -d' ' -f1)"

if [[ -d "$servers/node_modules" && -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "setup-mcp-servers: npm is missing (install Debian's nodejs and npm)" >&2
  exit 1
fi

echo "setup-mcp-servers: installing the MCP servers of the tests"
(cd "$servers" && npm ci --no-audit --no-fund --loglevel=error)
echo "$wanted" > "$stamp"
