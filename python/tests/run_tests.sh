#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Python module's tests with pytest: python/tests against the
# package built in <build>/python, in a scratch folder of their own, writing
# nothing into the source tree. Exits 77 (skipped), naming what is missing,
# when the Python has no pytest.
# Usage: run_tests.sh <python> <build>/python <source dir> [pytest arguments]
set -euo pipefail
python=$1 package=$(cd "$2" && pwd) source=$(cd "$3" && pwd)
shift 3
if ! "$python" -c 'import pytest' 2>/dev/null; then
  echo "skipped: $python has no pytest (Debian: python3-pytest)"
  exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelk-python-tests.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$scratch"
# What the tests, the module's spool and dask's workers put in TMPDIR goes
# with the scratch folder.
mkdir "$scratch/tmpdir"
export TMPDIR="$scratch/tmpdir"
export PYTHONPATH="$package" PYTHONDONTWRITEBYTECODE=1 TRELK_SOURCE_DIR="$source"
export HYPOTHESIS_STORAGE_DIRECTORY="$scratch/hypothesis"
# Run, not exec: the trap removes the scratch folder when pytest is done.
status=0
"$python" -m pytest -p no:cacheprovider -q --rootdir="$scratch" --basetemp="$scratch/tmp" "$source/python/tests" "$@" ||
  status=$?
exit "$status"
