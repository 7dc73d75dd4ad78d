#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a user gets from an install and from the Debian packages: the files
# under the prefix, a library that neither prints nor ends the process, the
# examples built against the installed CMake package and against trelk.pc,
# the C one linked from C (gcc and clang through pkg-config, and a project in
# C alone through CMake); one version everywhere; then the two .deb files,
# extracted (not installed): their fields and files, the program stripped,
# without a search path and run, the man page and changelog gzipped, the
# examples built against libtrelk-dev, and lintian's verdict when it is there.
# Usage: install_test.sh <build folder> <source folder> <version>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
upstream=$3 # the project's version, set once in CMakeLists.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# Every relative link of the installed README finds its file beside it.
readme_links_resolve() {
  local doc=$1 what=$2 link
  [ -f "$doc/README.md" ] || fail "$what: no README.md in $doc"
  while read -r link; do
    link=${link%%#*}
    [ -z "$link" ] || [ -e "$doc/$link" ] || fail "$what: the README links to $link, which is not installed beside it"
  done < <(grep -o '\[[^]]\+\]([^) ]*)' "$doc/README.md" | sed 's/^.*](//; s/)$//' | grep -v -e '^[a-z]*://' -e '^#')
}
for f in bin/trelk share/man/man1/trelk.1.gz share/doc/trelk/docs/format.md \
         include/trelk/trelk.h include/trelk/trelk_c.h lib/cmake/trelk/trelkConfig.cmake lib/pkgconfig/trelk.pc; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
readme_links_resolve "$prefix/share/doc/trelk" install
# The two public headers (and what they share), nothing else: the
# module headers stay inside.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./trelk/trelk.h ./trelk/trelk_c.h ./trelk/trelk_common.h " ] || fail "installed headers: $headers"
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
# The stream example: a squish file through a pipe, decoded as it arrives;
# a cut one fails with the damaged chunk's offset.
encoded=0
"$prefix/bin/trelk" ok e "$source/README.md" "$work/readme.sq" >/dev/null || encoded=$?
[ $encoded -eq 54 ] || fail "installed trelk ok e ended with $encoded"
cat "$work/readme.sq" | "$work/example/trelk_stream_c" >"$work/readme.out" || fail "trelk_stream_c failed"
cmp -s "$source/README.md" "$work/readme.out" || fail "trelk_stream_c: other bytes than the source"
head -c -1 "$work/readme.sq" | "$work/example/trelk_stream_c" >/dev/null 2>"$work/stream.err" && fail "trelk_stream_c: a cut stream decoded"
grep -q 'chunk at offset [0-9]*' "$work/stream.err" || fail "trelk_stream_c on a cut stream: $(cat "$work/stream.err")"
# The C header is C99 as such, without extensions.
for example in roundtrip_c stream_c; do
  cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -I"$prefix/include" -c "$source/examples/$example.c" \
    -o "$work/$example.o" || fail "$example.c with trelk_c.h does not compile as C99"
done
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/example-pc" "$source/examples/roundtrip.cpp" $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs trelk)
"$work/example-pc" "$source/docs/format.md" >/dev/null || fail "example built with pkg-config"

# The C example linked from C against the library under `$1`: by gcc and by
# clang with trelk.pc's flags alone, each warning an error, and by a project
# that enables only C, through the CMake package. Each program runs and
# names the version.
links_from_c() { # <prefix> <what>
  local root=$1 what=$2 cc flags out
  flags=$(PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --cflags --libs trelk)
  for cc in gcc clang; do
    out=$work/c-$cc-$what
    # shellcheck disable=SC2086
    $cc -std=c99 -Wall -Werror -o "$out" "$source/examples/roundtrip_c.c" $flags >"$out.log" 2>&1 ||
      fail "$what: $cc with pkg-config's flags ($flags): $(cat "$out.log")"
    "$out" "$source/README.md" >"$out.log" || fail "$what: $cc's C example: $(cat "$out.log")"
    grep -qx "libtrelk $upstream" "$out.log" || fail "$what: $cc's C example names $(head -1 "$out.log")"
  done
  cmake -S "$source/tests/install/c_project" -B "$work/c-cmake-$what" -G Ninja -DCMAKE_PREFIX_PATH="$root" \
    -DTRELK_EXAMPLE_C="$source/examples/roundtrip_c.c" >"$work/c-cmake.log" 2>&1 &&
    cmake --build "$work/c-cmake-$what" >>"$work/c-cmake.log" 2>&1 ||
    fail "$what: a project in C alone with trelk::trelk: $(cat "$work/c-cmake.log")"
  "$work/c-cmake-$what/roundtrip_c" "$source/README.md" >/dev/null || fail "$what: the C-only project's program"
}
links_from_c "$prefix" prefix

# One version: the library's, trelk.pc's, the CMake package's, the man page's
# and the program's.
[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion trelk)" = "$upstream" ] || fail "trelk.pc's version"
grep -q "PACKAGE_VERSION \"$upstream\"" "$prefix/lib/cmake/trelk/trelkConfigVersion.cmake" || fail "the CMake package's version"
zcat "$prefix/share/man/man1/trelk.1.gz" | grep -q "^\.TH TRELK 1 \"\" \"trelk $upstream\"" || fail "the man page's version"
[ "$("$prefix/bin/trelk" --version)" = "trelk $upstream" ] || fail "trelk --version: $("$prefix/bin/trelk" --version)"
! readelf -d "$prefix/bin/trelk" | grep -q -e RUNPATH -e RPATH || fail "the installed program has a search path"

# A shared build of the same sources: its library exports what the headers
# declare and nothing else (exports.sh), and the C examples, built against
# it where it is installed, run.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake -S "$source" -B "$work/shared" -G Ninja ${compiler:+-DCMAKE_CXX_COMPILER="$compiler"} -DBUILD_SHARED_LIBS=ON \
  -DTRELK_BUILD_TESTS=OFF -DTRELK_BUILD_PYTHON=OFF >"$work/shared.log" 2>&1 &&
  cmake --build "$work/shared" --parallel 4 >>"$work/shared.log" 2>&1 &&
  cmake --install "$work/shared" --prefix "$work/shared-prefix" >>"$work/shared.log" 2>&1 ||
  fail "the shared build: $(tail -20 "$work/shared.log")"
shared=$work/shared-prefix/lib/libtrelk.so
[ -e "$shared" ] || fail "the shared build installed no lib/libtrelk.so"
"$source/tests/install/exports.sh" "$shared" "$work/shared-prefix/include" >"$work/exports.log" 2>&1 ||
  fail "the shared library's exports: $(cat "$work/exports.log")"
for example in roundtrip_c stream_c; do
  cc -std=c99 -Wall -Werror -I"$work/shared-prefix/include" -o "$work/shared-$example" "$source/examples/$example.c" \
    -L"$work/shared-prefix/lib" -ltrelk || fail "$example.c against the shared library"
done
LD_LIBRARY_PATH=$work/shared-prefix/lib "$work/shared-roundtrip_c" "$source/README.md" >"$work/shared.out" ||
  fail "roundtrip_c on the shared library: $(cat "$work/shared.out")"
grep -qx "libtrelk $upstream" "$work/shared.out" || fail "roundtrip_c on the shared library names $(head -1 "$work/shared.out")"
LD_LIBRARY_PATH=$work/shared-prefix/lib "$work/shared-stream_c" <"$work/readme.sq" >"$work/shared-stream.out" ||
  fail "stream_c on the shared library"
cmp -s "$source/README.md" "$work/shared-stream.out" || fail "stream_c on the shared library: other bytes than the source"

# The packages: made by cpack, looked into without installing them.
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || fail "cpack -G DEB: $(cat "$work/cpack.log")"
version=$upstream-1 # the program's version, then the packaging's release
for package in trelk libtrelk-dev; do
  deb=$build/${package}_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || fail "no $deb (made: $(cd "$build" && echo ./*.deb))"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$package: package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package: version $(dpkg-deb -f "$deb" Version)"
  [ "$(dpkg-deb -f "$deb" Priority)" = optional ] || fail "$package: priority"
  [ -n "$(dpkg-deb -f "$deb" Description | sed -n 2p)" ] || fail "$package: no long description"
  root=$work/deb-$package
  dpkg-deb -x "$deb" "$root"
  doc=$root/usr/share/doc/$package
  [ -s "$doc/copyright" ] || fail "$package: no copyright file"
  gzip -t "$doc/changelog.Debian.gz" || fail "$package: no gzipped changelog"
  zcat "$doc/changelog.Debian.gz" | head -1 | grep -q "^trelk ($version) " || fail "$package: changelog's first entry is not $version"
done
[ "$(dpkg-deb -f "$build/trelk_${version}_"*.deb Section)" = utils ] || fail "trelk: section"
[ "$(dpkg-deb -f "$build/libtrelk-dev_${version}_"*.deb Section)" = libdevel ] || fail "libtrelk-dev: section"
dev_depends=$(dpkg-deb -f "$build/libtrelk-dev_${version}_"*.deb Depends)
[[ "$dev_depends" == *libstdc++* ]] || fail "libtrelk-dev: Depends '$dev_depends' lacks the C++ runtime"

# trelk: the program stripped, the man page gzipped without a time stamp.
program=$work/deb-trelk/usr
readme_links_resolve "$program/share/doc/trelk" "trelk package"
man=$program/share/man/man1/trelk.1.gz
[ ! -e "$program/share/man/man1/trelk.1" ] || fail "trelk: an uncompressed man page"
zcat "$man" | cmp -s - "$source/docs/trelk.1" || fail "trelk: the man page is not docs/trelk.1, gzipped"
[ "$(od -An -tx1 -j4 -N4 "$man" | tr -d ' \n')" = 00000000 ] || fail "trelk: the man page's gzip header has a time stamp"
trelk=$program/bin/trelk
! readelf -S "$trelk" | grep -q -e '\.symtab' -e '\.debug' || fail "trelk: the program is not stripped"
! readelf -d "$trelk" | grep -q -e RUNPATH -e RPATH || fail "trelk: the program has a search path"
grep -q 'License: MIT' "$work/deb-trelk/usr/share/doc/trelk/copyright" || fail "trelk: copyright names no MIT licence"
cmp -s "$work/deb-trelk/usr/share/doc/trelk/copyright" "$work/deb-libtrelk-dev/usr/share/doc/libtrelk-dev/copyright" ||
  fail "the packages' copyright files differ"
[ -z "$(find "$work/deb-trelk" -name '*.a' -o -name '*.h')" ] || fail "trelk: holds library files"
set +e
"$trelk" ok '?' >/dev/null; usage=$?
"$trelk" ok e "$source/README.md" "$work/r.sq" >/dev/null; encoded=$?
"$trelk" ok d "$work/r.sq" "$work/r.out" >/dev/null; decoded=$?
set -e
[ $usage -eq 51 ] || fail "packaged trelk ok ? ended with $usage"
[ $encoded -eq 54 ] && [ $decoded -eq 54 ] || fail "packaged round trip ended with $encoded, $decoded"
cmp -s "$source/README.md" "$work/r.out" || fail "packaged round trip changed the bytes"

# libtrelk-dev: the headers, the library, and both ways of building against
# it, from where it was extracted.
dev=$work/deb-libtrelk-dev/usr
for f in include/trelk/trelk.h lib/libtrelk.a lib/cmake/trelk/trelkConfig.cmake lib/pkgconfig/trelk.pc; do
  [ -f "$dev/$f" ] || fail "libtrelk-dev: no $f"
done
# Every public header, and no other (the modules' headers stay inside).
[ "$(cd "$source/include/trelk" && ls)" = "$(cd "$dev/include/trelk" && ls)" ] ||
  fail "libtrelk-dev: headers $(cd "$dev/include/trelk" && echo *), not those of include/trelk"
[ -z "$(find "$work/deb-libtrelk-dev" -path '*/bin/*')" ] || fail "libtrelk-dev: holds the program"
cmake -S "$source/examples" -B "$work/example-deb" -G Ninja -DCMAKE_PREFIX_PATH="$dev" >/dev/null
cmake --build "$work/example-deb" >/dev/null
"$work/example-deb/trelk_example" "$source/docs/format.md" >/dev/null || fail "example built against libtrelk-dev"
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/example-deb-pc" "$source/examples/roundtrip.cpp" $(PKG_CONFIG_PATH="$dev/lib/pkgconfig" pkg-config --cflags --libs trelk)
"$work/example-deb-pc" "$source/docs/format.md" >/dev/null || fail "example built with libtrelk-dev's trelk.pc"
links_from_c "$dev" libtrelk-dev

# lintian, where it is installed: no error or warning but the maintainer's
# address, which is not a real one yet (README.md, Install), and those the
# packages override with their reasons (cmake/deb/lintian-overrides.in).
checked="not checked: no lintian"
if command -v lintian >/dev/null; then
  # lintian leaves its caches in TMPDIR: they go with the test's folder.
  TMPDIR=$work lintian --fail-on error,warning --allow-root --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog \
    "$build"/trelk_"$version"_*.deb "$build"/libtrelk-dev_"$version"_*.deb >"$work/lintian" 2>&1 ||
    fail "lintian: $(cat "$work/lintian")"
  checked="lintian clean"
fi
echo "install test: prefix, library calls, $(head -1 "$work/exports.log"), examples (CMake and pkg-config; C from gcc, clang and a C-only CMake project), version $upstream, packages trelk and libtrelk-dev ($checked): all as expected"
