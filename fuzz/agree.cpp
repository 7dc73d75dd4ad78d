// SPDX-License-Identifier: MIT
// The three decoders, one chunk, one list: arbitrary chunk bytes over a
// table built from a prefix code made from the input. All decode the same
// bits with the same table, so they emit the same symbols; they part only
// where the portable decoder stops after kPortableSymbolLimit symbols (count
// 32767 means that stop: the limit test comes before the end action's) and
// the others go on. Everywhere else, at an end action or at the input bound,
// output, count and result are the same; the fast decoder, in each of its
// builds, always gives what the threaded one gives, with the fast table the
// decode table holds.
// The areas are heap blocks of exactly the sizes the call interface names,
// so a step outside them is a sanitizer report.
//
// Input layout (bytes past the end read as 0):
//   [0]      options: bits 0-1 fill after the chunk bytes (0: zeros, 1: 0xff,
//            2-3: the chunk bytes again); bit 2 clear: put the end symbol
//            on a chosen code (set: it may be missing, so only the bounds
//            stop the decoders); bits 3-4: codes to drop afterwards
//            (0-3), which leaves an incomplete code whose gaps read as end
//            actions; bits 5-7 (k): the fast decoder's hint, the previous
//            chunk's length: none for 0, k/2 times the chunk bytes given for
//            1-4, 1024 and 8192 bytes for 5 and 6 (lanes over the fill after
//            the chunk), kChunkMaxBytes for 7 (a short chunk after full ones)
//   [1..2]   number of codes, 1 + value % 257
//   then     one byte per split: which code splits in two (scaled to the
//            number of codes so far; 0 the first, 255 the last)
//   then     symbol offset and step, the end code's place, the codes dropped
//   rest     the chunk
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/cpu_features_testing.h"
#include "fuzz_support.h"

using namespace trelk;
using namespace trelk_fuzz;

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  uint8_t Byte() { return at_ < end_ ? *at_++ : 0; }
  // A place among `n` items from one byte.
  size_t Place(size_t n) { return Byte() * n / 256; }
  const uint8_t* at() const { return at_; }
  size_t left() const { return static_cast<size_t>(end_ - at_); }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

struct Leaf {
  uint64_t bits; // first bit in bit 63
  uint8_t length;
};

// A complete prefix code of `n` codes at most kMaxCodeBits long, in ascending
// code order: start from the empty code and split one code at a time.
std::vector<Leaf> MakeCode(Reader& in, size_t n) {
  std::vector<Leaf> leaves{{0, 0}};
  while (leaves.size() < n) {
    size_t i = in.Place(leaves.size());
    size_t tries = 0;
    while (leaves[i].length == kMaxCodeBits && tries++ < leaves.size()) i = (i + 1) % leaves.size();
    if (leaves[i].length == kMaxCodeBits) break;
    const Leaf zero{leaves[i].bits, static_cast<uint8_t>(leaves[i].length + 1)};
    const Leaf one{leaves[i].bits | (uint64_t{1} << (63 - leaves[i].length)), zero.length};
    leaves[i] = zero;
    leaves.insert(leaves.begin() + static_cast<long>(i) + 1, one);
  }
  return leaves;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint8_t options = in.Byte();
  const size_t n = 1 + static_cast<size_t>((in.Byte() | in.Byte() << 8) % kSymbolCount);
  const std::vector<Leaf> leaves = MakeCode(in, n);

  std::vector<SymbolCode> list(leaves.size());
  const unsigned offset = in.Byte();
  const unsigned step = 1 + in.Byte(); // 257 is prime: every step visits every symbol
  for (size_t k = 0; k < list.size(); ++k) {
    SymbolCode& e = list[k];
    e = SymbolCode{};
    e.length = leaves[k].length;
    e.symbol = static_cast<uint16_t>((offset + k * step) % kSymbolCount);
    for (int j = 0; j < 8; ++j) e.code[j] = static_cast<uint8_t>(leaves[k].bits >> (56 - 8 * j));
  }
  if ((options & 4) == 0) {
    const size_t place = in.Place(list.size());
    for (auto& e : list)
      if (e.symbol == kEndSymbol) e.symbol = list[place].symbol;
    list[place].symbol = kEndSymbol;
  }
  for (int drop = (options >> 3) & 3; drop > 0 && list.size() > 1; --drop)
    list.erase(list.begin() + static_cast<long>(in.Place(list.size())));
  const uint16_t count = static_cast<uint16_t>(list.size());
  if (CCodec_PagesNeeded(count, list.data()) > kCCodecMaxExtraPages) return 0; // the builder refuses it

  DecodeTable decodeTable;
  CheckOk(CCodec_BuildTable(count, kEndSymbol, list.data(), decodeTable), "table build");
  CheckOk(CCodec_BuildFastTable(decodeTable), "fast table build");

  // Allocated once; their ends are what the sanitizer watches.
  static uint8_t* const input = new uint8_t[kDecodeInputArea];
  static uint8_t* const portableOut = new uint8_t[kDecodeOutputArea];
  static uint8_t* const threadedOut = new uint8_t[kDecodeOutputArea];
  static uint8_t* const fastOut = new uint8_t[kDecodeOutputArea];
  const size_t chunk = std::min<size_t>(in.left(), kDecodeInputArea);
  if (chunk > 0) std::memcpy(input, in.at(), chunk);
  for (size_t i = chunk; i < kDecodeInputArea; ++i) {
    switch (options & 3) {
      case 0: input[i] = 0; break;
      case 1: input[i] = 0xff; break;
      default: input[i] = chunk > 0 ? input[i - chunk] : 0; break;
    }
  }

  // The hint moves only where the fast decoder's streams start, never what
  // it gives.
  const unsigned k = options >> 5;
  const uint32_t previousLength = k == 7   ? kChunkMaxBytes
                                 : k == 6 ? 8192
                                 : k == 5 ? 1024
                                          : static_cast<uint32_t>(chunk * k / 2);

  uint32_t portableCount = 0, threadedCount = 0, fastCount = 0;
  const uint16_t portable = CCodec_Decode(decodeTable, input, portableOut, &portableCount, 0);
  const uint16_t threaded = ThreadedDecode(decodeTable, input, threadedOut, &threadedCount, 0);
  // Every build of the fast decoder the processor runs, the vector lanes on
  // every table (the best build gives them only the tables they pay on).
  for (CpuBuild build : {CpuBuild::kVector, CpuBuild::kBmi2, CpuBuild::kPlain}) {
    if (!CpuFeatures_Has(build)) continue;
    CpuFeatures_Force(build);
    const uint16_t fast = FastDecode(decodeTable, input, fastOut, &fastCount, previousLength);
    FUZZ_CHECK(fast == threaded && fastCount == threadedCount);
    FUZZ_CHECK(std::memcmp(fastOut, threadedOut, threadedCount) == 0);
  }
  CpuFeatures_UseBest();
  FUZZ_CHECK(portableCount <= kDecodeOutputArea && threadedCount <= kDecodeOutputArea);
  FUZZ_CHECK(portable >= 1 && portable <= kDecodeInputArea && threaded >= 1 && threaded <= kDecodeInputArea);
  const uint32_t common = std::min(portableCount, threadedCount);
  FUZZ_CHECK(std::memcmp(portableOut, threadedOut, common) == 0);
  if (portableCount == uint32_t(kPortableSymbolLimit)) {
    FUZZ_CHECK(threadedCount >= portableCount);
  } else {
    FUZZ_CHECK(portableCount == threadedCount && portable == threaded);
  }
  return 0;
}
