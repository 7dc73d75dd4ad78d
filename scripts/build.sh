#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing (scripts/deps.sh) and builds trelk, its tests and
# benchmarks into build/. Of the configure's output it shows the summary:
# what is built, and what is skipped and why.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
configure=$(cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELK_BUILD_TESTS=ON -DTRELK_BUILD_BENCHMARKS=ON) || {
  printf '%s\n' "$configure"
  exit 1
}
printf '%s\n' "$configure" | sed -n 's/^-- trelk: /trelk: /p'
cmake --build build
