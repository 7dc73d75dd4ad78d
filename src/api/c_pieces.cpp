// SPDX-License-Identifier: MIT
// The C face of the piece encoder (trelk_c.h): the object keeps the bytes of
// its last call in a buffer of its own, lent to the caller until the next.
#include <new>
#include <vector>

#include "trelk/trelk.h"
#include "trelk/trelk_c.h"

struct trelk_pieces {
  explicit trelk_pieces(unsigned threads) : encoder(trelk::EncodeOptions{.threads = threads}) {}
  trelk::PieceEncoder encoder;
  std::vector<uint8_t> out;
};

namespace {

std::span<const uint8_t> Bytes(const void* p, size_t n) {
  return n == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(static_cast<const uint8_t*>(p), n);
}

// Runs `call` on the object's buffer and lends what it appended.
template <typename Call>
trelk_error Lend(trelk_pieces* p, const void** out, size_t* outSize, Call&& call) {
  *out = nullptr;
  *outSize = 0;
  trelk::Error e;
  try {
    p->out.clear();
    e = call(p->out);
  } catch (const std::bad_alloc&) {
    e = {trelk::ErrorKind::kEncodeBuffers};
  }
  if (e) return trelk_error{static_cast<int>(e.kind), e.value};
  *out = p->out.data();
  *outSize = p->out.size();
  return trelk_error{TRELK_ERROR_NONE, 0};
}

} // namespace

extern "C" {

trelk_pieces* trelk_pieces_new(unsigned threads) { return new (std::nothrow) trelk_pieces(threads); }

trelk_error trelk_pieces_count(trelk_pieces* p, const void* piece, size_t n) {
  const trelk::Error e = p->encoder.Count(Bytes(piece, n));
  return trelk_error{static_cast<int>(e.kind), e.value};
}

trelk_error trelk_pieces_header(trelk_pieces* p, const void** out, size_t* outSize) {
  return Lend(p, out, outSize, [p](std::vector<uint8_t>& o) { return p->encoder.Header(o); });
}

trelk_error trelk_pieces_pack(trelk_pieces* p, const void* piece, size_t n, const void** out, size_t* outSize) {
  return Lend(p, out, outSize, [&](std::vector<uint8_t>& o) { return p->encoder.Pack(Bytes(piece, n), o); });
}

trelk_error trelk_pieces_finish(trelk_pieces* p, const void** out, size_t* outSize) {
  return Lend(p, out, outSize, [p](std::vector<uint8_t>& o) { return p->encoder.Finish(o); });
}

void trelk_pieces_reset(trelk_pieces* p) { p->encoder.Reset(); }

void trelk_pieces_free(trelk_pieces* p) { delete p; }

} // extern "C"
