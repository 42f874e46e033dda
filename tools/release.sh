#!/usr/bin/env bash
# Builds the programs that projects ship to volunteers' hosts: kelvorn and
# jobcheck, fully static (they need nothing of the host's C library) and
# stripped, for each client platform, into dist/:
#
#   kelvorn-VERSION-PLATFORM         the program
#   kelvorn-VERSION-PLATFORM.sha256  its SHA-256 sum (sha256sum -c reads it)
#   jobcheck-VERSION-PLATFORM(.sha256)
#   symbols/*.debug                  their symbols, to resolve the addresses
#                                    of a crash report; not for shipping
#
# VERSION is the one kelvorn prints at start-up. Beside each platform's build
# it leaves the test-clock twin of kelvorn, built from the same objects and
# linked the same way, for the end-to-end tests (tools/ci/release.sh).
#
#   tools/release.sh [PLATFORM...]   x86_64-pc-linux-gnu, i686-pc-linux-gnu
#                                    (default: both)
#
# Environment: KELVORN_RELEASE_DIST (default dist/ in the source tree),
# KELVORN_RELEASE_BUILD_DIR (default build-release/, one folder per
# platform), KELVORN_JOBS, CXX (default g++). The i686 build needs
# g++-multilib: run as root, the script installs what is missing (through
# tools/install-deps.sh); otherwise it stops and names the package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${KELVORN_RELEASE_DIST:-$root/dist}
builds=${KELVORN_RELEASE_BUILD_DIR:-$root/build-release}
jobs=${KELVORN_JOBS:-$(nproc 2>/dev/null || echo 2)}
platforms=("$@")
[ ${#platforms[@]} -gt 0 ] || platforms=(x86_64-pc-linux-gnu i686-pc-linux-gnu)

# check_static FILE PLATFORM: a program for the platform that asks nothing of
# the host but a kernel: no interpreter, no shared library, no symbol
# version, and a kernel no newer than 3.2 named in its ABI note.
check_static() {
  local file=$1 platform=$2 description machine kernel failed=0
  description=$(file -b "$file")
  case "$platform" in
    x86_64-*) machine="ELF 64-bit LSB executable, x86-64" ;;
    i686-*) machine="ELF 32-bit LSB executable, Intel 80386" ;;
  esac
  if [[ "$description" != "$machine"* ]]; then
    echo "release: $file is not a $platform executable: $description" >&2
    failed=1
  fi
  if [[ "$description" != *"statically linked"* ]]; then
    echo "release: $file is not statically linked: $description" >&2
    failed=1
  fi
  if readelf -lW "$file" | grep -q 'INTERP\|DYNAMIC'; then
    echo "release: $file asks for a program interpreter or shared libraries" >&2
    failed=1
  fi
  if readelf -VW "$file" | grep -q 'GLIBC_'; then
    echo "release: $file needs versions of the C library:" >&2
    readelf -VW "$file" | grep -o 'GLIBC_[0-9.]*' | sort -uV >&2
    failed=1
  fi
  kernel=$(sed -n 's/.*for GNU\/Linux \([0-9.]*\).*/\1/p' <<<"$description")
  if [ -z "$kernel" ] || [ "$(printf '%s\n3.2.0\n' "$kernel" | sort -V | tail -n 1)" != 3.2.0 ]; then
    echo "release: $file needs Linux ${kernel:-(unknown)}, newer than 3.2" >&2
    failed=1
  fi
  return "$failed"
}

# printed_version KELVORN: the version in its start-up line, from a run in an
# empty folder where it finds no VirtualBox and ends at once.
printed_version() {
  local program=$1 scratch version
  scratch=$(mktemp -d -t kelvorn-version-XXXXXX)
  (cd "$scratch" && timeout 60 env -i PATH=/nonexistent "$program" >/dev/null 2>&1) || true
  version=$(sed -n 's/.* kelvorn (\([0-9][0-9.]*\)): starting$/\1/p' "$scratch/stderr.txt" \
    2>/dev/null | head -n 1)
  rm -rf "$scratch"
  [ -n "$version" ] || { echo "release: $program printed no version" >&2; return 1; }
  echo "$version"
}

