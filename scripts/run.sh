#!/usr/bin/env bash
# Installs what is needed, builds the tracker and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRACKER_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target solmere-tessark-tracker
exec build/src/main/solmere-tessark-tracker "$@"
