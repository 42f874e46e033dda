#!/usr/bin/env bash
# Demonstration: one task of about twenty minutes of task time, run by
# kelvorn-try between the substitute client and the VirtualBox simulator on a
# clock sped up 40 times. The client suspends and resumes the task on the way;
# the task checkpoints, reports progress and finishes. Installs what is missing
# (Debian, as root).
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

bash tools/install-deps.sh
build=${KELVORN_BUILD_DIR:-build-demo}
echo "== building kelvorn, the simulator, the substitute client and kelvorn-try in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORN_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target kelvorn-try >/dev/null

run=${KELVORN_DEMO_DIR:-$top/demo-run}
rm -rf "$run"
mkdir -p "$run/app"

# The project's job: 1200 s of work, a checkpoint allowed every 120 s, the
# guest's data through the floppy, a shared directory and a forwarded web port.
cat >"$run/app/vbox_job.xml" <<'XML'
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
echo "demonstration input" >"$run/app/input.txt"
head -c 1048576 /dev/zero >"$run/app/vm_image.vdi"
# The simulated guest burns a tenth of a CPU, logs its progress each minute and
# counts its work in the same twenty minutes.
printf 'cpu 0.1\nlog-interval 60\nwork-seconds 1200\n' >"$run/app/guest"

echo "== running (1200 s of task time at 40x, about a minute)"
status=0
"$top/$build/tools/kelvorn-try/kelvorn-try" --simulate --speedup 40 \
  --image "$run/app/vm_image.vdi" --job "$run/app/vbox_job.xml" \
  --input "$run/app/input.txt" --guest "$run/app/guest" \
  --checkpoint-period 120 --suspend-at 400:60 --dir "$run/try" || status=$?

echo "== last lines of the task's log ($run/try/slot/stderr.txt):"
tail -n 15 "$run/try/slot/stderr.txt" || true
exit "$status"
