#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (libraries instrumented for
# coverage, everything under AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each one for a bounded time from its seed corpus in
# tests/fuzz/corpus/<name>/. Inputs that crash are kept in the build
# directory's fuzz-artifacts/. Non-zero if any target fails.
#
#   tools/ci/fuzz.sh [seconds per target, default 60] [target names...]
#
# To replay one input by hand: build-fuzz/tests/fuzz/kelvorn_<name>_fuzz FILE
# (absolute paths for corpus directories: several targets change into a
# temporary directory of their own).
source "$(dirname "$0")/common.sh"
seconds=${1:-60}
shift || true

build=${KELVORN_FUZZ_BUILD_DIR:-$KELVORN_ROOT/build-fuzz}
cxx=${KELVORN_FUZZ_CXX:-clang++-14}
cc=${KELVORN_FUZZ_CC:-clang-14}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found" >&2; exit 1; }

# Coverage instrumentation in every library, so the fuzzer is guided by the
# code under test and not only by the entry points.
timed "fuzz configure" cmake -S "$KELVORN_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKELVORN_TESTS=OFF -DKELVORN_FUZZ=ON -DKELVORN_SANITIZE=address,undefined >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$KELVORN_ROOT"/tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
timed "fuzz build" cmake --build "$build" -j "$KELVORN_JOBS" \
  --target $(printf 'kelvorn_%s_fuzz ' "${targets[@]}") >/dev/null

artifacts=$build/fuzz-artifacts
rm -f "$artifacts"/*.status "$artifacts"/*.summary
mkdir -p "$artifacts"
# Leaks count as failures; a failed invariant aborts, and abort is a crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local name=$1 corpus work
  corpus=$KELVORN_ROOT/tests/fuzz/corpus/$name
  # New inputs go to a scratch corpus; the seeds in the repository stay as
  # they are.
  work=$(mktemp -d -t kelvorn-corpus-XXXXXX)
  local status=0
  # -close_fd_mask=2: the readers' own diagnostics go nowhere; libFuzzer and
  # the sanitizers still report on their own copy of standard error.
  # The outer limit only guards against a fuzzer that cannot stop itself.
  timeout --kill-after=30 $((seconds * 2 + 120)) "$build/tests/fuzz/kelvorn_${name}_fuzz" "$work" "$corpus" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -close_fd_mask=2 -artifact_prefix="$artifacts/${name}-" -print_final_stats=1 \
    >"$artifacts/${name}.log" 2>&1 || status=$?
  rm -rf "$work"
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+ +DONE)' \
    "$artifacts/${name}.log" | tr '\n' ' ' | sed "s/^/$name: /"
  echo
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $name FAILED (exit $status); log: $artifacts/${name}.log" >&2
    tail -n 40 "$artifacts/${name}.log" >&2
  fi
  return "$status"
}

# Targets run side by side, as many at a time as there are cores.
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$KELVORN_JOBS" ]; do sleep 1; done
  (
    status=0
    run_one "$name" >"$artifacts/${name}.summary" 2>&1 || status=$?
    echo "$status" >"$artifacts/${name}.status"
  ) &
done
wait
failed=0
for name in "${targets[@]}"; do
  cat "$artifacts/${name}.summary"
  [ "$(cat "$artifacts/${name}.status" 2>/dev/null)" = 0 ] || failed=1
done
exit "$failed"
