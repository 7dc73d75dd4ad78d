// SPDX-License-Identifier: MIT
// The C face (trelk_c.h) over the whole-buffer calls, whose vectors are
// copied into malloc'd buffers the caller owns, the calls into the caller's
// memory, the contexts that keep their threads and the stream decode. Each
// entry checks its arguments first, then runs the C++ call (CFace_Run).
#include "trelk/trelk_c.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "api/c_face.h"
#include "trelk/trelk.h"

using trelk::CFace_Bytes;
using trelk::CFace_Error;
using trelk::CFace_Holds;
using trelk::CFace_Invalid;
using trelk::CFace_KnownDecoder;
using trelk::CFace_Room;
using trelk::CFace_Run;
using trelk::ErrorKind;

namespace {

// Fails the build when a C constant and its ErrorKind differ in value, and puts the constant's
// name in the message. trelk_error_text casts the C number straight to ErrorKind with no table
// between, so a mismatch would give the text of another error. A kind added to both enumerations
// is compared only once it has its own line here.
#define TRELK_SAME_NUMBER(c, cpp) static_assert(c == static_cast<int>(ErrorKind::cpp), #c " must equal " #cpp)
TRELK_SAME_NUMBER(TRELK_ERROR_NONE, kNone);
TRELK_SAME_NUMBER(TRELK_ERROR_SOURCE_OPEN, kSourceOpen);
TRELK_SAME_NUMBER(TRELK_ERROR_SOURCE_READ, kSourceRead);
TRELK_SAME_NUMBER(TRELK_ERROR_SOURCE_NOT_REGULAR, kSourceNotRegular);
TRELK_SAME_NUMBER(TRELK_ERROR_TREE_BUILD, kTreeBuild);
TRELK_SAME_NUMBER(TRELK_ERROR_FIT_MEMORY, kFitMemory);
TRELK_SAME_NUMBER(TRELK_ERROR_HEADER_WRITE, kHeaderWrite);
TRELK_SAME_NUMBER(TRELK_ERROR_SOURCE_REOPEN, kSourceReopen);
TRELK_SAME_NUMBER(TRELK_ERROR_SOURCE_REREAD, kSourceReread);
TRELK_SAME_NUMBER(TRELK_ERROR_SOURCE_CHANGED, kSourceChanged);
TRELK_SAME_NUMBER(TRELK_ERROR_ENCODE_BUFFERS, kEncodeBuffers);
TRELK_SAME_NUMBER(TRELK_ERROR_CHUNK_TOO_BIG, kChunkTooBig);
TRELK_SAME_NUMBER(TRELK_ERROR_SQUISH_WRITE, kSquishWrite);
TRELK_SAME_NUMBER(TRELK_ERROR_SQUISH_CREATE, kSquishCreate);
TRELK_SAME_NUMBER(TRELK_ERROR_SPOOL_WRITE, kSpoolWrite);
TRELK_SAME_NUMBER(TRELK_ERROR_SAME_FILE, kSameFile);
TRELK_SAME_NUMBER(TRELK_ERROR_SQUISH_OPEN, kSquishOpen);
TRELK_SAME_NUMBER(TRELK_ERROR_HEADER_READ, kHeaderRead);
TRELK_SAME_NUMBER(TRELK_ERROR_TABLE_MEMORY, kTableMemory);
TRELK_SAME_NUMBER(TRELK_ERROR_TABLE_FULL, kTableFull);
TRELK_SAME_NUMBER(TRELK_ERROR_DEST_CREATE, kDestCreate);
TRELK_SAME_NUMBER(TRELK_ERROR_WORK_BUFFER, kWorkBuffer);
TRELK_SAME_NUMBER(TRELK_ERROR_SQUISH_READ, kSquishRead);
TRELK_SAME_NUMBER(TRELK_ERROR_DAMAGED, kDamaged);
TRELK_SAME_NUMBER(TRELK_ERROR_DEST_WRITE, kDestWrite);
TRELK_SAME_NUMBER(TRELK_ERROR_DECODED_TOO_BIG, kDecodedTooBig);
TRELK_SAME_NUMBER(TRELK_ERROR_UNKNOWN_ACTION, kUnknownAction);
TRELK_SAME_NUMBER(TRELK_ERROR_OUTPUT_TOO_SMALL, kOutputTooSmall);
TRELK_SAME_NUMBER(TRELK_ERROR_INVALID_ARGUMENT, kInvalidArgument);
#undef TRELK_SAME_NUMBER

// DecodeWith turns the caller's int into a DecoderKind by a plain cast, so these numbers must
// agree, or a C caller would get a different decoder than the one named.
static_assert(TRELK_DECODER_THREADED == static_cast<int>(trelk::DecoderKind::kThreaded));
static_assert(TRELK_DECODER_PORTABLE == static_cast<int>(trelk::DecoderKind::kPortable));
static_assert(TRELK_DECODER_FAST == static_cast<int>(trelk::DecoderKind::kFast));

// Hands `bytes` to the caller in a buffer of its own; malloc(0) may give
// null, so an empty result still takes one byte.
trelk::Error GiveOut(const std::vector<uint8_t>& bytes, ErrorKind noMemory, void** out, size_t* outSize) {
  void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
  // On this path out and outSize are not touched, so the caller keeps the null and 0 that
  // EncodeOut or DecodeOut stored earlier. ENOMEM goes in the third field, which the C side
  // carries as os_error.
  if (!buffer) return {noMemory, 0, ENOMEM};
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *outSize = bytes.size();
  return {};
}

// The cast checks nothing, so `decoder` has to pass CFace_KnownDecoder first. The decode entries
// refuse an unknown number before they get here, and ResetStream puts another in its place.
trelk::DecodeOptions DecodeWith(int decoder, unsigned threads) {
  return {.decoder = static_cast<trelk::DecoderKind>(decoder), .threads = threads};
}

// The checks and the run of every encode into a buffer of the library's;
// `call(squish)` encodes into the vector. The source is argument `first`,
// its size the next, the result's pointer and size the two after those.
template <typename Call>
trelk_error EncodeOut(unsigned first, const void* src, size_t n, void** out, size_t* outSize, Call&& call) {
  // The two result pointers are checked before all else because the next lines write through them.
  // Once they are cleared, a later failure leaves null and 0, which the caller can hand to
  // trelk_free without harm. With `first` 1, as in trelk_encode, a null `out` is reported as
  // argument 3 and a null `outSize` as argument 4.
  if (!out) return CFace_Invalid(first + 2);
  if (!outSize) return CFace_Invalid(first + 3);
  *out = nullptr;
  *outSize = 0;
  if (!CFace_Holds(src, n)) return CFace_Invalid(first);
  return CFace_Run(ErrorKind::kEncodeBuffers, [&]() -> trelk::Error {
    // The vector belongs to this lambda and is released however the lambda ends; the caller only
    // gets the malloc'd copy. For a moment both exist, so a result of n bytes needs about 2n bytes
    // of memory.
    std::vector<uint8_t> squish;
    if (trelk::Error e = call(squish)) return e;
    return GiveOut(squish, ErrorKind::kEncodeBuffers, out, outSize);
  });
}

// The same for the decodes: squish at `first`, then its size and the
// decoder, then the result's pointer and size.
template <typename Call>
trelk_error DecodeOut(unsigned first, const void* squish, size_t n, int decoder, void** out, size_t* outSize,
                      Call&& call) {
  // The decoder stands between the input's size and the result, so the places are one further on
  // than in EncodeOut: with `first` 1 the decoder is argument 3, `out` 4 and `outSize` 5.
  if (!out) return CFace_Invalid(first + 3);
  if (!outSize) return CFace_Invalid(first + 4);
  *out = nullptr;
  *outSize = 0;
  if (!CFace_Holds(squish, n)) return CFace_Invalid(first);
  // This has to come before `call`, whose lambda casts the number to DecoderKind.
  if (!CFace_KnownDecoder(decoder)) return CFace_Invalid(first + 2);
  return CFace_Run(ErrorKind::kWorkBuffer, [&]() -> trelk::Error {
    std::vector<uint8_t> bytes;
    if (trelk::Error e = call(bytes)) return e;
    return GiveOut(bytes, ErrorKind::kWorkBuffer, out, outSize);
  });
}

// The checks of a call into the caller's memory: the input at `first`, its
// size next; the room and its size at `room`, `written` after them.
trelk_error CheckInto(unsigned first, const void* in, size_t n, unsigned room, const void* out, size_t outSize,
                      const size_t* written) {
  // Checks only and writes nothing: the callers set *written to 0 after this returns kCFaceDone,
  // so a refusal from here leaves *written as it was. `room` is passed separately from `first`
  // because the arguments between them differ by entry: trelk_encode_into uses 1 and 3,
  // trelk_decoder_decode_into 2 and 6, which makes `written` argument 5 and 8.
  if (!written) return CFace_Invalid(room + 2);
  if (!CFace_Holds(in, n)) return CFace_Invalid(first);
  if (!CFace_Holds(out, outSize)) return CFace_Invalid(room);
  return trelk::kCFaceDone;
}

} // namespace

