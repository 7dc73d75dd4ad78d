#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test: the suite in the `dev` build (the
# release build with every warning an error, in build-dev/), the suite with
# the portable fallbacks of the Linux-only calls (build-fallbacks/), the
# suite and a byte-for-byte comparison of the squish files on s390x and
# aarch64 under qemu-user (scripts/cross.sh), the same suite
# (with the fuzz targets' replays) under ASan + UBSan, and each
# fuzz target for a bounded time (FUZZ_SECONDS, default 60). Ends with one
# line that sums up what ran; any failure stops it earlier with a non-zero
# status.
set -euo pipefail
cd "$(dirname "$0")/.."
# The real files the round trips, differential tests and benchmarks run on.
if [ ! -d ../shared/corpus ]; then
  echo "scripts/test.sh: no corpus in ../shared/corpus; on a checkout of its own use" >&2
  echo "  cmake -S . -B b && cmake --build b && ctest --test-dir b   (or -DTRELK_CORPUS_DIR=<folder>)" >&2
  exit 1
fi
export TRELK_REQUIRE_CORPUS=1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
scripts/deps.sh all
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev -j "$(nproc)" | tee -a "$log"
# The portable fallbacks of the Linux-only calls, as macOS and the BSDs build
# them (preset `fallbacks`, in build-fallbacks/).
cmake --preset fallbacks >/dev/null
cmake --build --preset fallbacks
ctest --preset fallbacks -j "$(nproc)" | tee -a "$log"
# Other machines under qemu-user (scripts/cross.sh): a big-endian one and
# ARM; TRELK_CROSS_TARGETS names others (i686) or none.
for target in ${TRELK_CROSS_TARGETS-s390x aarch64}; do
  scripts/cross.sh "$target" | tee -a "$log"
done
scripts/sanitize.sh | tee -a "$log"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}" | tee -a "$log"
suites=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | awk '{ s += $1 } END { print s + 0 }')
fuzzed=$(grep -c '^fuzz .*no report$' "$log")
echo "trelk: $((suites + fuzzed)) passed, 0 failed"
