#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the Debian packages one part of trelk needs are there, names
# those missing and the command that installs them, and installs them when it
# can: as root, or through sudo. With TRELK_NO_INSTALL=1 it installs nothing
# and goes on (CMake then says what it cannot find).
#
# Usage: scripts/deps.sh [program | build | all | cross-<aarch64|s390x|i686>]
#   program  a C++ compiler, CMake and make (or Ninja): the program and the
#            library alone
#            (cmake -S . -B b -DTRELK_BUILD_TESTS=OFF && cmake --build b)
#   build    and Ninja, GoogleTest, Google Benchmark, zlib and libdeflate:
#            scripts/build.sh, with the tests and the benchmarks
#   all      (the default) and clang with its sanitizer and fuzzer runtimes,
#            dpkg-dev, file, pkg-config and lintian (the install and package
#            test), gnuplot (bench/compare's chart), and pybind11 with
#            Python's headers, venv, setuptools, wheel, pytest, hypothesis,
#            numpy and dask.distributed (the Python module and its tests):
#            scripts/test.sh
#   cross-T  and the cross compiler for T, qemu-user and GoogleTest's
#            sources: scripts/cross.sh T
# Ends with 0 when nothing is missing, or it was installed, or
# TRELK_NO_INSTALL=1; with 1 when something is missing that it cannot install.
# Besides shell builtins it runs only dpkg-query, id, sudo, env and apt-get,
# so a test can stand in for each of them on PATH.
set -euo pipefail
me=scripts/deps.sh
part=${1:-all}

# Each need: a Debian package, and the commands any one of which stands for it
# (none: the package itself must be installed, as for a library).
needs=()
need() { needs+=("$*"); }
triple=
case $part in
  program | build | all) ;;
  cross-aarch64) triple=aarch64-linux-gnu ;;
  cross-s390x) triple=s390x-linux-gnu ;;
  cross-i686) triple=i686-linux-gnu ;;
  *) echo "$me: unknown part '$part' (program, build, all or cross-<aarch64|s390x|i686>)" >&2; exit 2 ;;
esac
need g++ c++ g++ clang++
need cmake cmake
need make make ninja
if [ "$part" != program ]; then
  need ninja-build ninja
  need libgtest-dev
  need libbenchmark-dev
  need zlib1g-dev
  need libdeflate-dev
fi
if [ -n "$triple" ]; then
  need "g++-$triple" "$triple-g++"
  need qemu-user
  need googletest
fi
if [ "$part" = all ]; then
  need clang clang++
  need libclang-rt-14-dev
  need dpkg-dev dpkg-deb
  need file file
  need pkg-config pkg-config
  need gnuplot-nox gnuplot
  need lintian lintian
  python_packages="pybind11-dev python3-pybind11 python3-dev python3-venv python3-setuptools python3-wheel"
  python_packages+=" python3-pytest python3-hypothesis python3-numpy python3-distributed"
  python_packages+=" python3-fsspec python3-zstandard"
  for package in $python_packages; do need "$package"; done
fi

debian=1
command -v dpkg-query >/dev/null 2>&1 || debian=0

installed() { # package [command...]
  local package=$1
  shift
  if [ $# -gt 0 ]; then
    local c
    for c in "$@"; do command -v "$c" >/dev/null 2>&1 && return 0; done
    return 1
  fi
  # Without dpkg a library cannot be checked here; CMake will look for it.
  [ $debian = 1 ] || return 0
  [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ]
}

missing() {
  local n
  for n in "${needs[@]}"; do
    # shellcheck disable=SC2086
    installed $n || printf '%s\n' "${n%% *}"
  done
}

mapfile -t absent < <(missing)
[ ${#absent[@]} -eq 0 ] && exit 0

as=()
[ "$(id -u)" = 0 ] || as=(sudo)
echo "$me: missing for '$part': ${absent[*]}"
if [ $debian = 0 ]; then
  echo "$me: no dpkg here: install these (Debian's names) by your system's means" >&2
  exit 1
fi
echo "$me: they install with: ${as[*]}${as[*]:+ }apt-get install --no-install-recommends ${absent[*]}"
if [ "${TRELK_NO_INSTALL:-0}" = 1 ]; then
  echo "$me: TRELK_NO_INSTALL=1: installing nothing"
  exit 0
fi
if [ ${#as[@]} -gt 0 ] && ! command -v sudo >/dev/null 2>&1; then
  echo "$me: not root and no sudo: installing nothing; run that command as root" >&2
  exit 1
fi
echo "$me: installing them${as[*]:+ through sudo}"
# apt's and dpkg's progress stays out of the way: it is shown only when the
# install fails.
if ! apt_words=$({ "${as[@]}" apt-get update -qq &&
                  "${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${absent[@]}"; } 2>&1); then
  printf '%s\n' "$apt_words" >&2
  echo "$me: the install failed" >&2
  exit 1
fi
mapfile -t absent < <(missing)
if [ ${#absent[@]} -gt 0 ]; then
  echo "$me: still missing after the install: ${absent[*]}" >&2
  exit 1
fi
