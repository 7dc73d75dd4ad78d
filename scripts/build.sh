#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing (scripts/deps.sh) and builds trelk, its tests and
# benchmarks into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELK_BUILD_TESTS=ON -DTRELK_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build
