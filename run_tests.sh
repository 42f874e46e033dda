#!/usr/bin/env bash
# Builds kelvorn with its tools and runs every test. Installs what is missing
# first (Debian, as root). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

bash tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=${KELVORN_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORN_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
