#!/usr/bin/env bash
# Builds everything and runs every test: the suite in the release build, the
# same suite (with the fuzz targets' replays) under ASan + UBSan, and each
# fuzz target for a bounded time (FUZZ_SECONDS, default 60). Ends with one
# line that sums up what ran; any failure stops it earlier with a non-zero
# status.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" | tee -a "$log"
scripts/sanitize.sh | tee -a "$log"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}" | tee -a "$log"
suites=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | awk '{ s += $1 } END { print s + 0 }')
fuzzed=$(grep -c '^fuzz .*no report$' "$log")
echo "trelk: $((suites + fuzzed)) passed, 0 failed"
