#!/usr/bin/env bash
# Builds trelk for another machine and checks it under qemu-user against this
# machine's build:
#   scripts/cross.sh <aarch64|s390x|i686>
# 1. installs the cross compiler and qemu-user when missing (Debian);
# 2. builds GoogleTest from /usr/src/googletest with the same toolchain
#    (cmake/toolchains/<target>.cmake) and then the project, in build-cross/<target>/;
# 3. runs the test suite under qemu (see TESTS below); the tests start the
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
  aarch64) triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  s390x) triple=s390x-linux-gnu qemu=qemu-s390x ;;
  i686) triple=i686-linux-gnu qemu=qemu-i386 ;;
  *) echo "usage: scripts/cross.sh <aarch64|s390x|i686>" >&2; exit 2 ;;
esac
started=$(date +%s)
jobs=${TRELK_CROSS_JOBS:-6}
root=$PWD
out=$root/build-cross/$target
sysroot=/usr/$triple
launcher="$qemu -L $sysroot"
# i686: the host's 32-bit libc (libc6-i386) is in its ld.so.cache, which the
# emulated loader reads too; keep it to the cross libraries.
[ "$target" = i686 ] && launcher="$launcher -E LD_LIBRARY_PATH=$sysroot/lib"
say() { echo "cross $target: $*"; }

# ---- 1. the toolchain ----
missing=()
for p in "g++-$triple" qemu-user; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${TRELK_NO_INSTALL:-0}" = 1 ]; then
    say "missing ${missing[*]} (TRELK_NO_INSTALL=1): apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo=
  [ "$(id -u)" = 0 ] || sudo=sudo
  say "installing ${missing[*]}"
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# ---- 2. GoogleTest and the project ----
toolchain=$root/cmake/toolchains/$target.cmake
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
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror" \
  -DGTest_DIR="$gtest_dir" -DTRELK_BUILD_TESTS=ON -DTRELK_BUILD_BENCHMARKS=OFF \
  -DTRELK_CORPUS_DIR="$root/../shared/corpus" >/dev/null
cmake --build "$out/build" -j "$jobs"
built=$(date +%s)

# ---- 3. the suite under qemu ----
# Every test of the library and the program runs, with these left out:
# - install.*, scripts.*: host tools (cmake, dpkg, bash) on host files; no
#   code of the target's runs in them;
# - docs.ReadmeExample*: the README's session runs build/trelk from a shell
#   script, not through the launcher;
# - the timing of the whole program under a terminal (terminal_test) and the
#   signal races (signals_test, cli_signals_test): they measure qemu's
#   scheduling, not the target's code, and take minutes under emulation;
# - the memory-limit runs (cli_memory_test): qemu reserves its own address
#   space, so an RLIMIT_AS that fits the program on the host leaves the
#   emulated one no room at all.
exclude='^(install\.|scripts\.|docs\.ReadmeExample)|Terminal|Signal|CliMemory'
export TRELK_TEST_LAUNCHER="$launcher"
export TRELK_REQUIRE_CORPUS=${TRELK_REQUIRE_CORPUS:-0}
say "running the suite under $qemu"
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
damage() { # file kind -> damaged copy on stdout
  local size
  size=$(stat -c %s "$1")
  case "$2" in
    cut) head -c $((size / 2)) "$1" ;;
    early) python3 - "$1" 12000 <<'EOF'
import sys
b = bytearray(open(sys.argv[1], 'rb').read()); at = min(int(sys.argv[2]), len(b) - 1)
b[at] ^= 0x5a; sys.stdout.buffer.write(b)
EOF
    ;;
    late) python3 - "$1" $((size - 40)) <<'EOF'
import sys
b = bytearray(open(sys.argv[1], 'rb').read()); at = max(int(sys.argv[2]), 0)
b[at] ^= 0xff; sys.stdout.buffer.write(b)
EOF
    ;;
    header) sed '3s/: \(.\)/: f/' "$1" ;;
  esac
}
for sq in "$work"/host/*.sq; do
  name=$(basename "$sq" .sq)
  for kind in cut early late header; do
    bad=$work/$name.$kind.sq
    damage "$sq" "$kind" >"$bad"
    for d in d D f; do
      hs=0 cs=0
      ht=$("$host" ok "$d" "$bad" "$work/host.out" 2>&1) || hs=$?
      ct=$($cross ok "$d" "$bad" "$work/cross.out" 2>&1) || cs=$?
      if [ "$hs" != "$cs" ] || [ "$ht" != "$ct" ] || ! cmp -s "$work/host.out" "$work/cross.out"; then
        say "damaged $name ($kind) decodes differently with $d: host $hs, $target $cs" >&2
        diff <(echo "$ht") <(echo "$ct") >&2 || true
        exit 1
      fi
      damaged=$((damaged + 1))
    done
    rm -f "$bad" "$work/host.out" "$work/cross.out"
  done
done
rm -rf "$work"
done_at=$(date +%s)
say "$compared squish files equal to this machine's, $decoded decodes of them right, $damaged damaged decodes alike"
say "build $((built - started)) s, suite $((tested - built)) s, comparison $((done_at - tested)) s"
