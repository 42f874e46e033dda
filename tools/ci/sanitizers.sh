#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the runtime and end-to-end tests under ThreadSanitizer, each in its
# own build directory. Any sanitizer report, in a test or in any process a
# test starts, fails the run.
#
#   tools/ci/sanitizers.sh [asan|tsan ...]   (default: both)
source "$(dirname "$0")/common.sh"
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(asan tsan)

# configure_and_build <dir> <sanitizers> [source folders to build, default all]
configure_and_build() {
  local build=$1 sanitize=$2
  shift 2
  # -O1 with line tables: half the compile time of -O2 -g, stack traces still
  # name files and lines; assertions stay on.
  timed "$sanitize configure" cmake -S "$KELVORN_ROOT" -B "$build" -G "Unix Makefiles" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DKELVORN_TESTS=ON \
    -DKELVORN_SANITIZE="$sanitize" >/dev/null
  if [ $# -eq 0 ]; then
    timed "$sanitize build" cmake --build "$build" -j "$KELVORN_JOBS" >/dev/null
    return
  fi
  # Only what the given folders' targets need.
  local dir
  for dir in "$@"; do
    timed "$sanitize build $dir" make -C "$build/$dir" -j "$KELVORN_JOBS" --no-print-directory \
      >/dev/null
  done
}

# Option choices, each for a reason:
#  detect_leaks=1              a leak is an error, in every process;
#  check_initialization_order, strict_init_order
#                              static initialisers must not depend on another file's;
#  detect_stack_use_after_return
#                              pointers to dead stack frames are caught too;
#  halt_on_error=1 (UBSan)     undefined behaviour stops the process (the code
#                              is also built with -fno-sanitize-recover);
#  log_path                    reports land in files that are checked after the run
#                              (quoted: the runtimes split their options at spaces).
# The program's own crash handler must still run in the crash tests: the
# runtimes leave a handler installed by the program in place
# (allow_user_segv_handler, their default), so nothing else is needed.
# Sanitized programs run several times slower: the end-to-end tests run their
# tasks on a clock half as fast, so that one supervision step still fits in a
# task second.
export KELVORN_E2E_CLOCK_SCALE=${KELVORN_E2E_CLOCK_SCALE:-0.5}

asan() {
  local build=${KELVORN_ASAN_BUILD_DIR:-$KELVORN_ROOT/build-asan}
  configure_and_build "$build" address,undefined
  local reports
  reports=$(reports_dir "$build")
  local status=0
  ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:allow_user_segv_handler=1:log_path='$reports/asan'" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path='$reports/ubsan'" \
    timed "asan+ubsan tests" run_ctest "$build" -j "$KELVORN_TEST_JOBS" \
    --timeout 600 || status=1
  check_reports "$reports" || status=1
  return "$status"
}

# run_shard EXE SHARD LOG: one shard of a gtest program, of as many as there
# are tests run at a time.
run_shard() {
  GTEST_TOTAL_SHARDS=$KELVORN_TEST_JOBS GTEST_SHARD_INDEX=$2 timeout 1200 "$1" --gtest_brief=1 \
    >"$3" 2>&1
}

# run_sharded RECORDS EXE...: runs every test of the given gtest programs,
# split into shards; a shard that fails runs once more, alone, as run_ctest
# does. RECORDS receives flaky-tests.txt and failed-tests.log for the summary
# at the end of CI.
run_sharded() {
  local records=$1 status=0 exe shard pids=()
  shift
  mkdir -p "$records"
  rm -f "$records/flaky-tests.txt" "$records/failed-tests.log"
  for exe in "$@"; do
    [ -x "$exe" ] || { echo "missing test program $exe" >&2; status=1; continue; }
    pids=()
    for ((shard = 0; shard < KELVORN_TEST_JOBS; shard++)); do
      run_shard "$exe" "$shard" "$exe.shard$shard.log" &
      pids+=($!)
    done
    for ((shard = 0; shard < KELVORN_TEST_JOBS; shard++)); do
      wait "${pids[$shard]}" && continue
      echo "---- $(basename "$exe") shard $shard failed" >&2
      tail -n 60 "$exe.shard$shard.log" >&2
      if run_shard "$exe" "$shard" "$exe.shard$shard.again.log"; then
        echo "== FLAKY: $(basename "$exe") shard $shard passed when run again" >&2
        echo "$(basename "$exe") shard $shard" >>"$records/flaky-tests.txt"
      else
        status=1
        echo "---- $(basename "$exe") shard $shard failed again" >&2
        tail -n 60 "$exe.shard$shard.again.log" >&2
        { echo "    - $(basename "$exe") shard $shard"; grep -E '^\[  FAILED  \]|Failure' \
          "$exe.shard$shard.again.log"; } >>"$records/failed-tests.log"
      fi
    done
  done
  return "$status"
}

# The runtime's timer worker and the supervisor's main thread share state:
# its tests, and the end-to-end tests (the whole program, its worker thread
# running), under ThreadSanitizer. Every test program of the two folders is
# run directly, split into shards.
tsan() {
  local build=${KELVORN_TSAN_BUILD_DIR:-$KELVORN_ROOT/build-tsan}
  configure_and_build "$build" thread tests/runtime tests/e2e
  local reports
  reports=$(reports_dir "$build")
  local status=0
  local programs=()
  while IFS= read -r -d '' exe; do programs+=("$exe"); done < <(
    find "$build/tests/runtime" "$build/tests/e2e" -type f -perm -u+x -name '*test*' -print0 | sort -z)
  [ ${#programs[@]} -gt 0 ] || { echo "no runtime or e2e test programs" >&2; return 1; }
  TSAN_OPTIONS="second_deadlock_stack=1:log_path='$reports/tsan'" \
    timed "tsan runtime and e2e tests" run_sharded "$build/Testing" "${programs[@]}" || status=1
  check_reports "$reports" || status=1
  return "$status"
}

failed=0
for v in "${variants[@]}"; do
  case "$v" in
    asan) asan || failed=1 ;;
    tsan) tsan || failed=1 ;;
    *) echo "unknown variant $v" >&2; failed=1 ;;
  esac
done
exit "$failed"
