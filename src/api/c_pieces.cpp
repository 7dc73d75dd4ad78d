// SPDX-License-Identifier: MIT
// The C face of the piece encoder (trelk_c.h): the object keeps the bytes of
// its last call in a buffer of its own, lent to the caller until the next.
#include <new>
#include <vector>

#include "api/c_face.h"
#include "trelk/trelk.h"
#include "trelk/trelk_c.h"

using trelk::CFace_Bytes;
using trelk::CFace_Holds;
using trelk::CFace_Invalid;
using trelk::CFace_Run;

struct trelk_pieces {
  explicit trelk_pieces(unsigned threads) : encoder(trelk::EncodeOptions{.threads = threads}) {}
  trelk::PieceEncoder encoder;
  std::vector<uint8_t> out;
};

namespace {

// Runs `call` on the object's buffer and lends what it appended; the lent
// pointer and size are the call's arguments `outPlace` and the next.
template <typename Call>
trelk_error Lend(trelk_pieces* p, const void** out, size_t* outSize, unsigned outPlace, Call&& call) {
  if (!p) return CFace_Invalid(1);
  if (!out) return CFace_Invalid(outPlace);
  if (!outSize) return CFace_Invalid(outPlace + 1);
  *out = nullptr;
  *outSize = 0;
  p->out.clear();
  const trelk_error e = CFace_Run(trelk::ErrorKind::kEncodeBuffers, [&] { return call(p->out); });
  if (e.kind != TRELK_ERROR_NONE) return e;
  *out = p->out.data();
  *outSize = p->out.size();
  return e;
}

} // namespace

extern "C" {

trelk_pieces* trelk_pieces_new(unsigned threads) { return trelk::CFace_New<trelk_pieces>(threads); }

trelk_error trelk_pieces_count(trelk_pieces* p, const void* piece, size_t n) {
  if (!p) return CFace_Invalid(1);
  if (!CFace_Holds(piece, n)) return CFace_Invalid(2);
  return CFace_Run(trelk::ErrorKind::kEncodeBuffers, [&] { return p->encoder.Count(CFace_Bytes(piece, n)); });
}

trelk_error trelk_pieces_header(trelk_pieces* p, const void** out, size_t* outSize) {
  return Lend(p, out, outSize, 2, [p](std::vector<uint8_t>& o) { return p->encoder.Header(o); });
}

trelk_error trelk_pieces_pack(trelk_pieces* p, const void* piece, size_t n, const void** out, size_t* outSize) {
  if (p && !CFace_Holds(piece, n)) return CFace_Invalid(2);
  return Lend(p, out, outSize, 4, [&](std::vector<uint8_t>& o) { return p->encoder.Pack(CFace_Bytes(piece, n), o); });
}

trelk_error trelk_pieces_finish(trelk_pieces* p, const void** out, size_t* outSize) {
  return Lend(p, out, outSize, 2, [p](std::vector<uint8_t>& o) { return p->encoder.Finish(o); });
}

void trelk_pieces_reset(trelk_pieces* p) {
  if (p) p->encoder.Reset();
}

void trelk_pieces_free(trelk_pieces* p) { delete p; }

} // extern "C"
