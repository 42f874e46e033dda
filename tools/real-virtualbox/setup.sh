#!/usr/bin/env bash
# Debian's VirtualBox in a Debian unstable chroot, for the tests that hold
# kelvorn and the simulator against the real VBoxManage. Every command but
# starting a VM works there: the kernel driver is never built nor loaded.
#
#   setup.sh up              make or reuse the chroot, install VirtualBox,
#                            mount /proc, /dev/pts and /dev/shm in it
#   setup.sh down            stop every process running in the chroot and
#                            undo every mount (the chroot itself is kept)
#   setup.sh status          what is installed, mounted and running
#   setup.sh user NAME       make (or reuse) an unprivileged user in the
#                            chroot: VirtualBox runs one VBoxSVC per user
#   setup.sh run NAME CMD..  run CMD in the chroot as user NAME, with a
#                            clean environment and HOME=/home/NAME
#   setup.sh kill NAME       stop every process of user NAME in the chroot
#   setup.sh deluser NAME    stop them, then remove the user and its home
#   setup.sh purge           down, then remove the chroot
#
# Environment: KELVORN_REAL_VBOX_ROOT (default
# /var/lib/kelvorn-real-vbox/chroot); KELVORN_REAL_VBOX_MIRROR (default: the
# first Debian mirror of the host's apt sources). Needs root.
set -euo pipefail

root=${KELVORN_REAL_VBOX_ROOT:-/var/lib/kelvorn-real-vbox/chroot}
root=${root%/}
ready=$root/.kelvorn-real-vbox-ready
packages=(virtualbox virtualbox-source)
mounts=(proc dev/pts dev/shm)

die() {
  echo "real-virtualbox: $*" >&2
  exit 1
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root"
}

# The mirror is the host's own: the first archive (not security) URI in its
# deb822 sources, else in sources.list.
host_mirror() {
  local uri
  if [ -n "${KELVORN_REAL_VBOX_MIRROR:-}" ]; then
    echo "$KELVORN_REAL_VBOX_MIRROR"
    return
  fi
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n' |
    grep -v -e security -e '^$' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' |
      grep -v security | head -n 1 || true)
  fi
  [ -n "$uri" ] || die "no Debian mirror in the host's apt sources; set KELVORN_REAL_VBOX_MIRROR"
  echo "${uri%/}"
}

is_mounted() {
  mountpoint -q "$root/$1" 2>/dev/null
}

do_mounts() {
  mkdir -p "$root/proc" "$root/dev/pts" "$root/dev/shm"
  is_mounted proc || mount -t proc proc "$root/proc"
  is_mounted dev/pts || mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  is_mounted dev/shm || mount -t tmpfs -o mode=1777,size=256m shm "$root/dev/shm"
}

# The processes whose root directory is the chroot: all were started here.
chroot_pids() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    if [ "$r" = "$root" ] || [[ "$r" == "$root/"* ]]; then
      echo "${p#/proc/}"
    fi
  done
}

