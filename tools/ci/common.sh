# Shared by the CI variant scripts: the repository root, parallelism, a timer
# that prints how long each step took, and the check for sanitizer reports.
set -euo pipefail
KELVORN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KELVORN_JOBS=${KELVORN_JOBS:-$(nproc 2>/dev/null || echo 2)}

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
