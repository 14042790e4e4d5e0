#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on a fresh Debian 12 machine.
# Idempotent: when every package is present it prints nothing and returns at once.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libcpp-httplib-dev libre2-dev libutf8proc-dev libpoppler-cpp-dev libzip-dev
  liblmdb-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  fonts-noto-cjk fonts-noto-color-emoji
  xvfb xauth dbus-x11 openbox xdotool
  chromium
)

"$(dirname "$0")/install-debian-packages.sh" "${DEBIAN_PACKAGES[@]}"

# The page's npm packages (Node.js and npm come with the machine).
"$(dirname "$0")/setup-page.sh"

# The MCP servers the tests talk to (npm packages too).
"$(dirname "$0")/setup-mcp-servers.sh"
