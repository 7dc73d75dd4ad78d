#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds trelk for another machine and checks it under qemu-user against this
# machine's build:
#   scripts/cross.sh <aarch64|s390x|i686>
# 1. installs the cross compiler, qemu-user and GoogleTest's sources when
#    missing (Debian);
# 2. builds GoogleTest from /usr/src/googletest with the same toolchain
#    (cmake/toolchains/<target>.cmake) and then the project, in build-cross/<target>/;
# 3. runs the test suite under qemu (the choice is explained below); the tests start the
#    program through TRELK_TEST_LAUNCHER, since binfmt is not mounted here;
# 4. encodes the corpus (../shared/corpus, when present) and a generated tar
#    with both builds and compares the squish files byte for byte, decodes the
#    host's squish files with every decoder (d, D, f) on the target, and
#    decodes damaged copies on both, comparing statuses, texts and bytes.
# The host build is build-dev/ (made here when it has no program yet).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-}
case "$target" in
  aarch64 | s390x | i686) ;;
  *) echo "usage: scripts/cross.sh <aarch64|s390x|i686>" >&2; exit 2 ;;
esac
started=$(date +%s)
jobs=${TRELK_CROSS_JOBS:-6}
root=$PWD
out=$root/build-cross/$target
toolchain=$root/cmake/toolchains/$target.cmake
# The emulator's words, as the toolchain file names them for CMake.
launcher=$(cmake -DTOOLCHAIN="$toolchain" -P cmake/emulator.cmake)
say() { echo "cross $target: $*"; }

# ---- 1. the toolchain ----
scripts/deps.sh "cross-$target"

# ---- 2. GoogleTest and the project ----
gtest=$out/googletest
if [ ! -f "$gtest/stamp" ]; then
  say "building GoogleTest from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$out/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$out/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$out/googletest-build" >/dev/null
  touch "$gtest/stamp"
fi
gtest_dir=$(dirname "$(find "$gtest" -name GTestConfig.cmake | head -n 1)")
cmake -S . -B "$out/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DTRELK_STRICT_WARNINGS=ON \
  -DGTest_DIR="$gtest_dir" -DTRELK_BUILD_TESTS=ON -DTRELK_BUILD_BENCHMARKS=OFF \
  -DTRELK_CORPUS_DIR="$root/../shared/corpus" >/dev/null
cmake --build "$out/build" -j "$jobs"
built=$(date +%s)

# ---- 3. the suite under qemu ----
# Every test of the library and the program runs: under qemu-user the whole
# suite takes well under a minute on this machine, and the tests that matter
# most on another machine are spread through it (the squish bytes of every
# thread count, the decoders side by side, damaged files, offsets past 4 GiB,
# the workers, the signal guard's thread hand-off). Left out are only the
# tests that run host tools on host files, where no code of the target's
# runs, or that start the program other than through the launcher:
# - install.*: cmake --install, dpkg-deb and the example built with the
#   host's compiler;
# - scripts.*: scripts/deps.sh with stand-ins;
# - docs.ReadmeExample*: bash runs the README's lines with build/trelk.
exclude='^(install\.|scripts\.|docs\.ReadmeExample)'
export TRELK_TEST_LAUNCHER="$launcher"
export TRELK_REQUIRE_CORPUS=${TRELK_REQUIRE_CORPUS:-0}
say "running the suite under ${launcher%% *}"
log=$out/ctest.log
if ! ctest --test-dir "$out/build" -j "${TRELK_CROSS_TEST_JOBS:-8}" -E "$exclude" --output-on-failure \
    --timeout 600 >"$log" 2>&1; then
  tail -n 60 "$log"
  say "the suite failed (whole log: $log)" >&2
  exit 1
fi
summary=$(grep 'tests passed' "$log")
say "$summary"
tested=$(date +%s)

