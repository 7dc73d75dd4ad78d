#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/deps.sh against stand-ins on PATH for dpkg-query, id, sudo, env,
# apt-get and the tools it looks for: what it names, what it runs, how it
# ends. Nothing real is installed: PATH holds the stand-ins alone.
# Usage: deps_test.sh <source folder>
set -euo pipefail
deps=$(cd "$1" && pwd)/scripts/deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deps test: $*" >&2; exit 1; }
bash=$(command -v bash)

# One case: a fresh PATH folder holding the given commands as empty programs,
# a dpkg database holding the given packages, and a user id.
#   setup <uid> <sudo: yes|no> "<commands>" "<packages>"
setup() {
  rm -rf "$work/bin" "$work/log"
  mkdir "$work/bin"
  : >"$work/log"
  printf '%s\n' $4 >"$work/installed"
  for c in $3; do printf '#!%s\n' "$bash" >"$work/bin/$c"; done
  cat >"$work/bin/id" <<EOF
#!$bash
echo $1
EOF
  cat >"$work/bin/dpkg-query" <<EOF
#!$bash
# dpkg-query -W -f=\${Status} <package>
while read -r p; do [ "\$p" = "\${@: -1}" ] && { echo "install ok installed"; exit 0; }; done <"$work/installed"
exit 1
EOF
  # apt-get records its words; an install adds the packages (and ninja's command).
  cat >"$work/bin/apt-get" <<EOF
#!$bash
echo "apt-get \$*" >>"$work/log"
echo "apt progress: \$1"
[ "\$1" = install ] || exit 0
[ -e "$work/apt-fails" ] && { echo "apt error: no such package" >&2; exit 100; }
for p in "\$@"; do
  echo "\$p" >>"$work/installed"
  [ "\$p" = ninja-build ] && printf '#!%s\n' "$bash" >"$work/bin/ninja"
done
exit 0
EOF
  cat >"$work/bin/env" <<EOF
#!$bash
echo "env \$1" >>"$work/log"
shift
exec "\$@"
EOF
  if [ "$2" = yes ]; then
    cat >"$work/bin/sudo" <<EOF
#!$bash
echo "sudo \$1" >>"$work/log"
exec "\$@"
EOF
  fi
  chmod +x "$work/bin"/*
  rm -f "$work/apt-fails"
}

# run <part> [VAR=value...]: deps.sh's output in $out, its status in $status.
run() {
  local part=$1
  shift
  set +e
  out=$(env -i PATH="$work/bin" "$@" "$bash" "$deps" "$part" 2>&1)
  status=$?
  set -e
  log=$(cat "$work/log")
}
expect() { # <what> <test...>
  local what=$1
  shift
  "$@" || fail "$what: status $status, output: $out; commands run: $log"
}
has() { [[ "$out" == *"$1"* ]]; }
not_has() { [[ "$out" != *"$1"* ]]; }

tools="c++ cmake make"
libs="libgtest-dev libbenchmark-dev zlib1g-dev libdeflate-dev"
all_tools="$tools ninja clang++ dpkg-deb file pkg-config gnuplot lintian"
python_libs="pybind11-dev python3-pybind11 python3-dev python3-venv python3-setuptools python3-wheel"
python_libs+=" python3-pytest python3-hypothesis python3-numpy python3-distributed"
python_libs+=" python3-fsspec python3-zstandard"
all_libs="$libs libclang-rt-14-dev $python_libs"

# Everything there: silent, nothing run.
setup 1000 yes "$all_tools" "$all_libs"
run all
expect "all present" test $status -eq 0 -a -z "$out" -a -z "$log"

# The program alone needs a compiler, CMake and a build tool, whatever else
# is missing; clang++ stands for the compiler as well as g++, Ninja for make.
setup 1000 no "clang++ cmake ninja" ""
run program
expect "program with clang++, cmake and ninja" test $status -eq 0 -a -z "$out" -a -z "$log"
setup 1000 no "cmake make" ""
run program
expect "program without a compiler" test $status -eq 1
expect "program without a compiler names g++" has "missing for 'program': g++"

# TRELK_NO_INSTALL=1, even as root: names what is missing and the command,
# installs nothing, goes on.
setup 0 no "$tools" "libgtest-dev zlib1g-dev"
run build TRELK_NO_INSTALL=1
expect "no install: status" test $status -eq 0
expect "no install: names" has "missing for 'build': ninja-build libbenchmark-dev libdeflate-dev"
expect "no install: command" has "they install with: apt-get install --no-install-recommends ninja-build libbenchmark-dev libdeflate-dev"
expect "no install: says so" has "TRELK_NO_INSTALL=1: installing nothing"
expect "no install: runs nothing" test -z "$log"

# Not root and no sudo: the command with sudo, nothing run, status 1.
setup 1000 no "$tools ninja" "$libs"
run all
expect "no sudo: status" test $status -eq 1
expect "no sudo: command" has "they install with: sudo apt-get install --no-install-recommends clang libclang-rt-14-dev dpkg-dev file pkg-config gnuplot-nox lintian $python_libs"
expect "no sudo: says why" has "not root and no sudo"
expect "no sudo: runs nothing" test -z "$log"

# Through sudo, and as root without it: apt-get installs exactly what is missing.
setup 1000 yes "$tools" "$libs"
run build
expect "sudo: status" test $status -eq 0
expect "sudo: says so" has "installing them through sudo"
expect "sudo: runs apt-get through sudo" test "$log" = "sudo apt-get
apt-get update -qq
sudo env
env DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends ninja-build"
expect "sudo: apt's progress not shown" not_has "apt progress"
setup 0 no "$tools" "zlib1g-dev"
run build
expect "root: status" test $status -eq 0
expect "root: runs apt-get itself" test "$log" = "apt-get update -qq
env DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends ninja-build libgtest-dev libbenchmark-dev libdeflate-dev"

# A failed install fails the script.
setup 0 no "$tools ninja" ""
touch "$work/apt-fails"
run build
expect "failed install: status" test $status -ne 0
expect "failed install: apt's words shown" has "apt error: no such package"

# A wrong part is refused before anything is looked at.
setup 0 no "" ""
run everything
expect "unknown part" test $status -eq 2 -a -z "$log"
echo "deps test: present, program only, no install, no sudo, sudo, root, failed install, unknown part: all as expected"
