#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The suite under the sanitizers; any sanitizer report fails the run.
#   scripts/sanitize.sh [asan] [flags] [tsan]    (all three by default)
# asan:  the program, every test and the fuzz targets' replay programs built
#        with AddressSanitizer and UBSan in build-asan/ (the `asan` preset),
#        and the whole suite run there;
# flags: in build-flags/, a build with those sanitizers in CMAKE_CXX_FLAGS
#        instead, as distributions and fuzzing services build: the configure
#        sees a sanitizer build, and the program that replaces malloc, whose
#        tests are listed by running it at build time, builds and reports
#        itself skipped. Only it is built: the asan run covers the rest;
# tsan:  the whole suite again with ThreadSanitizer in build-tsan/ (the `tsan`
#        preset): the library's tests, the end-to-end tests (the binary they
#        run is built with it too, and a report ends it with a status the
#        test does not expect) and the fuzz targets' replays, which decode on
#        several threads.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(asan flags tsan)
for run in "${runs[@]}"; do
  case $run in
    asan | flags | tsan) ;;
    *) echo "usage: scripts/sanitize.sh [asan] [flags] [tsan]" >&2; exit 2 ;;
  esac
done
scripts/deps.sh all
# Leaks are reports too; a stack trace makes a UBSan report worth reading.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

for run in "${runs[@]}"; do
  case $run in
    asan)
      cmake --preset asan >/dev/null
      cmake --build --preset asan
      ctest --preset asan -j "$(nproc)" ;;
    flags)
      flags=-fsanitize=address,undefined
      cmake -S . -B build-flags -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
      cmake --build build-flags --target trelk_allocation_test
      ctest --test-dir build-flags -R '^DecoderAllocations[.]' --output-on-failure ;;
    tsan)
      cmake --preset tsan >/dev/null
      cmake --build --preset tsan
      ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" ;;
  esac
done
