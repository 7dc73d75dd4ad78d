#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `pip install --no-build-isolation .` as the README gives it, from a copy of
# the repository in a scratch folder, into a virtual environment that sees
# Debian's packages, with no package index: the module installs from
# Debian's packages alone, imports and round-trips.
# Usage: pip_install_test.sh <python> <source dir>
set -euo pipefail
python=$1 source=$2
if ! "$python" -c 'import setuptools, wheel' 2>/dev/null; then
  echo "skipped: $python has no setuptools or wheel (Debian: python3-setuptools python3-wheel)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/src"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source" && git ls-files -co --exclude-standard -z | tar c --null -T -) | tar x -C "$scratch/src"
else
  tar c -C "$source" --exclude='./build*' --exclude='*.egg-info' . | tar x -C "$scratch/src"
fi
"$python" -m venv --system-site-packages "$scratch/venv"
(cd "$scratch/src" && "$scratch/venv/bin/pip" install -q --no-index --no-build-isolation .)
cd "$scratch"
"$scratch/venv/bin/python" - <<'PY'
import sys, trelk
assert trelk.__file__.startswith(sys.prefix), trelk.__file__
data = bytes(range(256)) * 1000
assert trelk.decode(trelk.encode(data)) == data
import os
folder = os.path.dirname(trelk.__file__)
assert os.path.exists(os.path.join(folder, "py.typed")) and os.path.exists(os.path.join(folder, "__init__.pyi"))
print("installed", trelk.__version__, "in", sys.prefix)
PY
