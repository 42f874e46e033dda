#!/usr/bin/env bash
# The 32-bit x86 build (-m32) and the whole test suite on it; GoogleTest is
# built from source for that word size. The tests must not need libxml2
# (only a benchmark uses it, and there is no 32-bit copy of it here).
source "$(dirname "$0")/common.sh"
build=${KELVORN_M32_BUILD_DIR:-$KELVORN_ROOT/build-m32}
gtest_source=${KELVORN_GTEST_SOURCE:-/usr/src/googletest}

# Optimised as the program ships; line tables only, to build faster.
timed "m32 configure" cmake -S "$KELVORN_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKELVORN_TESTS=ON -DKELVORN_M32=ON -DKELVORN_GTEST_SOURCE="$gtest_source" >/dev/null
timed "m32 build" cmake --build "$build" -j "$KELVORN_JOBS" >/dev/null

# Every program of the build is 32-bit and none links libxml2.
status=0
count=0
while IFS= read -r -d '' exe; do
  if ! head -c 4 "$exe" | grep -q $'\x7fELF'; then continue; fi
  count=$((count + 1))
  # ELF class, the byte after the magic: 01 for 32-bit programs.
  if [ "$(od -An -tx1 -j4 -N1 "$exe" | tr -d ' ')" != 01 ]; then
    echo "not a 32-bit program: $exe" >&2
    status=1
  fi
  if readelf -d "$exe" 2>/dev/null | grep -q 'NEEDED.*libxml2'; then
    echo "links libxml2: $exe" >&2
    status=1
  fi
done < <(find "$build" -path "$build/CMakeFiles" -prune -o -type f -perm -u+x ! -name '*.so*' -print0)
echo "m32: $count programs checked"
[ "$count" -gt 0 ] || status=1

timed "m32 tests" run_ctest "$build" -j "$KELVORN_TEST_JOBS" --timeout 600 \
  || status=1
exit "$status"
