#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR), builds a C host against it through
# pkg-config and through the CMake package, and has each open the simulated VCI through the
# staged library.
#   run.sh BUILD_DIR PREFIX LIBDIR VERSION VCI_SIM ADDRESS
set -euo pipefail
build=$1 prefix=$2 libdir=$3 version=$4 sim=$5 addr=$6
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || { kill "$sim_pid"; wait "$sim_pid" || true; }
  rm -rf "$work"
}
trap cleanup EXIT

stage=$work/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
root=$stage$prefix
case $libdir in /*) lib=$stage$libdir ;; *) lib=$root/$libdir ;; esac

"$sim" --listen "$addr" >"$work/sim.out" 2>&1 &
sim_pid=$!
# A loaded machine may take a while to start it; without it the hosts cannot pass.
for _ in $(seq 600); do
  grep -q listening "$work/sim.out" && break
  sleep 0.05
done
grep -q listening "$work/sim.out" || { echo "vci-sim did not start"; cat "$work/sim.out"; exit 1; }

export PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=
pkg-config --exists j2534vk_lp64
test "$(pkg-config --modversion j2534vk)" = "$version"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$work/host_pc" "$here/host.c" $(pkg-config --cflags --libs j2534vk)

cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$work/cmake" >/dev/null

# The library's own console lines come first; the host's line is the last.
export XDG_CONFIG_HOME=$work
for host in "$work/host_pc" "$work/cmake/host"; do
  out=$(LD_LIBRARY_PATH=$lib "$host" "vk0;n$addr" | tail -n1)
  echo "$host: $out"
  test "$out" = "dll $version api 04.04"
done
# The staged library is the one that answered.
grep -q "$lib/libj2534vk_v04_04.so.${version%%.*}" <<<"$(LD_LIBRARY_PATH=$lib ldd "$work/host_pc")"
