#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A shared libtrelk exports what its two headers declare, and nothing else:
# the names `nm -D --defined-only` gives, demangled and without their
# parameters, against the functions trelk_c.h declares and the trelk::
# functions and class members trelk.h declares. Prints both counts; fails naming
# every export no header declares and every declaration not exported.
# Usage: exports.sh <libtrelk.so> <folder holding trelk/trelk.h>
set -euo pipefail
library=$1
include=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The C face: every function the header declares.
grep -oE '^(TRELK_API )?[a-z_ *]*[ *]trelk_[a-z0-9_]+\(' "$include/trelk/trelk_c.h" |
  grep -oE 'trelk_[a-z0-9_]+\($' | tr -d '(' >"$work/declared"
# The C++ face: trelk::Name for every function at namespace scope and
# trelk::Class::Name for every member function of a class, as declared (the
# functions a declaration line names, comments and inline bodies aside;
# deleted members and the members of plain structs are no exports).
awk '
  { sub(/\/\/.*/, "") }
  /^class [A-Za-z_]+ *\{/ { split($2, words, /[ {]/); scope = words[1]; next }
  /^struct [A-Za-z_\[\] ]*\{/ { scope = "-"; next }
  /^\};/ { scope = ""; next }
  /^#/ || /= delete/ || /\)( const)? *(noexcept *)?\{/ || /\(\*/ || scope == "-" { next }
  /^(  )?[A-Za-z~]/ {
    line = $0
    sub(/^ *(TRELK_API +)?/, "", line)
    if (match(line, /(~?[A-Za-z_][A-Za-z0-9_]*|operator=)\(/)) {
      name = substr(line, RSTART, RLENGTH - 1)
      print (scope == "" ? "trelk::" name : "trelk::" scope "::" name)
    }
  }' "$include/trelk/trelk.h" >>"$work/declared"
sort -u -o "$work/declared" "$work/declared"

nm -D --defined-only -C "$library" | cut -d' ' -f3- | sed -e 's/\[abi:[a-z0-9]*\]//g' -e 's/(.*//' |
  sort -u >"$work/exported"
undeclared=$(comm -23 "$work/exported" "$work/declared")
missing=$(comm -13 "$work/exported" "$work/declared")
echo "exports: $(wc -l <"$work/exported") names exported, $(wc -l <"$work/declared") declared," \
  "$(printf '%s' "$undeclared" | grep -c . || true) exported but not declared"
status=0
if [ -n "$undeclared" ]; then
  echo "exported, but no public header declares them:" >&2
  printf '%s\n' "$undeclared" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$missing" ]; then
  echo "declared, but not exported:" >&2
  printf '%s\n' "$missing" | sed 's/^/  /' >&2
  status=1
fi
exit $status