kill_pids() {
  local pids=("$@") p i
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for i in 1 2 3 4 5 6 7 8 9 10; do
    local alive=()
    for p in "${pids[@]}"; do
      [ -d "/proc/$p" ] && alive+=("$p")
    done
    [ ${#alive[@]} -gt 0 ] || return 0
    sleep 0.5
    [ "$i" -lt 10 ] || kill -KILL "${alive[@]}" 2>/dev/null || true
    pids=("${alive[@]}")
  done
}

in_chroot() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"
}

configure_chroot() {
  local mirror=$1
  # Nothing installed in the chroot may start a service on the host.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  # The mirror's unstable lists may be a snapshot whose Valid-Until passed.
  cat >"$root/etc/apt/apt.conf.d/99kelvorn" <<CONF
Acquire::Check-Valid-Until "false";
APT::Install-Recommends "false";
APT::Install-Suggests "false";
CONF
  echo "deb $mirror unstable main contrib" >"$root/etc/apt/sources.list"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

up() {
  need_root
  local mirror start
  start=$(date +%s)
  if [ -f "$ready" ] && [ -x "$root/usr/lib/virtualbox/VBoxManage" ]; then
    do_mounts
    echo "real-virtualbox: reusing $root ($(version))"
    return
  fi
  mirror=$(host_mirror)
  if ! command -v debootstrap >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
  fi
  if [ ! -x "$root/usr/bin/apt-get" ] || [ -e "$root/debootstrap" ]; then
    # A half-made chroot from an interrupted run: start it again, once
    # nothing of it is mounted.
    down_quiet
    if [ -e "$root" ]; then
      rm -rf --one-file-system "$root"
    fi
    mkdir -p "$root"
    debootstrap --variant=minbase --components=main,contrib unstable "$root" "$mirror"
  fi
  configure_chroot "$mirror"
  do_mounts
  in_chroot apt-get update -qq
  # virtualbox-source satisfies the kernel-module dependency without
  # building anything (virtualbox-dkms would try to build the driver).
  in_chroot apt-get install -y -qq "${packages[@]}"
  [ -x "$root/usr/lib/virtualbox/VBoxManage" ] || die "virtualbox did not install"
  in_chroot apt-get clean
  touch "$ready"
  echo "real-virtualbox: $root ready ($(version)) in $(($(date +%s) - start)) s"
}

# The package's version: asking VBoxManage would need the mounts.
version() {
  chroot "$root" dpkg-query -W -f '${Version}' virtualbox 2>/dev/null || echo unknown
}

down_quiet() {
  local m i
  [ -d "$root" ] || return 0
  mapfile -t pids < <(chroot_pids)
  kill_pids "${pids[@]}"
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=${mounts[$i]}
    if is_mounted "$m"; then
      umount "$root/$m" 2>/dev/null || umount -l "$root/$m"
    fi
  done
}

down() {
  need_root
  down_quiet
  local left
  left=$(awk -v r="$root/" 'index($2 "/", r) == 1 { print $2 }' /proc/self/mounts)
  [ -z "$left" ] || die "still mounted: $left"
  echo "real-virtualbox: nothing mounted or running in $root"
}

status() {
  local m
  if [ -f "$ready" ]; then
    echo "installed: $(version)"
  else
    echo "installed: no"
  fi
  for m in "${mounts[@]}"; do
    if is_mounted "$m"; then echo "mounted: /$m"; fi
  done
  echo "processes: $(chroot_pids | wc -l)"
  [ -f "$ready" ]
}

valid_user() {
  [[ "$1" =~ ^[a-z][a-z0-9-]{0,30}$ ]] || die "bad user name: $1"
}

add_user() {
  need_root
  valid_user "$1"
  [ -f "$ready" ] || die "not set up: run $0 up"
  # useradd takes the chroot's passwd lock; tests make users concurrently.
  (
    flock 9
    if ! in_chroot getent passwd "$1" >/dev/null; then
      # A user of the same name before may have left its VBoxSVC's IPC
      # folder, which the new user (another uid) could not use.
      rm -rf --one-file-system "$root/tmp/.vbox-$1-ipc"
      in_chroot useradd --create-home --shell /bin/sh --user-group \
        -K UID_MIN=42000 -K UID_MAX=42999 -K GID_MIN=42000 -K GID_MAX=42999 "$1"
    fi
  ) 9>"$root/.kelvorn-users.lock"
}

run_as() {
  need_root
  local user=$1
  shift
  valid_user "$user"
  exec chroot --userspec="$user:$user" "$root" /usr/bin/env -i \
    PATH=/usr/local/bin:/usr/bin:/bin HOME="/home/$user" USER="$user" \
    LOGNAME="$user" LC_ALL=C.UTF-8 TMPDIR=/tmp "$@"
}

remove_user() {
  need_root
  valid_user "$1"
  kill_user "$1"
  (
    flock 9
    if in_chroot getent passwd "$1" >/dev/null; then
      in_chroot userdel --remove "$1" 2>/dev/null || true
    fi
    rm -rf --one-file-system "$root/tmp/.vbox-$1-ipc"
  ) 9>"$root/.kelvorn-users.lock"
}

kill_user() {
  need_root
  valid_user "$1"
  local uid p pids=()
  uid=$(in_chroot id -u "$1" 2>/dev/null) || return 0
  for p in $(chroot_pids); do
    [ "$(stat -c %u "/proc/$p" 2>/dev/null)" = "$uid" ] && pids+=("$p")
  done
  kill_pids "${pids[@]}"
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  status) status ;;
  user) add_user "${2:?user name}" ;;
  run)
    [ $# -ge 3 ] || die "usage: $0 run NAME CMD..."
    user=$2
    shift 2
    run_as "$user" "$@"
    ;;
  kill) kill_user "${2:?user name}" ;;
  deluser) remove_user "${2:?user name}" ;;
  purge)
    need_root
    down_quiet
    rm -rf --one-file-system "$root"
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
