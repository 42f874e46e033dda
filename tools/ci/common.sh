# Shared by the CI variant scripts: the repository root, parallelism, a timer
# that prints how long each step took, and the check for sanitizer reports.
set -euo pipefail
KELVORN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KELVORN_JOBS=${KELVORN_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Tests at a time: twice the cores, since most of the end-to-end tests'
# time is spent waiting on their task's clock, not computing.
KELVORN_TEST_JOBS=${KELVORN_TEST_JOBS:-$((KELVORN_JOBS * 2))}

# timed <label> <command...>: runs the command, prints its duration, keeps
# its exit status.
timed() {
  local label=$1
  shift
  local start end status=0
  start=$(date +%s)
  "$@" || status=$?
  end=$(date +%s)
  printf '== %s: %ds (exit %d)\n' "$label" "$((end - start))" "$status" >&2
  return "$status"
}

# Sanitizers write their reports to files under this directory (one per
# process), so that a report from a child process whose exit status a test
# does not look at still fails the run.
reports_dir() {
  local dir=$1/sanitizer-reports
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "$dir"
}

# Prints every report and fails when there is one.
check_reports() {
  local dir=$1 found=0 f
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    found=1
    echo "---- sanitizer report $(basename "$f")" >&2
    head -n 80 "$f" >&2
  done
  return "$found"
}

# run_ctest <build dir> [ctest options...]: runs the tests; when some fail,
# runs those once more. A test that passes the second time is named in
# <build dir>/Testing/flaky-tests.txt and on standard error, so that a test
# that fails for the machine's load alone neither blocks the run nor goes
# unseen; one that fails twice fails the run, its second output kept in
# <build dir>/Testing/failed-tests.log for the summary at the end of CI.
# Tests that skipped themselves (a test that cannot set up its case on this
# machine) are named in <build dir>/Testing/skipped-tests.txt.
run_ctest() {
  local build=$1
  shift
  local status=0
  rm -f "$build/Testing/flaky-tests.txt" "$build/Testing/failed-tests.log" \
    "$build/Testing/skipped-tests.txt"
  mkdir -p "$build/Testing"
  ctest --test-dir "$build" --output-on-failure "$@" 2>&1 | tee "$build/Testing/ctest-output.log" ||
    status=$?
  sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$build/Testing/ctest-output.log" \
    >"$build/Testing/skipped-tests.txt" || true
  [ "$status" -eq 0 ] && return 0
  local failed=$build/Testing/Temporary/LastTestsFailed.log
  [ -s "$failed" ] || return "$status"
  local first
  first=$(cat "$failed")
  echo "== running once more the tests that failed:" >&2
  echo "$first" >&2
  status=0
  ctest --test-dir "$build" --output-on-failure --rerun-failed "$@" \
    >"$build/Testing/failed-tests.log" 2>&1 || status=$?
  cat "$build/Testing/failed-tests.log"
  if [ "$status" -eq 0 ]; then
    echo "$first" >"$build/Testing/flaky-tests.txt"
    echo "== FLAKY: these tests failed once and passed when run again:" >&2
    echo "$first" >&2
    rm -f "$build/Testing/failed-tests.log"
  fi
  return "$status"
}

# Prints, for every build directory under the root, the tests that skipped
# themselves, those that needed a second run and the output of those that
# failed both times.
summarize_tests() {
  local dir
  for dir in "$KELVORN_ROOT"/build*; do
    [ -d "$dir/Testing" ] || continue
    if [ -s "$dir/Testing/skipped-tests.txt" ]; then
      echo "== skipped in $(basename "$dir"):" >&2
      cat "$dir/Testing/skipped-tests.txt" >&2
    fi
    if [ -s "$dir/Testing/flaky-tests.txt" ]; then
      echo "== flaky in $(basename "$dir"):" >&2
      cat "$dir/Testing/flaky-tests.txt" >&2
    fi
    if [ -s "$dir/Testing/failed-tests.log" ]; then
      echo "== failed twice in $(basename "$dir"):" >&2
      grep -E '^\s*[0-9]+ - ' "$dir/Testing/failed-tests.log" >&2 || true
      tail -n 80 "$dir/Testing/failed-tests.log" >&2
    fi
  done
}