# links_static PLATFORM: the compiler builds a static C++ program for it.
links_static() {
  local flags=() scratch status=0
  [[ $1 == i686-* ]] && flags+=(-m32)
  scratch=$(mktemp -d -t kelvorn-probe-XXXXXX)
  printf '#include <string>\nint main() { return std::string("x").size() - 1; }\n' \
    >"$scratch/probe.cpp"
  "${CXX:-g++}" "${flags[@]}" -static -o "$scratch/probe" "$scratch/probe.cpp" \
    >"$scratch/log" 2>&1 || status=1
  rm -rf "$scratch"
  return "$status"
}

# need_toolchain PLATFORM: a compiler that can build for the platform, the
# packages installed first when run as root.
need_toolchain() {
  local platform=$1 extra=()
  [[ $platform == i686-* ]] && extra=(g++-multilib)
  links_static "$platform" && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    bash "$root/tools/install-deps.sh" "${extra[@]}" || true
    links_static "$platform" && return 0
  fi
  if [ ${#extra[@]} -gt 0 ]; then
    echo "release: ${CXX:-g++} cannot build static 32-bit programs for $platform:" \
      "install ${extra[*]} (apt-get install ${extra[*]}), or run this as root" >&2
  else
    echo "release: ${CXX:-g++} cannot build static programs for $platform:" \
      "install g++ with its static C++ library (tools/install-deps.sh as root)" >&2
  fi
  return 1
}

build_platform() {
  local platform=$1 build=$builds/$1 options=()
  case "$platform" in
    x86_64-pc-linux-gnu) ;;
    i686-pc-linux-gnu) options+=(-DKELVORN_M32=ON) ;;
    *) echo "release: unknown platform $platform" >&2; return 1 ;;
  esac
  echo "== $platform: building in $build" >&2
  # The development build's optimisation; source paths in the symbols
  # relative to the source tree, whoever builds. The flags reach the compiler
  # through the shell of the build tool: the tree's path is quoted for it.
  local flags
  flags="-O2 -g -DNDEBUG -ffile-prefix-map=$(printf '%q' "$root/")="
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DKELVORN_STATIC=ON -DKELVORN_TESTS=OFF -DKELVORN_BENCH=OFF "${options[@]}" >/dev/null
  cmake --build "$build" -j "$jobs" --target kelvorn kelvorn_testclock jobcheck >/dev/null

  # What the install rules put under a prefix is what ships.
  local stage=$build/stage
  rm -rf "$stage"
  cmake --install "$build" --prefix "$stage" >/dev/null
  local installed
  installed=$(cd "$stage" && find . -type f | sort | tr '\n' ' ')
  if [ "$installed" != "./bin/jobcheck ./bin/kelvorn " ]; then
    echo "release: the install holds more or less than kelvorn and jobcheck: $installed" >&2
    return 1
  fi

  local version
  version=$(printed_version "$stage/bin/kelvorn")
  mkdir -p "$dist/symbols"
  local program name
  for program in kelvorn jobcheck; do
    name=$program-$version-$platform
    check_static "$stage/bin/$program" "$platform"
    rm -f "$dist/$program"-*-"$platform" "$dist/$program"-*-"$platform".sha256 \
      "$dist/symbols/$program"-*-"$platform".debug
    objcopy --only-keep-debug "$stage/bin/$program" "$dist/symbols/$name.debug"
    objcopy --strip-all --add-gnu-debuglink="$dist/symbols/$name.debug" \
      "$stage/bin/$program" "$dist/$name"
    check_static "$dist/$name" "$platform"
    (cd "$dist" && sha256sum "$name" >"$name.sha256")
    echo "$dist/$name: $(file -b "$dist/$name")"
  done
}

# Every platform's tools are checked before anything is built.
for platform in "${platforms[@]}"; do
  case "$platform" in
    x86_64-pc-linux-gnu | i686-pc-linux-gnu) need_toolchain "$platform" || exit 1 ;;
  esac
done
for platform in "${platforms[@]}"; do
  build_platform "$platform"
done
