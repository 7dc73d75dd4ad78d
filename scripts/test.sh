#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test, stage by stage:
#   deps       the Debian packages the stages need (scripts/deps.sh all)
#   dev        the suite in the dev build: the release build, every warning
#              an error (build-dev/)
#   fallbacks  the suite with the portable fallbacks of the Linux-only calls
#              (build-fallbacks/)
#   s390x, aarch64
#              the suite and the squish files compared byte for byte under
#              qemu-user (scripts/cross.sh; TRELK_CROSS_TARGETS names other
#              targets, i686, or none)
#   asan       the suite, with the fuzz targets' replays, under ASan + UBSan
#   flags      those sanitizers given in CMAKE_CXX_FLAGS
#   tsan       the suite under ThreadSanitizer (these three: scripts/sanitize.sh)
#   fuzz       each fuzz target for FUZZ_SECONDS (default 60), all at once
#              (scripts/fuzz.sh)
# Each stage prints one line: what it ran and how long it took; its whole
# output goes to build-logs/<stage>.log. A failing stage shows the end of its
# log and stops the run with a non-zero status. The run has a TMPDIR of its
# own, and a stage that leaves anything in it fails. The last line sums up
# what ran.
set -euo pipefail
cd "$(dirname "$0")/.."
# The real files the round trips, differential tests and benchmarks run on.
if [ ! -d ../shared/corpus ]; then
  echo "scripts/test.sh: no corpus in ../shared/corpus; on a checkout of its own use" >&2
  echo "  cmake -S . -B b && cmake --build b && ctest --test-dir b   (or -DTRELK_CORPUS_DIR=<folder>)" >&2
  exit 1
fi
export TRELK_REQUIRE_CORPUS=1
logs=$PWD/build-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelk-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

started=$(date +%s)
passed=0
line=
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# What a stage's log says it ran, in a few words, into $line; the tests and
# fuzz targets that passed are added to $passed.
tests_line() { # log
  local total skipped
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$1" | awk '{ s += $1 } END { print s + 0 }')
  skipped=$(grep -c '^ *[0-9]* - .* (Skipped)$' "$1" || true)
  passed=$((passed + total))
  line="$total tests passed"
  [ "$skipped" = 0 ] || line+=" ($skipped skipped)"
}
summary() { # stage log
  case $1 in
    deps)
      if grep -q 'installing them' "$2"; then line="installed $(grep -m1 'missing for' "$2" | sed 's/^[^:]*: [^:]*: //')"
      else line="nothing missing"; fi ;;
    fuzz)
      local n
      n=$(grep -c '^fuzz .*no report$' "$2" || true)
      passed=$((passed + n))
      line="$n targets for ${FUZZ_SECONDS:-60} s each, no report" ;;
    s390x | aarch64 | i686)
      tests_line "$2"
      line+=", $(sed -n 's/^cross [^:]*: \([0-9]*\) squish files .*/\1/p' "$2") squish files as this machine's" ;;
    flags) tests_line "$2"; line+=" with the sanitizers as flags" ;;
    *) tests_line "$2" ;;
  esac
}

# stage <name> <command...>: runs the command with its output in the log,
# then prints the stage's line.
stage() {
  local name=$1 log=$logs/$1.log begun status=0
  shift
  begun=$(date +%s)
  "$@" >"$log" 2>&1 || status=$?
  local took=$(($(date +%s) - begun))
  if [ $status != 0 ]; then
    tail -n 40 "$log" >&2
    printf '%-10s FAILED with status %d after %s (whole log: %s)\n' "$name" "$status" "$(clock $took)" "$log" >&2
    exit 1
  fi
  # A test or script that leaves anything in TMPDIR fails the stage.
  local left
  left=$(cd "$TMPDIR" && find . -mindepth 1 -maxdepth 1 -printf '%P ')
  if [ -n "$left" ]; then
    printf '%-10s FAILED: left behind in TMPDIR: %s\n' "$name" "$left" >&2
    exit 1
  fi
  summary "$name" "$log"
  printf '%-10s %-60s %6s\n' "$name" "$line" "$(clock $took)"
}

dev() {
  cmake --preset dev
  cmake --build --preset dev
  ctest --preset dev -j "$(nproc)"
}
fallbacks() {
  cmake --preset fallbacks
  cmake --build --preset fallbacks
  ctest --preset fallbacks -j "$(nproc)"
}

stage deps scripts/deps.sh all
stage dev dev
stage fallbacks fallbacks
for target in ${TRELK_CROSS_TARGETS-s390x aarch64}; do
  stage "$target" scripts/cross.sh "$target"
done
stage asan scripts/sanitize.sh asan
stage flags scripts/sanitize.sh flags
stage tsan scripts/sanitize.sh tsan
stage fuzz scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
echo "trelk: $passed passed, 0 failed, in $(clock $(($(date +%s) - started)))"
