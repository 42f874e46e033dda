#!/usr/bin/env bash
# Supervised runs of kelvorn between the substitute client and the VirtualBox
# simulator, watched from outside by kelvorn_perf_probe, and strace'd once:
#
#   long   the sped-up test build over a fixed-length job: CPU of kelvorn
#          itself and of its children per task second, peak resident set
#   react  the shipped build on the real clock: steady CPU per second (and,
#          beside it, that of a process with the same wake-ups and no work),
#          start-up to the first tool call, start to the first status report,
#          <suspend/> to the pause command, <quit/> to the end
#   trace  the shipped build under strace: system calls per loop iteration
#   steady the sped-up test build over a job without checkpoints: the
#          VBoxManage calls, and among them the state questions, per task
#          hour between the loop's first question and the power-off
#
#   bench/perf_supervised.sh BUILD_DIR OUT_FILE
#
# OUT_FILE receives "name value" lines. PERF_LONG_SECONDS (task seconds of the
# long run, default 2400) and PERF_LONG_SPEEDUP (default 20) size the long run;
# PERF_STEADY_SECONDS (default 3600) and PERF_STEADY_SPEEDUP (default 60) the
# steady one.
# PERF_SHIPPED and PERF_TESTCLOCK run other builds of the two programs (the
# static release ones) with BUILD_DIR's client and simulator; PERF_TRACE=0
# leaves out the strace run, PERF_STEADY=0 the steady one.
set -euo pipefail

build=$(cd "$1" && pwd)
out=$2
top=$(cd "$(dirname "$0")/.." && pwd)
long_seconds=${PERF_LONG_SECONDS:-2400}
long_speedup=${PERF_LONG_SPEEDUP:-20}
steady_seconds=${PERF_STEADY_SECONDS:-3600}
steady_speedup=${PERF_STEADY_SPEEDUP:-60}

probe=$build/bench/kelvorn_perf_probe
floor=$build/bench/kelvorn_wake_floor
client=$build/tools/tavroclient/tavroclient
shipped=${PERF_SHIPPED:-$build/src/supervisor/kelvorn}
testclock=${PERF_TESTCLOCK:-$build/src/supervisor/kelvorn_testclock}
for tool in "$probe" "$floor" "$client" "$shipped" "$testclock" "$build/vboxsim-bin/VBoxManage"; do
  [ -x "$tool" ] || { echo "perf_supervised: missing $tool" >&2; exit 1; }
done

work=$(mktemp -d -t kelvorn-perf-XXXXXX)
trap 'rm -rf "$work"' EXIT
: >"$out"
emit() { echo "$1 $2" >>"$out"; }

# prepare NAME JOB_ELEMENTS: a slot with the job, a disk image and a quiet guest.
prepare() {
  local dir=$work/$1
  mkdir -p "$dir/slot" "$dir/home" "$dir/project"
  printf '<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>256</memory_size_mb>\n%s\n</vbox_job>\n' \
    "$2" >"$dir/slot/vbox_job.xml"
  echo "input" >"$dir/slot/input.txt"
  head -c 65536 /dev/zero >"$dir/slot/vm_image.vdi"
  # The guest burns little CPU: the figures are the wrapper's, not the guest's.
  printf 'cpu 0.01\nlog-interval 60\n' >"$dir/home/vboxsim-guest"
}

# client NAME SPEEDUP CLIENT_OPTIONS... -- COMMAND...: runs the task.
client() {
  local dir=$work/$1 speedup=$2
  shift 2
  (cd "$dir/slot" &&
    env KELVORN_TEST_SPEEDUP="$speedup" VBOX_USER_HOME="$dir/home" HOME="$dir/home" \
      PATH="$build/vboxsim-bin:$PATH" \
      "$client" --slot "$dir/slot" --init-fixture "$top/tests/fixtures/init_data.xml" \
      --set using_sandbox=0 --set vbox_window=0 --set "project_dir=$dir/project" "$@" \
      >"$dir/client.out" 2>&1) || true
}

report_value() { awk -v k="$2" '$1 == k { print $2; exit }' "$1"; }
# transcript_time FILE PATTERN: client time of the first record matching.
transcript_time() { awk -v p="$2" 'index($0, p) { print $1; exit }' "$1"; }

job_common='  <enable_floppyio/>
  <enable_shared_directory/>
  <copy_to_shared>input.txt</copy_to_shared>'

# --- long: sped-up fixed-length job with checkpoints ------------------------
echo "perf: long run, $long_seconds task seconds at ${long_speedup}x" >&2
prepare long "  <job_duration>$long_seconds</job_duration>
  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>
