// SPDX-License-Identifier: MIT
// The C face (trelk_c.h) over the whole-buffer calls, whose vectors are
// copied into malloc'd buffers the caller owns, the decode into the
// caller's memory and the stream decode.
#include "trelk/trelk_c.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "trelk/trelk.h"

namespace {

using trelk::ErrorKind;

// ToC and trelk_error_text cast the kind between the two enums with no table, so the numbers must
// agree. The C enum numbers its kinds by position after 0 (TRELK_ERROR_DAMAGED is 23), so a kind
// put in the middle of one enum alone shifts those after it and stops the build here. A new kind
// needs its own line below to be checked.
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
#undef TRELK_SAME_NUMBER

// KnownDecoder's range check and the casts to DecoderKind rest on these three numbers.
static_assert(TRELK_DECODER_THREADED == static_cast<int>(trelk::DecoderKind::kThreaded));
static_assert(TRELK_DECODER_PORTABLE == static_cast<int>(trelk::DecoderKind::kPortable));
static_assert(TRELK_DECODER_FAST == static_cast<int>(trelk::DecoderKind::kFast));

// The C struct has no room for the error's osError, which is dropped here.
trelk_error ToC(trelk::Error e) { return trelk_error{static_cast<int>(e.kind), e.value}; }

// Hands `bytes` to the caller in a buffer of its own; malloc(0) may give
// null, so an empty result still takes one byte.
trelk_error GiveOut(trelk::Error e, const std::vector<uint8_t>& bytes, ErrorKind noMemory, void** out,
                    size_t* outSize) {
  *out = nullptr;
  *outSize = 0;
  // What was made before the failure is dropped with the vector; the caller gets null and 0.
  if (e) return ToC(e);
  void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!buffer) return ToC({noMemory});
  // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *outSize = bytes.size();
  return ToC({});
}

// With n 0 the pointer is not looked at, so it may be null.
std::span<const uint8_t> Bytes(const void* p, size_t n) {
  return n == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(static_cast<const uint8_t*>(p), n);
}

// Works as a range check because the decoders are numbered 0 to 2 without a gap: -1 and 3 are
// refused. A decoder added after the fast one must move the upper end.
bool KnownDecoder(int decoder) { return decoder >= TRELK_DECODER_THREADED && decoder <= TRELK_DECODER_FAST; }

// Going through unsigned first keeps a negative number from being widened to 64 bits with its
// sign: with a 32-bit int, -1 is reported as 4294967295.
trelk_error UnknownDecoder(int decoder) {
  return ToC({ErrorKind::kUnknownAction, static_cast<uint64_t>(static_cast<unsigned>(decoder))});
}

} // namespace

extern "C" {

const char* trelk_version(void) { return trelk::Version(); }

const char* trelk_error_text(trelk_error error) {
  return trelk::ErrorText({static_cast<ErrorKind>(error.kind), error.value});
}

// No C++ exception may reach a C caller, so a bad_alloc becomes an error here. It can come before
// GiveOut has set the outputs, so the handler clears them itself.
trelk_error trelk_encode(const void* src, size_t n, void** out, size_t* outSize) {
  try {
    std::vector<uint8_t> squish;
    const trelk::Error e = trelk::Encode(Bytes(src, n), squish);
    return GiveOut(e, squish, ErrorKind::kEncodeBuffers, out, outSize);
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    *outSize = 0;
    return ToC({ErrorKind::kEncodeBuffers});
  }
}

// The outputs are cleared first because both the unknown decoder's return and the bad_alloc
// handler leave without passing through GiveOut.
trelk_error trelk_decode(const void* squish, size_t n, int decoder, void** out, size_t* outSize) {
  *out = nullptr;
  *outSize = 0;
  if (!KnownDecoder(decoder)) return UnknownDecoder(decoder);
  try {
    trelk::DecodeOptions options;
    options.decoder = static_cast<trelk::DecoderKind>(decoder);
    std::vector<uint8_t> bytes;
    const trelk::Error e = trelk::Decode(Bytes(squish, n), bytes, options);
    return GiveOut(e, bytes, ErrorKind::kWorkBuffer, out, outSize);
  } catch (const std::bad_alloc&) {
    return ToC({ErrorKind::kWorkBuffer});
  }
}

void trelk_free(void* buffer) { std::free(buffer); }

trelk_error trelk_decode_into(const void* squish, size_t n, int decoder, void* out, size_t outSize, size_t* written) {
  *written = 0;
  if (!KnownDecoder(decoder)) return UnknownDecoder(decoder);
  trelk::DecodeOptions options;
  options.decoder = static_cast<trelk::DecoderKind>(decoder);
  const std::span<uint8_t> room =
      outSize == 0 ? std::span<uint8_t>() : std::span<uint8_t>(static_cast<uint8_t*>(out), outSize);
  // *written is handed over by reference, so the count reaches the caller on a failure too.
  return ToC(trelk::Decode(Bytes(squish, n), room, *written, options));
}

} // extern "C"

// The C context: the stream, and a failure of its own for an unknown decoder.
struct trelk_dstream {
  trelk::DecodeStream stream;
  // Kind kNone while the decoder is known; otherwise the failure each trelk_dstream_decode returns
  // until a reset names a known decoder.
  trelk::Error unknown;
};

namespace {

void ResetStream(trelk_dstream& s, int decoder, unsigned threads) {
  s.unknown = KnownDecoder(decoder) ? trelk::Error{} : trelk::Error{ErrorKind::kUnknownAction, static_cast<uint64_t>(static_cast<unsigned>(decoder))};
  trelk::DecodeOptions options;
  // For an unknown decoder the fast one only gives Reset a valid value: trelk_dstream_decode
  // returns the stored failure before it reaches the stream.
  options.decoder = KnownDecoder(decoder) ? static_cast<trelk::DecoderKind>(decoder) : trelk::DecoderKind::kFast;
  options.threads = threads;
  s.stream.Reset(options);
}

} // namespace

extern "C" {

trelk_dstream* trelk_dstream_new(int decoder, unsigned threads) {
  if (!KnownDecoder(decoder)) return nullptr;
  // The nothrow form turns a failed allocation into the null that the header promises.
  trelk_dstream* const s = new (std::nothrow) trelk_dstream;
  if (s) ResetStream(*s, decoder, threads);
  return s;
}

void trelk_dstream_free(trelk_dstream* stream) { delete stream; }

void trelk_dstream_reset(trelk_dstream* stream, int decoder, unsigned threads) {
  ResetStream(*stream, decoder, threads);
}

trelk_error trelk_dstream_decode(trelk_dstream* stream, trelk_dstream_buffers* b, int last) {
  // Leaves the caller's positions as they were.
  if (stream->unknown) return ToC(stream->unknown);
  trelk::StreamBuffers buffers;
  // The spans cover the whole buffers, not what is left of them, and the positions count from
  // their start: with in_pos 40, a call that takes 25 bytes leaves in_pos 65.
  buffers.in = Bytes(b->in, b->in_size);
  buffers.read = b->in_pos;
  if (b->out_size != 0) buffers.out = std::span<uint8_t>(static_cast<uint8_t*>(b->out), b->out_size);
  buffers.written = b->out_pos;
  const trelk::Error e = stream->stream.Decode(buffers, last != 0);
  // Copied back before the error is looked at, so after a failure too the positions tell how far
  // the call got.
  b->in_pos = buffers.read;
  b->out_pos = buffers.written;
  return ToC(e);
}

int trelk_dstream_done(const trelk_dstream* stream) { return stream->stream.Done() ? 1 : 0; }

} // extern "C"
