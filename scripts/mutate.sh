#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Plants faults and tells which ones the suite catches.
#
#   scripts/mutate.sh [-R REGEX] [-k] [DIFF...]
#
# Each DIFF (by default every scripts/mutations/*.diff, in name order) is one
# planted fault. The tree as it stands (tracked and untracked files, nothing
# git ignores, so no build folder) is copied once into a folder of its own
# ($MUTATE_DIR, else a new one in /var/tmp), built there and run unmutated
# first: a suite that fails without a fault tells nothing. Then each diff is
# applied to the copy (`git apply`), the copy is rebuilt (only what the diff
# touches recompiles), the suite (or the tests ctest's -R REGEX names) runs,
# and the diff is taken out again. Builds and runs happen in a private mount
# namespace (`unshare -m`, so root or a user namespace) in which the whole
# file system is read-only but the copy, with a fresh /tmp and /dev/shm: a
# fault that writes where it must not reaches nothing outside. A diff ends
# caught (tests failed: they are named), missed (the suite passed: a test is
# wanting, or the fault changes nothing this machine can see, such as a
# vector build it does not run), broken (the copy does not build) or stale (it
# no longer applies: write it again against the tree). The copy is removed
# at the end unless -k is given. Exit status 0 when every diff was caught.
# Not part of the test command; run it on the cores you may use, as in
# `taskset -c 0-11 scripts/mutate.sh -R 'Refusing|Stream'`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

regex=""
keep=0
while getopts "R:kh" option; do
  case "$option" in
    R) regex="$OPTARG" ;;
    k) keep=1 ;;
    *) sed -n '3,24p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
diffs=()
for d in "$@"; do diffs+=("$(cd "$(dirname "$d")" && pwd)/$(basename "$d")"); done
if [ ${#diffs[@]} -eq 0 ]; then diffs=("$root"/scripts/mutations/*.diff); fi

work="${MUTATE_DIR:-$(mktemp -d /var/tmp/trelk-mutate.XXXXXX)}"
mkdir -p "$work/trelk"
copy="$work/trelk"
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi
(cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$copy"
# The corpus lies beside the tree, and the suite finds it there.
if [ -d "$root/../shared" ]; then ln -sfn "$(cd "$root/../shared" && pwd)" "$work/shared"; fi
logs="$work/logs"
mkdir -p "$logs"

# Runs its words in the copy, inside the private mount namespace (the inner
# shell expands its own variables).
confined() {
  # shellcheck disable=SC2016
  unshare -m --propagation private sh -c '
    work="$1"; shift
    mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /dev/shm &&
      mount --bind "$work" "$work" && mount -o remount,bind,ro / || exit 125
    cd "$work/trelk" && HOME=/tmp TMPDIR=/tmp exec "$@"' confined "$work" "$@"
}

jobs="$(nproc)"
suite() { confined ctest --preset dev -j "$jobs" --output-on-failure ${regex:+-R "$regex"}; }
failed() { sed -n '/The following tests FAILED/,$p' "$1" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p' | paste -sd' '; }

echo "copy: $copy"
if ! { confined cmake --preset dev && confined cmake --build --preset dev; } > "$logs/base.build" 2>&1; then
  echo "the unmutated copy does not build: $logs/base.build" >&2
  keep=1; trap - EXIT; exit 1
fi
if ! suite > "$logs/base.test" 2>&1; then
  echo "the suite fails without a fault ($(failed "$logs/base.test")): $logs/base.test" >&2
  keep=1; trap - EXIT; exit 1
fi

all_caught=1
printf '%-48s %-8s %s\n' "fault" "result" "tests that failed"
for diff in "${diffs[@]}"; do
  name="$(basename "$diff" .diff)"
  result="" tests=""
  if ! (cd "$copy" && git apply --check "$diff" 2>/dev/null); then
    result=stale
  else
    (cd "$copy" && git apply "$diff")
    if ! confined cmake --build --preset dev > "$logs/$name.build" 2>&1; then
      result=broken
    elif suite > "$logs/$name.test" 2>&1; then
      result=missed
    else
      result=caught
      tests="$(failed "$logs/$name.test")"
    fi
    (cd "$copy" && git apply -R "$diff")
  fi
  [ "$result" = caught ] || all_caught=0
  printf '%-48s %-8s %s\n' "$name" "$result" "$tests"
done
if [ "$keep" = 1 ]; then echo "kept: $work (logs in $logs)"; fi
[ "$all_caught" = 1 ]
