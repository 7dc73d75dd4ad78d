#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang, ASan and UBSan in build-fuzz/ (the
# `fuzz` preset) and runs every target for a bounded time, all at once.
# Fails when any target reports (crash, sanitizer report, leak, timeout, out
# of memory). Inputs a run finds are kept in build-fuzz/fuzz-runs/<target>/
# corpus, so a later run goes on from them; a reported input is written to
# build-fuzz/fuzz-runs/<target>/artifacts/.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(header decode roundtrip agree parallel stream)

scripts/deps.sh all
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

runs=build-fuzz/fuzz-runs
declare -A pids
# An interrupted run leaves no fuzzer behind.
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
for t in "${targets[@]}"; do
  mkdir -p "$runs/$t/corpus" "$runs/$t/artifacts"
  inputs=("$runs/$t/corpus" "build-fuzz/fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  build-fuzz/fuzz/trelk_fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$runs/$t/artifacts/" "${inputs[@]}" >"$runs/$t/log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$t/log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$runs/$t/log")
    echo "fuzz $t: ${seconds} s, $execs executions, $rate per second, no report"
  else
    failed=1
    echo "fuzz $t: REPORTED (log: $runs/$t/log, inputs: $runs/$t/artifacts/)"
    grep -E -A40 "==ERROR|runtime error|trelk fuzz check failed|SUMMARY|deadly signal|fuzz target exited" "$runs/$t/log" | head -80 || tail -40 "$runs/$t/log"
  fi
done
trap - EXIT # every fuzzer has ended and been waited for
exit $failed