$job_common"
client long "$long_speedup" --checkpoint-period 600 --timeout $((long_seconds * 3)) \
  -- "$probe" "$work/long/report" "$work/long/home/vboxsim-calls.log" -- "$testclock" &
long_pid=$!

# --- steady: the calls a VM that only runs costs its host --------------------
steady_pid=
if [ "${PERF_STEADY:-1}" != 0 ]; then
  echo "perf: steady run, $steady_seconds task seconds at ${steady_speedup}x" >&2
  prepare steady "  <job_duration>$steady_seconds</job_duration>
  <minimum_checkpoint_interval>$((steady_seconds * 10))</minimum_checkpoint_interval>
$job_common"
  client steady "$steady_speedup" --checkpoint-period $((steady_seconds * 10)) \
    --timeout $((steady_seconds * 3)) \
    -- "$probe" "$work/steady/report" "$work/steady/home/vboxsim-calls.log" -- "$testclock" &
  steady_pid=$!
fi

# --- react: the shipped build on the real clock ------------------------------
echo "perf: responsiveness run on the real clock" >&2
prepare react "$job_common"
# The same wake-ups without any work, over the steady window of this run.
(sleep 6 && "$floor" 12 >"$work/react/floor.txt") &
floor_pid=$!
PERF_PROBE_PERIOD_MS=1 client react 1 --at 20:suspend --at 24:resume --at 28:quit --timeout 120 \
  -- "$probe" "$work/react/report" "$work/react/home/vboxsim-calls.log" -- "$shipped"
r=$work/react/report
t=$work/react/slot/tavroclient_transcript.txt
if [ -s "$r" ] && [ -s "$t" ]; then
  exec_time=$(report_value "$r" exec_time)
  started=$(transcript_time "$t" " event task started ")
  # Client time 0 in real seconds: the probe executes kelvorn as the client starts it.
  zero=$(awk -v e="$exec_time" -v s="$started" 'BEGIN { printf "%.6f", e - s }')
  first_call=$(report_value "$r" first_call_time)
  latency=$(report_value "$r" call_latency)
  emit startup_ms "$(awk -v e="$exec_time" -v c="$first_call" -v l="$latency" \
    'BEGIN { v = (c - e - l) * 1000; if (v < 0) v = 0; printf "%.2f", v }')"
  emit startup_raw_ms "$(awk -v e="$exec_time" -v c="$first_call" 'BEGIN { printf "%.2f", (c - e) * 1000 }')"
  emit call_latency_ms "$(awk -v l="$latency" 'BEGIN { printf "%.2f", l * 1000 }')"
  first_report=$(transcript_time "$t" " report_box ")
  suspend=$(transcript_time "$t" " command_box <suspend/>")
  quit=$(transcript_time "$t" " command_box <quit/>")
  ended=$(transcript_time "$t" " exit ")
  # Tool time inside a window of client time: the main thread's child spans.
  tool_time() {
    awk -v z="$zero" -v a="$1" -v b="$2" '$1 == "child" {
      s = $2 - z; e = $3 - z; if (s < a) s = a; if (e > b) e = b; if (e > s) t += e - s }
      END { printf "%.3f", t + 0 }' "$r"
  }
  pause_call=$(awk -v z="$zero" -v s="$suspend" '$1 == "call" && /"pause"/ && $2 - z >= s {
    printf "%.3f", $2 - z; exit }' "$r")
  emit first_report_s "$(awk -v a="$started" -v b="$first_report" 'BEGIN { printf "%.3f", b - a }')"
  emit first_report_tool_s "$(tool_time "$started" "$first_report")"
  emit suspend_s "$(awk -v a="$suspend" -v b="${pause_call:-0}" 'BEGIN { printf "%.3f", b ? b - a : -1 }')"
  emit suspend_tool_s "$(tool_time "$suspend" "${pause_call:-$suspend}")"
  emit quit_s "$(awk -v a="$quit" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')"
  emit quit_tool_s "$(tool_time "$quit" "$ended")"
  # Steady CPU per second between 5 s after the first report and the suspend.
  emit steady_cpu_ms "$(awk -v z="$zero" -v a="$first_report" -v b="$suspend" '$1 == "cpu" {
      t = $2 - z; if (t >= a + 5 && t <= b - 1) { if (!n++) { t0 = t; c0 = $3 } t1 = t; c1 = $3 } }
      END { if (t1 > t0) printf "%.4f", (c1 - c0) / 1e6 / (t1 - t0); else print -1 }' "$r")"
