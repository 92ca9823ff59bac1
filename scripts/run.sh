#!/usr/bin/env bash
# Installs what the program needs, builds it (without its tests) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRACKER_TESTS=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target solmere-tessark-tracker
exec build-run/src/main/solmere-tessark-tracker "$@"
