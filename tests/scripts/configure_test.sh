#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The configure of a cross build through an ordinary toolchain file, one that
# searches the target's root for libraries and headers but leaves packages to
# CMake's defaults (no CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY), so the host's
# pybind11 is found: with TRELK_BUILD_PYTHON=AUTO the configure must still
# succeed, skip the Python module and say why in its summary. The target is
# named but the compiler is this machine's, so nothing needs installing; the
# target's root is an empty folder.
# Usage: configure_test.sh <source folder> <C++ compiler>
set -euo pipefail
source=$(cd "$1" && pwd)
compiler=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "configure test: $*" >&2; exit 1; }

mkdir "$work/root"
cat >"$work/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER $compiler)
set(CMAKE_FIND_ROOT_PATH $work/root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
TOOLCHAIN
status=0
timeout 120 cmake -S "$source" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
  -DTRELK_BUILD_TESTS=OFF >"$work/out" 2>&1 || status=$?
[ $status = 0 ] || fail "the configure ended with $status: $(tail -n 30 "$work/out")"
grep -q '^-- trelk: Python module  *skipped: it needs a native build, not one for aarch64' "$work/out" ||
  fail "the summary does not say why the Python module is skipped: $(grep -- '-- trelk:' "$work/out")"
grep -q '^-- trelk: tests  *skipped: -DTRELK_BUILD_TESTS=ON builds them' "$work/out" ||
  fail "the summary does not say that the tests are skipped: $(grep -- '-- trelk:' "$work/out")"
echo "configure test: a cross configure through an ordinary toolchain file skips the Python module and says why"
