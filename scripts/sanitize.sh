#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the program, every test and the fuzz targets' replay programs with
# AddressSanitizer and UBSan in build-asan/ (the `asan` preset), then runs the
# whole suite there; then, in build-flags/, a build with those sanitizers in
# CMAKE_CXX_FLAGS instead (the test that cannot run under them); then the
# whole suite again with ThreadSanitizer in build-tsan/ (the `tsan` preset):
# the library's tests, the end-to-end tests
# (the binary they run is built with it too, and a report ends it with a
# status the test does not expect) and the fuzz targets' replays, which decode
# on several threads. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh all
cmake --preset asan >/dev/null
cmake --build --preset asan
# Leaks are reports too; a stack trace makes a UBSan report worth reading.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --preset asan -j "$(nproc)"

# The same sanitizers given in the flags, as distributions and fuzzing
# services build: the configure sees a sanitizer build, and the program that
# replaces malloc, whose tests are listed by running it at build time, builds
# and reports itself skipped. Only it is built here: the asan run above covers
# the rest.
flags=-fsanitize=address,undefined
cmake -S . -B build-flags -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-flags --target trelk_allocation_test
ctest --test-dir build-flags -R '^DecoderAllocations[.]' --output-on-failure

cmake --preset tsan >/dev/null
cmake --build --preset tsan
export TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir build-tsan --output-on-failure -j "$(nproc)"