// The contexts: the C++ objects, kept with their threads.
struct trelk_encoder_ctx {
  trelk::Encoder encoder;
};

struct trelk_decoder_ctx {
  trelk::Decoder decoder;
};

// The stream, and the failure an unknown decoder leaves on it.
struct trelk_dstream {
  trelk::DecodeStream stream;
  // Set again by each ResetStream, and tested by trelk_dstream_decode before it touches the
  // stream.
  trelk::Error unknown;
};

namespace {

// Neither caller can return an error, since one gives back a pointer and the other nothing, so a
// bad decoder is stored and reported by the next trelk_dstream_decode. `decoderPlace` is the
// decoder's argument number in the calling entry: 1 for trelk_dstream_new, 2 for
// trelk_dstream_reset. The stream is still reset, with the fast decoder, so that the cast in
// DecodeWith gets a valid number; a later reset with a known decoder clears the failure.
void ResetStream(trelk_dstream& s, int decoder, unsigned threads, unsigned decoderPlace) {
  const bool known = CFace_KnownDecoder(decoder);
  s.unknown = known ? trelk::Error{} : trelk::Error{ErrorKind::kInvalidArgument, decoderPlace};
  s.stream.Reset(DecodeWith(known ? decoder : TRELK_DECODER_FAST, threads));
}

} // namespace

