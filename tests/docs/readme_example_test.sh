#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's example session, run as it stands: each "$ " line of the
# indented block after the line that starts with "Example" goes to bash in a
# scratch folder that holds build/trelk (a copy of the built program) and
# nothing else, as a user's repository root holds nothing the session needs.
# What each line prints must be the lines under it; `build/trelk` lines must
# end with 54, the others with 0; and the session must leave nothing behind.
# Each line runs under a time and file-size limit.
# Usage: readme_example_test.sh <trelk binary> <source folder>
set -euo pipefail
binary=$1
readme=$(cd "$2" && pwd)/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "README example: $*" >&2; exit 1; }

mapfile -t lines <"$readme"
commands=()   # the session's commands
expected=()   # what each prints, as lines joined by newlines
in_block=0
for line in "${lines[@]}"; do
  if [ $in_block = 0 ]; then
    [[ "$line" == Example* ]] && in_block=1
    continue
  fi
  if [ -n "$line" ] && [[ "$line" != "    "* ]]; then break; fi
  [ -z "$line" ] && [ ${#commands[@]} = 0 ] && continue
  text=${line#    }
  if [[ "$text" == '$ '* ]]; then
    commands+=("${text#\$ }")
    expected+=("")
  elif [ ${#commands[@]} -gt 0 ]; then
    last=$((${#commands[@]} - 1))
    expected[last]+="$text"$'\n'
  fi
done
[ ${#commands[@]} -ge 4 ] || fail "no session found after a line starting with 'Example' in $readme"
# The empty line that ends the block is not printed.
last=$((${#commands[@]} - 1))
case ${expected[last]} in
  $'\n' | *$'\n\n') expected[last]=${expected[last]%$'\n'} ;;
esac

root=$work/root
mkdir -p "$root/build"
cp "$binary" "$root/build/trelk"
for i in "${!commands[@]}"; do
  command=${commands[i]}
  want=0
  [[ "$command" == "build/trelk "* ]] && want=54
  set +e
  (cd "$root" && ulimit -f 65536 && timeout 60 bash -c "$command") >"$work/out" 2>"$work/err"
  status=$?
  set -e
  printf '%s' "${expected[i]}" >"$work/want"
  [ $status -eq $want ] || fail "\$ $command: ended with $status, not $want: $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "\$ $command: wrote to standard error: $(cat "$work/err")"
  cmp -s "$work/want" "$work/out" ||
    fail "\$ $command: printed other lines than the README shows:"$'\n'"$(diff "$work/want" "$work/out" || true)"
done
left=$(cd "$root" && find . -mindepth 1 -not -path './build' -not -path './build/trelk')
[ -z "$left" ] || fail "the session leaves behind: $left"
echo "README example: ${#commands[@]} commands, each printed what the README shows"