# ---- 4. the same squish files as this machine's ----
host=$root/build-dev/trelk
if [ ! -x "$host" ]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target trelk
fi
cross="$launcher $out/build/trelk"
work=$out/compare
rm -rf "$work"
mkdir -p "$work/src" "$work/host" "$work/cross"
if [ -d ../shared/corpus ]; then
  for f in ../shared/corpus/*; do
    [ -f "$f" ] && [ "$(basename "$f")" != README.md ] && cp "$f" "$work/src/"
  done
fi
# A 28 MB tar: the repository's files, then the machine's documentation, for
# a file of many pieces (the threaded decode and encode paths).
tar c --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$root" src tests docs \
  -C / usr/share/doc 2>/dev/null | head -c 28000000 >"$work/src/generated.tar" || true
compared=0 decoded=0 damaged=0
for f in "$work"/src/*; do
  name=$(basename "$f")
  st=0
  "$host" ok e "$f" "$work/host/$name.sq" >/dev/null || st=$?
  [ "$st" = 54 ] || { say "host encode of $name ended with $st" >&2; exit 1; }
  st=0
  $cross ok e "$f" "$work/cross/$name.sq" >/dev/null || st=$?
  [ "$st" = 54 ] || { say "$target encode of $name ended with $st" >&2; exit 1; }
  cmp "$work/host/$name.sq" "$work/cross/$name.sq" || { say "squish files of $name differ" >&2; exit 1; }
  compared=$((compared + 1))
  for d in d D f; do
    st=0
    $cross ok "$d" "$work/host/$name.sq" "$work/cross/$name.$d" >/dev/null || st=$?
    [ "$st" = 54 ] || { say "$target decode $d of $name ended with $st" >&2; exit 1; }
    cmp "$f" "$work/cross/$name.$d" || { say "$target decode $d of $name differs" >&2; exit 1; }
    rm -f "$work/cross/$name.$d"
    decoded=$((decoded + 1))
  done
done
# Damaged copies: cut in the middle, one chunk byte changed near the start and
# the end, a header line's code byte changed. Both machines must end alike:
# the same status, the same texts (the offset of a damaged chunk), the same
# bytes written.
flip() { # file offset mask: the byte at offset, exclusive-or mask
  local b
  b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $((b ^ $3)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
damage() { # squish kind copy
  local size
  size=$(stat -c %s "$1")
  cp "$1" "$3"
  case "$2" in
    cut) truncate -s $((size / 2)) "$3" ;;
    early) flip "$3" $((size > 12000 ? 12000 : size - 1)) 90 ;;
    late) flip "$3" $((size - 40)) 255 ;;
    header) sed -i '3s/: \(.\)/: f/' "$3" ;;
  esac
}
# Each decode runs in a folder of its own with the same names, so the texts match.
mkdir -p "$work/h" "$work/c"
same_output() { # both runs left no destination, or the same bytes in it
  if [ -e "$work/h/out" ] || [ -e "$work/c/out" ]; then
    cmp -s "$work/h/out" "$work/c/out"
  fi
}
for sq in "$work"/host/*.sq; do
  name=$(basename "$sq" .sq)
  for kind in cut early late header; do
    bad=$work/bad.sq
    damage "$sq" "$kind" "$bad"
    for d in d D f; do
      hs=0 cs=0
      ht=$(cd "$work/h" && "$host" ok "$d" ../bad.sq out 2>&1) || hs=$?
      ct=$(cd "$work/c" && $cross ok "$d" ../bad.sq out 2>&1) || cs=$?
      if [ "$hs" != "$cs" ] || [ "$ht" != "$ct" ] || ! same_output; then
        say "damaged $name ($kind) decodes differently with $d: host $hs, $target $cs" >&2
        diff <(echo "$ht") <(echo "$ct") >&2 || true
        exit 1
      fi
      damaged=$((damaged + 1))
      rm -f "$work/h/out" "$work/c/out"
    done
  done
done
tar_bytes=$(stat -c %s "$work/src/generated.tar")
rm -rf "$work"
done_at=$(date +%s)
what="the corpus and a tar of $tar_bytes bytes"
[ -d ../shared/corpus ] || what="a tar of $tar_bytes bytes; no corpus in ../shared/corpus"
say "$compared squish files ($what) equal to this machine's, $decoded decodes of them right, $damaged damaged decodes alike"
say "build $((built - started)) s, suite $((tested - built)) s, comparison $((done_at - tested)) s"
