#!/usr/bin/env bash
# Demonstration: one task of about twenty minutes of task time, run between the
# substitute client and the VirtualBox simulator on a clock sped up 40 times.
# The client suspends and resumes the task on the way; the task checkpoints,
# reports progress and finishes. Installs what is missing (Debian, as root).
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

bash tools/install-deps.sh
build=${KELVORN_BUILD_DIR:-build-demo}
echo "== building kelvorn, the simulator and the substitute client in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORN_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target kelvorn_testclock tavroclient vboxsim vboxsim_vm >/dev/null

run=${KELVORN_DEMO_DIR:-$top/demo-run}
slot=$run/slot
home=$run/virtualbox-home
rm -rf "$run"
mkdir -p "$slot" "$home" "$run/project"

# The project's job: 1200 s of work, a checkpoint allowed every 120 s, the
# guest's data through the floppy, a shared directory and a forwarded web port.
cat >"$slot/vbox_job.xml" <<'XML'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <job_duration>1200</job_duration>
  <minimum_checkpoint_interval>120</minimum_checkpoint_interval>
  <enable_floppyio/>
  <enable_shared_directory/>
  <enable_network/>
  <pf_guest_port>80</pf_guest_port>
  <copy_to_shared>input.txt</copy_to_shared>
</vbox_job>
XML
echo "demonstration input" >"$slot/input.txt"
head -c 1048576 /dev/zero >"$slot/vm_image.vdi"
# The simulated guest burns a tenth of a CPU, logs its progress each minute and
# counts its work in the same twenty minutes.
printf 'cpu 0.1\nlog-interval 60\nwork-seconds 1200\n' >"$home/vboxsim-guest"

export KELVORN_TEST_SPEEDUP=40
export VBOX_USER_HOME=$home HOME=$home
export PATH="$top/$build/vboxsim-bin:$PATH"

echo "== slot directory:       $slot"
echo "== VirtualBox home:      $home"
echo "== task's log:           $slot/stderr.txt"
echo "== client's transcript:  $slot/tavroclient_transcript.txt"
echo "== running (1200 s of task time at 40x, about a minute)"
"$top/$build/tools/tavroclient/tavroclient" --verbose --slot "$slot" \
  --init-fixture tests/fixtures/init_data.xml \
  --set using_sandbox=0 --set vbox_window=0 --set "project_dir=$run/project" \
  --checkpoint-period 120 \
  --at 400:suspend --at 460:resume \
  --timeout 3600 \
  -- "$top/$build/src/supervisor/kelvorn_testclock" |
  # A progress line every 5 % is enough to watch.
  awk '/progress:/ { p = $0; sub(/.*progress: /, "", p); b = int(p / 5); if (b == last) next; last = b }
       { print; fflush() }' || true
status=${PIPESTATUS[0]}

echo "== the task ended with status $status"
echo "== last lines of the task's log ($slot/stderr.txt):"
tail -n 15 "$slot/stderr.txt" || true
exit "$status"
