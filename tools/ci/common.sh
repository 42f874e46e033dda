# Shared by the CI variant scripts: the repository root, parallelism, and a
# timer that prints how long each step took.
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
  printf '== %s: %ds (exit %d)\n' "$label" "$((end - start))" "$status"
  return "$status"
}
