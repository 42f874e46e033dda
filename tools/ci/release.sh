#!/usr/bin/env bash
# The release programs under test: tools/release.sh builds them (and checks
# that they are static), then the end-to-end tests and jobcheck's tests of
# the development builds run against them: the 64-bit programs with the
# main build's simulator and client, the 32-bit ones with those of the
# 32-bit build (tools/ci/m32.sh, run first). The tests that run the program
# on the test clock run its static twin from the release build; those of
# the shipped program, and jobcheck's, run the stripped files in dist/.
#
#   tools/ci/release.sh
#
# Environment: KELVORN_BUILD_DIR (default build) and KELVORN_M32_BUILD_DIR
# (default build-m32), the development builds; those of tools/release.sh.
source "$(dirname "$0")/common.sh"
dist=${KELVORN_RELEASE_DIST:-$KELVORN_ROOT/dist}
builds=${KELVORN_RELEASE_BUILD_DIR:-$KELVORN_ROOT/build-release}
export KELVORN_RELEASE_DIST=$dist KELVORN_RELEASE_BUILD_DIR=$builds
timed "release build" bash "$KELVORN_ROOT/tools/release.sh" || exit 1

# the_one DIR PATTERN: the single file in DIR that matches (DIR may hold
# spaces; only PATTERN is expanded).
the_one() {
  local found=("$1"/$2)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || { echo "no single file $1/$2" >&2; return 1; }
  echo "${found[0]}"
}

# run_against PLATFORM DEVELOPMENT_BUILD
run_against() {
  local platform=$1 build=$2 kelvorn jobcheck
  kelvorn=$(the_one "$dist" "kelvorn-*-$platform") || return 1
  jobcheck=$(the_one "$dist" "jobcheck-*-$platform") || return 1
  [ -d "$build" ] || { echo "no development build $build" >&2; return 1; }
  echo "== $platform: $(basename "$kelvorn") and its twin, with the programs of $build" >&2
  KELVORN_E2E_PROGRAM=$builds/$platform/src/supervisor/kelvorn_testclock \
    KELVORN_E2E_SHIPPED_PROGRAM=$kelvorn KELVORN_JOBCHECK_PROGRAM=$jobcheck \
    run_ctest "$build" -L 'e2e|jobcheck' -LE faults --no-tests=error \
    -j "$KELVORN_TEST_JOBS" --timeout 600
}

status=0
timed "release x86_64 tests" run_against x86_64-pc-linux-gnu \
  "${KELVORN_BUILD_DIR:-$KELVORN_ROOT/build}" || status=1
timed "release i686 tests" run_against i686-pc-linux-gnu \
  "${KELVORN_M32_BUILD_DIR:-$KELVORN_ROOT/build-m32}" || status=1
exit "$status"
