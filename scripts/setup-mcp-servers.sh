#!/usr/bin/env bash
# Installs the MCP servers the tests talk to (tools/mcp-servers/node_modules) when they are
# missing or when package-lock.json changed since the last install. Silent when there is
# nothing to do.
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
"$here/npm-ci-once.sh" "$here/../tools/mcp-servers" setup-mcp-servers "the MCP servers of the tests"