else
  echo "perf: the responsiveness run left no report" >&2
fi
if wait "$floor_pid" && [ -s "$work/react/floor.txt" ]; then
  emit wake_floor_ms "$(awk '$1 == "wake_floor_ms" { print $2 }' "$work/react/floor.txt")"
fi

# --- trace: system calls of kelvorn's own threads ----------------------------
if [ "${PERF_TRACE:-1}" != 0 ] && command -v strace >/dev/null; then
  echo "perf: system-call run under strace" >&2
  prepare trace "$job_common"
  mkdir -p "$work/trace/strace"
  client trace 1 --at 26:quit --timeout 120 \
    -- "$(command -v strace)" -f -ff -ttt -o "$work/trace/strace/t" -- "$shipped"
  main=$(grep -l '^[0-9.]* execve(".*/kelvorn"' "$work/trace/strace"/t.* | head -n 1 | sed 's/.*\.//')
  # Threads of kelvorn: clones with CLONE_THREAD in its main thread.
  threads=$(grep -h 'CLONE_THREAD' "$work/trace/strace/t.$main" | sed -n 's/.*= \([0-9][0-9]*\)$/\1/p')
  # Steady state: 8 s to 24 s of the main thread's clock, one iteration a second.
  start=$(awk 'NR == 1 { printf "%.6f", $1 + 8; exit }' "$work/trace/strace/t.$main")
  files=()
  for tid in $main $threads; do files+=("$work/trace/strace/t.$tid"); done
  awk -v a="$start" -v b="$(awk -v s="$start" 'BEGIN { printf "%.6f", s + 16 }')" '
    $1 >= a && $1 < b && $2 !~ /^(<\.\.\.|\+\+\+|---)/ {
      name = $2; sub(/\(.*/, "", name); count[name]++; total++ }
    END {
      printf "syscalls_per_iteration %.1f\n", total / 16
      for (n in count) printf "syscall_%s %.1f\n", n, count[n] / 16 }' "${files[@]}" >>"$out"
fi

[ -z "$steady_pid" ] || wait "$steady_pid" || true
r=$work/steady/report
if [ -n "$steady_pid" ] && [ -s "$r" ]; then
  # Between the loop's first question (after the preferences its first
  # iteration applies) and its last before the power-off (which asks once
  # more for itself): every call in that span, over its task time.
  awk -v f="$steady_speedup" '
    $1 != "call" { next }
    /"bandwidthctl"/ && /"set"/ { prefs = 1; next }
    !prefs || done { next }
    /"controlvm"/ && /"poweroff"/ { done = 1; next }
    { n++; times[n] = $2; asks[n] = /"showvminfo"/; if (asks[n]) q[++m] = $2 }
    END {
      if (m < 3) exit
      start = q[1]; end = q[m - 1]; span = (end - start) * f
      for (i = 1; i <= n; i++) if (times[i] >= start && times[i] < end) { c++; a += asks[i] }
      if (span > 0) {
        printf "steady_calls_per_hour %.1f\n", c / span * 3600
        printf "steady_showvminfo_per_hour %.1f\n", a / span * 3600
        printf "steady_task_seconds %.0f\n", span
      }
    }' "$r" >>"$out"
  emit steady_status "$(awk '$2 == "exit" { print $3; exit }' "$work/steady/slot/tavroclient_transcript.txt")"
elif [ -n "$steady_pid" ]; then
  echo "perf: the steady run left no report" >&2
fi

wait "$long_pid" || true
r=$work/long/report
if [ -s "$r" ]; then
  ticks=$(report_value "$r" clock_ticks)
  emit long_task_seconds "$long_seconds"
  emit own_cpu_ms "$(awk -v o="$(report_value "$r" own_ticks)" -v t="$ticks" -v s="$long_seconds" \
    'BEGIN { printf "%.4f", o / t * 1000 / s }')"
  emit child_cpu_ms "$(awk -v o="$(report_value "$r" child_ticks)" -v t="$ticks" -v s="$long_seconds" \
    'BEGIN { printf "%.4f", o / t * 1000 / s }')"
  emit peak_rss_kb "$(report_value "$r" peak_rss_kb)"
  emit long_status "$(awk '$2 == "exit" { print $3; exit }' "$work/long/slot/tavroclient_transcript.txt")"
else
  echo "perf: the long run left no report" >&2
fi
if [ -n "${PERF_KEEP:-}" ]; then
  trap - EXIT
  echo "perf: runs kept in $work" >&2
fi
