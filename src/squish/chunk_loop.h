// SPDX-License-Identifier: MIT
// Inside the decode run: the chunk loop, shared by the run over a squish
// file and the whole-buffer decode. See docs/format.md, Chunks.
//
// Where a chunk is decoded. The run reads the packed data in large blocks
// and decodes each chunk where it lies, so the decoder's input area is the
// chunk's bytes followed by the data's next bytes. Near the data's end there
// is no whole input area of data after a chunk; there the chunk is copied
// into the run's one input area (`area`), which is kept exactly as a run that
// reads every chunk into one area would leave it: the chunk's bytes up to the
// end, then what earlier chunks put there, then zeros. A chunk the encoder
// wrote never looks at those bytes; a damaged one may, and sees the same on
// every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decoders/decoders.h"
#include "codec/fast_table.h"
#include "squish/squish.h"

namespace trelk {

// A chunk whose data holds at least this much after its start is read whole
// and so is the next one: past it the area never matters.
static_assert(kChunkLookahead >= kDecodeInputArea, "an in-place chunk has its whole input area");

// One decoder call on the chunk at `input`, by kind. The only place the run
// calls a decoder.
inline uint16_t Unsquish_DecodeOne(const DecodeTable& table, DecoderKind decoder, const uint8_t* input,
                                   uint8_t* output, uint32_t* count, uint32_t previousLength) {
  switch (decoder) {
    case DecoderKind::kPortable: return CCodec_Decode(table, input, output, count, previousLength);
    case DecoderKind::kFast: return FastDecode(table, input, output, count, previousLength);
    case DecoderKind::kThreaded: break;
  }
  return ThreadedDecode(table, input, output, count, previousLength);
}

// The length the fast decoder places its lanes by, for a chunk of which
// `got` bytes are there: the previous chunk's, but no more than the bytes
// left, which is what the last, short chunk of a file takes.
inline uint32_t Unsquish_LengthHint(uint32_t previousLength, uint32_t got) {
  if (previousLength == 0) return got < kChunkMaxBytes ? got : 0;
  return std::min(previousLength, got);
}

// The packed data as seen from one chunk's start.
struct Unsquish_View {
  const uint8_t* at = nullptr; // the chunk's first byte
  uint64_t avail = 0;          // bytes from `at` to the data's end; UINT64_MAX while the end is not known
  uint64_t readable = 0;       // bytes readable at `at` (at least kChunkLookahead while the end is not known)
};

// Bytes of the packed data held in memory: data[i] is the byte at data
// offset first + i for i < held, and `padded` zeros follow them.
struct Unsquish_Bytes {
  const uint8_t* data = nullptr;
  uint64_t first = 0;
  uint64_t held = 0;
  uint32_t padded = 0;
  bool end = false;   // the data end at first + held
  Error failure = {}; // the read after them failed: kSquishRead with its errno

  // REQUIRES: first <= at <= first + held, and while neither `end` nor
  // `failure`, at + kChunkLookahead <= first + held.
  // The view at data offset `at`. After a failed read, the chunks whose
  // whole read lies in the bytes held are decoded, as reads of them alone
  // would have succeeded; the first other fails with kSquishRead.
  Error View(uint64_t at, Unsquish_View& v) const {
    if (at > first + held) return failure; // only past a failed read
    const uint64_t left = first + held - at;
    v.at = data + (at - first);
    v.readable = left + padded;
    if (end) {
      v.avail = left;
      return {};
    }
    if (failure && left < kChunkMaxBytes) return failure;
    v.avail = UINT64_MAX;
    return {};
  }
};

// True when the bytes hold data at offset `at`, or a read failed before it.
inline bool Unsquish_Reaches(const Unsquish_Bytes& bytes, uint64_t at) {
  return bytes.first + bytes.held > at || bytes.failure;
}

// The bytes a one-area run reads for the chunk: a whole chunk's worth, or
// what is left.
inline uint32_t Unsquish_Got(const Unsquish_View& v) {
  return v.avail < kChunkMaxBytes ? static_cast<uint32_t>(v.avail) : kChunkMaxBytes;
}

// True when the chunk is decoded where it lies: read whole, with a whole
// input area readable after it.
inline bool Unsquish_InPlace(const Unsquish_View& v) {
  return v.avail >= kChunkMaxBytes && v.readable >= kDecodeInputArea;
}

// REQUIRES: `area` has kDecodeInputArea bytes, zeroed before the run's first
// chunk and written only here.
// The input area for the chunk; keeps `area` as a one-area run would hold it
// wherever a later chunk may be decoded there (the data's end is near).
inline const uint8_t* Unsquish_Input(uint8_t* area, const Unsquish_View& v) {
  const uint32_t got = Unsquish_Got(v);
  if (Unsquish_InPlace(v)) {
    if (v.avail < 2 * uint64_t{kChunkMaxBytes}) std::memcpy(area, v.at, got);
    return v.at;
  }
  std::memcpy(area, v.at, got);
  return area;
}

// The run's rules after the decoder call on the chunk at `offset` (its
// offset in the file or buffer), of which `got` bytes were there: an unknown
// action or a chunk longer than its bytes fails unwritten; otherwise the
// chunk is written (`write(output, count)`, which returns its Error), and
// then a count above a block fails.
template <typename Write>
Error Unsquish_Judge(uint16_t result, uint32_t count, const uint8_t* output, uint64_t offset, uint32_t got,
                     Write&& write) {
  if (result == kDecodeUnknownAction) return {ErrorKind::kUnknownAction, output[count]};
  // Checked before the write: a chunk that runs past its bytes is damaged or
  // cut short, and what it decoded to is not trusted.
  if (static_cast<long>(result) - 1 > static_cast<long>(got)) return {ErrorKind::kDamaged, offset};
  if (Error e = write(output, count)) return e;
  if (count > kBlockBytes) return {ErrorKind::kDecodedTooBig, count};
  return {};
}

// REQUIRES: repeats >= 1; `area` as for Unsquish_Input.
// The one-thread run, the reference for every other: chunk after chunk from
// the data's first byte. `feed.View(chunk, view)` gives the view at data
// offset `chunk` (avail 0 at the end) or fails; `sink.Room()` gives a place
// for kDecodeOutputArea bytes and `sink.Commit(n)` takes the first n of them
// as the chunk's bytes (kDestWrite on an error). `base` is the data's offset in
// the file. Adds every call's count to `total`.
template <typename Feed, typename Sink>
Error Unsquish_Serial(const DecodeTable& table, DecoderKind decoder, unsigned repeats, uint8_t* area, uint64_t base,
                      Feed& feed, Sink& sink, uint64_t& total) {
  uint32_t previousLength = 0;
  for (uint64_t chunk = 0;;) {
    Unsquish_View view;
    if (Error e = feed.View(chunk, view)) return e;
    if (view.avail == 0) return {};
    const uint8_t* const input = Unsquish_Input(area, view);
    uint8_t* const output = sink.Room();
    uint32_t count = 0;
    uint16_t result = 0;
    const uint32_t hint = Unsquish_LengthHint(previousLength, Unsquish_Got(view));
    for (unsigned r = 0; r < repeats; ++r) {
      count = 0;
      result = Unsquish_DecodeOne(table, decoder, input, output, &count, hint);
      total += count;
    }
    if (Error e = Unsquish_Judge(result, count, output, base + chunk, Unsquish_Got(view),
                                 [&sink](const uint8_t*, uint32_t n) { return sink.Commit(n); }))
      return e;
    previousLength = result - 1u;
    chunk += previousLength;
  }
}

} // namespace trelk
