#!/usr/bin/env bash
# What a user gets from an install and from the Debian package: the files
# under the prefix, a library that neither prints nor ends the process, the
# example built against the installed CMake package and against trelk.pc,
# and the .deb's program, run from the extracted package.
# Usage: install_test.sh <build folder> <source folder>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/trelk share/man/man1/trelk.1 share/doc/trelk/README.md share/doc/trelk/format.md \
         include/trelk/trelk.h include/trelk/trelk_c.h lib/cmake/trelk/trelkConfig.cmake lib/pkgconfig/trelk.pc; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
# The two public headers and nothing else: the module headers stay inside.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./trelk/trelk.h ./trelk/trelk_c.h " ] || fail "installed headers: $headers"
library=
for f in "$prefix"/lib/libtrelk.a "$prefix"/lib/libtrelk.so; do [ -e "$f" ] && library=$f; done
[ -n "$library" ] || fail "no library under $prefix/lib"

# The library reports through returned errors only.
calls=$(nm -u "$library" 2>/dev/null | awk '{ print $NF }' | grep -E '^(exit|_exit|abort|printf|puts|fprintf|__printf_chk|__fprintf_chk)(@.*)?$' || true)
[ -z "$calls" ] || fail "the library calls: $calls"

# The examples, C++ and C, through find_package(trelk) and through pkg-config.
cmake -S "$source/examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
for example in trelk_example trelk_example_c; do
  out=$work/$example.out
  "$work/example/$example" "$source/README.md" >"$out" || fail "$example: $(cat "$out")"
  for line in 'threaded: same bytes' 'portable: same bytes' 'fast: same bytes' 'cut buffer: .*'; do
    grep -qx "$line" "$out" || fail "$example output, no '$line': $(cat "$out")"
  done
done
grep -qx 'one decoder, [0-9]* buffers: same bytes' "$work/trelk_example.out" || fail "example: the reused decoder"
# The C header is C99 as such, without extensions.
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -I"$prefix/include" -c "$source/examples/roundtrip_c.c" \
  -o "$work/roundtrip_c.o" || fail "trelk_c.h does not compile as C99"
# shellcheck disable=SC2046
c++ -o "$work/example-pc" "$source/examples/roundtrip.cpp" $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs trelk)
"$work/example-pc" "$source/docs/format.md" >/dev/null || fail "example built with pkg-config"

# The package: made by cpack, looked into without installing it.
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack -G DEB"
deb=$(find "$build" -maxdepth 1 -name 'trelk_*.deb' | head -1)
[ -n "$deb" ] || fail "no .deb made"
[ "$(dpkg-deb -f "$deb" Package)" = trelk ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.00 ] || fail "package version"
dpkg-deb -x "$deb" "$work/deb"
[ -f "$work/deb/usr/share/man/man1/trelk.1" ] || fail "no man page in the package"
[ -f "$work/deb/usr/share/doc/trelk/README.md" ] || fail "no README in the package"
trelk=$work/deb/usr/bin/trelk
set +e
"$trelk" ok '?' >/dev/null; usage=$?
"$trelk" ok e "$source/README.md" "$work/r.sq" >/dev/null; encoded=$?
"$trelk" ok d "$work/r.sq" "$work/r.out" >/dev/null; decoded=$?
set -e
[ $usage -eq 51 ] || fail "packaged trelk ok ? ended with $usage"
[ $encoded -eq 54 ] && [ $decoded -eq 54 ] || fail "packaged round trip ended with $encoded, $decoded"
cmp -s "$source/README.md" "$work/r.out" || fail "packaged round trip changed the bytes"
echo "install test: prefix, library calls, example (CMake and pkg-config), package: all as expected"
