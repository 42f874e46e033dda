#!/usr/bin/env bash
# Builds kelvorn with its tools and runs every test. Installs what is missing
# first (Debian, as root). Tests that fail are run once more: one that then
# passes is reported as flaky; exits non-zero when any fails twice.
set -euo pipefail
cd "$(dirname "$0")"

bash tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=${KELVORN_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORN_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
source tools/ci/common.sh
run_ctest "$build" -j "$KELVORN_TEST_JOBS" --timeout 600
