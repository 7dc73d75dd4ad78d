#!/usr/bin/env bash
# Builds the program, every test and the fuzz targets' replay programs with
# AddressSanitizer and UBSan in build-asan/ (the `asan` preset), then runs the
# whole suite there; then the library's threaded test with ThreadSanitizer in
# build-tsan/ (the `tsan` preset). Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan
# Leaks are reports too; a stack trace makes a UBSan report worth reading.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --preset asan -j "$(nproc)"

cmake --preset tsan >/dev/null
cmake --build --preset tsan
export TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir build-tsan --output-on-failure -R '^(SquishBuffer|Workers|ParallelEncode|CountByteFrequencies)\.'