extern "C" {

const char* trelk_version(void) { return trelk::Version(); }

const char* trelk_error_text(trelk_error error) {
  return trelk::ErrorText({static_cast<ErrorKind>(error.kind), error.value, error.os_error});
}

// Pairs with the malloc in GiveOut, so it is for the buffers handed out through `out`, not for
// contexts or streams, which have their own free calls. Null is allowed.
void trelk_free(void* buffer) { std::free(buffer); }

trelk_error trelk_encode(const void* src, size_t n, void** out, size_t* outSize) {
  return EncodeOut(1, src, n, out, outSize,
                   [&](std::vector<uint8_t>& squish) { return trelk::Encode(CFace_Bytes(src, n), squish); });
}

trelk_error trelk_decode(const void* squish, size_t n, int decoder, void** out, size_t* outSize) {
  return DecodeOut(1, squish, n, decoder, out, outSize, [&](std::vector<uint8_t>& bytes) {
    return trelk::Decode(CFace_Bytes(squish, n), bytes, DecodeWith(decoder, 0));
  });
}

size_t trelk_encode_bound(size_t n) { return trelk::EncodeBound(n); }

trelk_error trelk_encode_into(const void* src, size_t n, void* out, size_t outSize, size_t* written) {
  const trelk_error refused = CheckInto(1, src, n, 3, out, outSize, written);
  if (refused.kind != TRELK_ERROR_NONE) return refused;
  *written = 0;
  return CFace_Run(ErrorKind::kEncodeBuffers,
                   [&] { return trelk::Encode(CFace_Bytes(src, n), CFace_Room(out, outSize), *written); });
}

trelk_error trelk_decode_into(const void* squish, size_t n, int decoder, void* out, size_t outSize, size_t* written) {
  const trelk_error refused = CheckInto(1, squish, n, 4, out, outSize, written);
  if (refused.kind != TRELK_ERROR_NONE) return refused;
  *written = 0;
  // Comes after *written is cleared, so an unknown decoder leaves 0 there, while a refusal from
  // CheckInto leaves the old value.
  if (!CFace_KnownDecoder(decoder)) return CFace_Invalid(3);
  return CFace_Run(ErrorKind::kWorkBuffer, [&] {
    return trelk::Decode(CFace_Bytes(squish, n), CFace_Room(out, outSize), *written, DecodeWith(decoder, 0));
  });
}

trelk_encoder_ctx* trelk_encoder_new(void) { return trelk::CFace_New<trelk_encoder_ctx>(); }

void trelk_encoder_free(trelk_encoder_ctx* encoder) { delete encoder; }

trelk_error trelk_encoder_encode(trelk_encoder_ctx* encoder, const void* src, size_t n, unsigned threads, void** out,
                                 size_t* outSize) {
  // Checked before the result pointers are cleared, so a null context leaves *out and *outSize
  // unchanged.
  if (!encoder) return CFace_Invalid(1);
  // threads is argument 4: the result's pointer and size are 5 and 6.
  if (!out) return CFace_Invalid(5);
  if (!outSize) return CFace_Invalid(6);
  // `first` is 2 because the context is argument 1. EncodeOut would then call the result's pointer
  // argument 4, which here is `threads`; the two checks above report the right places, and its own
  // null checks cannot fire on this path.
  return EncodeOut(2, src, n, out, outSize, [&](std::vector<uint8_t>& squish) {
    return encoder->encoder.Encode(CFace_Bytes(src, n), squish, {.threads = threads});
  });
}

trelk_error trelk_encoder_encode_into(trelk_encoder_ctx* encoder, const void* src, size_t n, unsigned threads,
                                      void* out, size_t outSize, size_t* written) {
  if (!encoder) return CFace_Invalid(1);
  const trelk_error refused = CheckInto(2, src, n, 5, out, outSize, written);
  if (refused.kind != TRELK_ERROR_NONE) return refused;
  *written = 0;
  return CFace_Run(ErrorKind::kEncodeBuffers, [&] {
    return encoder->encoder.Encode(CFace_Bytes(src, n), CFace_Room(out, outSize), *written, {.threads = threads});
  });
}

trelk_decoder_ctx* trelk_decoder_new(void) { return trelk::CFace_New<trelk_decoder_ctx>(); }

void trelk_decoder_free(trelk_decoder_ctx* decoderCtx) { delete decoderCtx; }

trelk_error trelk_decoder_decode(trelk_decoder_ctx* decoderCtx, const void* squish, size_t n, int decoder,
                                 unsigned threads, void** out, size_t* outSize) {
  if (!decoderCtx) return CFace_Invalid(1);
  // threads is argument 5: the result's pointer and size are 6 and 7.
  if (!out) return CFace_Invalid(6);
  if (!outSize) return CFace_Invalid(7);
  // With `first` 2, DecodeOut reports an unknown decoder as argument 4, which is right here
  // because `threads` comes after it. Only the result's places would be off by one, hence the two
  // checks above.
  return DecodeOut(2, squish, n, decoder, out, outSize, [&](std::vector<uint8_t>& bytes) {
    return decoderCtx->decoder.Decode(CFace_Bytes(squish, n), bytes, DecodeWith(decoder, threads));
  });
}

trelk_error trelk_decoder_decode_into(trelk_decoder_ctx* decoderCtx, const void* squish, size_t n, int decoder,
                                      unsigned threads, void* out, size_t outSize, size_t* written) {
  if (!decoderCtx) return CFace_Invalid(1);
  const trelk_error refused = CheckInto(2, squish, n, 6, out, outSize, written);
  if (refused.kind != TRELK_ERROR_NONE) return refused;
  *written = 0;
  if (!CFace_KnownDecoder(decoder)) return CFace_Invalid(4);
  return CFace_Run(ErrorKind::kWorkBuffer, [&] {
    return decoderCtx->decoder.Decode(CFace_Bytes(squish, n), CFace_Room(out, outSize), *written,
                                      DecodeWith(decoder, threads));
  });
}

trelk_dstream* trelk_dstream_new(int decoder, unsigned threads) {
  trelk_dstream* const s = trelk::CFace_New<trelk_dstream>();
  // A bad decoder number still yields a stream, so a non-null result does not mean that the
  // decoder was accepted.
  if (s) ResetStream(*s, decoder, threads, 1);
  return s;
}

void trelk_dstream_free(trelk_dstream* stream) { delete stream; }

void trelk_dstream_reset(trelk_dstream* stream, int decoder, unsigned threads) {
  if (stream) ResetStream(*stream, decoder, threads, 2);
}

trelk_error trelk_dstream_decode(trelk_dstream* stream, trelk_dstream_buffers* b, int last) {
  if (!stream) return CFace_Invalid(1);
  // A position may equal its size, which means no input left or no room left: with in_size 100,
  // in_pos 100 passes and 101 is refused. All these faults are reported as argument 2, the struct
  // as a whole.
  if (!b || b->in_pos > b->in_size || b->out_pos > b->out_size || !CFace_Holds(b->in, b->in_size) ||
      !CFace_Holds(b->out, b->out_size))
    return CFace_Invalid(2);
  if (stream->unknown) return CFace_Error(stream->unknown);
  return CFace_Run(ErrorKind::kWorkBuffer, [&] {
    trelk::StreamBuffers buffers;
    // The spans cover the whole buffers from their start, and the positions travel beside them, so
    // `read` and `written` count from the buffer's beginning and not from where this call starts.
    buffers.in = CFace_Bytes(b->in, b->in_size);
    buffers.read = b->in_pos;
    buffers.out = CFace_Room(b->out, b->out_size);
    buffers.written = b->out_pos;
    // The error is held until the positions are copied back, so that the caller sees how far the
    // stream got even when it fails. If Decode throws instead, the copies are skipped and the
    // caller's positions stay as they were.
    const trelk::Error e = stream->stream.Decode(buffers, last != 0);
    b->in_pos = buffers.read;
    b->out_pos = buffers.written;
    return e;
  });
}

// A null stream counts as not done.
int trelk_dstream_done(const trelk_dstream* stream) { return stream && stream->stream.Done() ? 1 : 0; }

} // extern "C"
