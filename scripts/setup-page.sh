#!/usr/bin/env bash
# Installs the page's npm packages (frontend/node_modules) when they are missing or when
# package-lock.json changed since the last install. Silent when there is nothing to do.
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
"$here/npm-ci-once.sh" "$here/../frontend" setup-page "the page's npm packages"
