#!/usr/bin/env bash
# Installs every Debian 12 package the tracker needs to build, run and test.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libbrotli-dev libx11-dev libxi-dev zlib1g-dev
  libssl-dev ca-certificates openssl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils x11-xkb-utils openbox dbus dbus-x11 gnome-keyring libsecret-tools minisign imagemagick
  python3 python3-dbus python3-gi gir1.2-glib-2.0 curl
  chromium nodejs
)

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
