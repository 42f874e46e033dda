#!/usr/bin/env bash
# The host's cost of one poll on the real tool: CPU time of
# "showvminfo NAME --machinereadable" (the client and VBoxSVC together, read
# from /proc) and the bytes each call adds to VBoxSVC.log, with VBoxSVC
# running and one registered VM. Needs the chroot of setup.sh (up).
#
#   call-cost.sh [--calls N] [--wrapper]
#
# --calls N: calls measured (default 20); --wrapper: through Debian's
# /usr/bin/VBoxManage instead of the binary itself. Prints key=value lines:
#
#   tool=/usr/lib/virtualbox/VBoxManage
#   calls=20
#   client_cpu_ms_per_call=...    the VBoxManage processes
#   service_cpu_ms_per_call=...   VBoxSVC
#   cpu_ms_per_call=...           both
#   svc_log_bytes_per_call=...
#
# Environment: those of setup.sh (KELVORN_REAL_VBOX_ROOT).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
setup=$here/setup.sh
root=${KELVORN_REAL_VBOX_ROOT:-/var/lib/kelvorn-real-vbox/chroot}
root=${root%/}
calls=20
tool=/usr/lib/virtualbox/VBoxManage
while [ $# -gt 0 ]; do
  case "$1" in
    --calls)
      calls=${2:?--calls N}
      shift 2
      ;;
    --wrapper)
      tool=/usr/bin/VBoxManage
      shift
      ;;
    *)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
      exit 2
      ;;
  esac
done
[[ "$calls" =~ ^[1-9][0-9]*$ ]] || { echo "call-cost: --calls needs a positive number" >&2; exit 2; }

user=kvrcost$$
bash "$setup" user "$user" >/dev/null
trap 'bash "$setup" deluser "$user" >/dev/null 2>&1 || true' EXIT
run() { bash "$setup" run "$user" /bin/sh -c "cd && $1"; }

run "V=/usr/lib/virtualbox/VBoxManage; \$V -q createvm --name cost --register >/dev/null &&
  \$V -q modifyvm cost --memory 256 --cpus 1 --description cost >/dev/null &&
  \$V -q storagectl cost --name 'Hard Disk Controller' --add ide >/dev/null &&
  $tool -q showvminfo cost --machinereadable >/dev/null 2>&1"

uid=$(run 'id -u')
svc=""
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] || continue
  [ "$(stat -c %u "$p" 2>/dev/null)" = "$uid" ] || continue
  [ "$(cat "$p/comm" 2>/dev/null)" = VBoxSVC ] && svc=${p#/proc/}
done
[ -n "$svc" ] || { echo "call-cost: no VBoxSVC of $user is running" >&2; exit 1; }

# utime + stime of a process, or cutime + cstime (its waited-for children).
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
log=$root/home/$user/.config/VirtualBox/VBoxSVC.log
[ -f "$log" ] || log=$root/home/$user/.VirtualBox/VBoxSVC.log
log_before=$(stat -c %s "$log")
svc_before=$(ticks "$svc")
# The shell's children's time is the client's: every call, waited for.
client=$(run "i=0; while [ \$i -lt $calls ]; do $tool -q showvminfo cost --machinereadable >/dev/null 2>&1 || exit 1; i=\$((i+1)); done;
  awk '{ sub(/^.*\\) /, \"\"); print \$14 + \$15 }' /proc/\$\$/stat")
svc_after=$(ticks "$svc")
log_after=$(stat -c %s "$log")
hz=$(getconf CLK_TCK)

awk -v calls="$calls" -v hz="$hz" -v client="$client" -v svc="$((svc_after - svc_before))" \
  -v log_bytes="$((log_after - log_before))" -v tool="$tool" 'BEGIN {
  c = client * 1000 / hz / calls; s = svc * 1000 / hz / calls
  printf "tool=%s\ncalls=%d\nclient_cpu_ms_per_call=%.1f\nservice_cpu_ms_per_call=%.1f\n", tool, calls, c, s
  printf "cpu_ms_per_call=%.1f\nsvc_log_bytes_per_call=%.0f\n", c + s, log_bytes / calls
}'
