// The C face (trelk_c.h) over the whole-buffer calls: the vector each call
// fills is copied into a malloc'd buffer the caller owns.
#include "trelk/trelk_c.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "trelk/trelk.h"

namespace {

using trelk::ErrorKind;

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
#undef TRELK_SAME_NUMBER

static_assert(TRELK_DECODER_THREADED == static_cast<int>(trelk::DecoderKind::kThreaded));
static_assert(TRELK_DECODER_PORTABLE == static_cast<int>(trelk::DecoderKind::kPortable));
static_assert(TRELK_DECODER_FAST == static_cast<int>(trelk::DecoderKind::kFast));

trelk_error ToC(trelk::Error e) { return trelk_error{static_cast<int>(e.kind), e.value}; }

// Hands `bytes` to the caller in a buffer of its own; malloc(0) may give
// null, so an empty result still takes one byte.
trelk_error GiveOut(trelk::Error e, const std::vector<uint8_t>& bytes, ErrorKind noMemory, void** out,
                    size_t* outSize) {
  *out = nullptr;
  *outSize = 0;
  if (e) return ToC(e);
  void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!buffer) return ToC({noMemory});
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *outSize = bytes.size();
  return ToC({});
}

std::span<const uint8_t> Bytes(const void* p, size_t n) {
  return n == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(static_cast<const uint8_t*>(p), n);
}

} // namespace

extern "C" {

const char* trelk_version(void) { return trelk::Version(); }

const char* trelk_error_text(trelk_error error) {
  return trelk::ErrorText({static_cast<ErrorKind>(error.kind), error.value});
}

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

trelk_error trelk_decode(const void* squish, size_t n, int decoder, void** out, size_t* outSize) {
  *out = nullptr;
  *outSize = 0;
  if (decoder < TRELK_DECODER_THREADED || decoder > TRELK_DECODER_FAST)
    return ToC({ErrorKind::kUnknownAction, static_cast<uint64_t>(static_cast<unsigned>(decoder))});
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

} // extern "C"
