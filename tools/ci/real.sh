#!/usr/bin/env bash
# The tier against the real VirtualBox: sets up Debian's VirtualBox in its
# chroot (tools/real-virtualbox/setup.sh), builds the tier into the main
# build, runs it (label "real": kelvorn's real paths and the simulator's
# conformance) on the static 64-bit release program when tools/release.sh
# has made one, else on the build's kelvorn; then always takes the chroot
# down again: no process of a test user and no mount stay behind.
#
#   tools/ci/real.sh
#
# Environment: KELVORN_BUILD_DIR (default build), KELVORN_RELEASE_DIST
# (default dist), those of setup.sh.
source "$(dirname "$0")/common.sh"
setup=$KELVORN_ROOT/tools/real-virtualbox/setup.sh
build=${KELVORN_BUILD_DIR:-$KELVORN_ROOT/build}
dist=${KELVORN_RELEASE_DIST:-$KELVORN_ROOT/dist}

# An exit inside the EXIT trap sets the script's status: a chroot left
# mounted fails the step.
teardown() {
  timed "real VirtualBox down" bash "$setup" down || exit 1
}
status=0
trap teardown EXIT

timed "real VirtualBox up" bash "$setup" up || exit 1
cmake -S "$KELVORN_ROOT" -B "$build" -DKELVORN_REAL_VBOX=ON >/dev/null || exit 1
timed "real tier build" cmake --build "$build" -j "$KELVORN_JOBS" --target \
  real_registration_tests real_conformance_tests real_host_problem_tests || exit 1

program=""
for f in "$dist"/kelvorn-*-x86_64-pc-linux-gnu; do
  [ -f "$f" ] && program=$f
done
if [ -n "$program" ]; then
  echo "== real tier on $(basename "$program")" >&2
else
  echo "== real tier on the build's kelvorn (no release program in $dist)" >&2
fi
KELVORN_REAL_PROGRAM=$program timed "real tier" run_ctest "$build" -L real --no-tests=error \
  -j "$KELVORN_JOBS" --timeout 600 || status=1
exit "$status"
