#!/usr/bin/env bash
# Builds everything and runs every test: the suite in the release build, the
# same suite (with the fuzz targets' replays) under ASan + UBSan, and each
# fuzz target for a bounded time (FUZZ_SECONDS, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/sanitize.sh
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
