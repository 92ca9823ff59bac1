#!/usr/bin/env bash
# Installs the Debian 12 packages the tracker needs:
#   install-deps.sh          to build and run the program;
#   install-deps.sh --tests  and to build and run its tests and benchmarks as well.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libsecret-1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libbrotli-dev libx11-dev libxi-dev zlib1g-dev
  ca-certificates
)
test_packages=(
  # sanitizer and fuzzer builds
  clang libclang-rt-14-dev
  # the test programs and benchmarks; the test CA and the in-process HTTPS server
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
  # private desktop sessions and what the desktop tests drive
  xvfb xauth xdotool x11-utils x11-xkb-utils openbox dbus dbus-x11 gnome-keyring gcr libsecret-tools minisign imagemagick
  python3 python3-dbus python3-gi gir1.2-glib-2.0 curl
  # the page in headless Chromium; load for the checks under a busy machine; the format check
  chromium nodejs stress-ng clang-format
)

case "${1:-}" in
  "") ;;
  --tests)
    packages+=("${test_packages[@]}")
    # The page test's packages come through npm, which Debian ships apart from nodejs; a machine whose Node.js
    # came with its own npm keeps that one.
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  *)
    echo "usage: install-deps.sh [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
