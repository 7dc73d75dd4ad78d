// SPDX-License-Identifier: MIT
// The stream decode (DecodeStream): the header gathered until it is whole,
// then the chunks through the run fed in pieces (squish/squish.h).
//
// The header is read by the file reader's formatted-input rules, which may
// look at any number of bytes, so it is read again from its first byte as
// more arrive: a read that stopped before the bytes held ran out is final
// (more bytes cannot change it), one that ran out waits for more, unless the
// stream has ended. The reads are spaced out so that a stream fed a byte at a
// time reads its header a few dozen times, not once per byte: the first once
// a lookahead's worth is there (the first chunk needs that much after the
// header anyway), then after an eighth more each time. What was held past
// the header's end (at most a lookahead) is fed to the chunk run first.
#include <algorithm>
#include <new>

#include "api/api_internal.h"
#include "common/workers.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

namespace {

constexpr size_t kFirstHeaderRead = kChunkLookahead;

} // namespace

struct DecodeStream::State {
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return Platform_Allocate(size); }
  static void operator delete(void* block) noexcept { Platform_Release(block); }

  Decoder::State decoder;
  DecodeOptions options;
  std::vector<uint8_t, Platform_Allocator<uint8_t>> header; // the stream's first bytes until the header is read
  size_t nextRead = kFirstHeaderRead; // header bytes at the next read of it
  bool headerDone = false;
  size_t excess = 0; // header[excess..] are packed bytes not yet fed to the run
  unsigned threads = 1;
  Error failed;


  void Reset(const DecodeOptions& o) {
    options = o;
    header.clear();
    nextRead = kFirstHeaderRead;
    headerDone = false;
    excess = 0;
    failed = {};
  }

  // Reads the header if the bytes held settle it; false while they do not.
  bool ReadHeader(bool all) {
    if (header.empty()) {
      if (all) failed = {ErrorKind::kHeaderRead, 1}; // no count line
      return all;
    }
    Platform_MemoryStream& h = decoder.header;
    if (Error e = h.Open({header.data(), header.size()}, ErrorKind::kWorkBuffer)) {
      failed = e;
      return true;
    }
    uint64_t start = 0;
    const Error e = HuffTree_ReadCodeList(h.get(), decoder.list, &start);
    // A read that met the end of the bytes held may read on differently
    // with more of them.
    if (std::feof(h.get()) && !all) {
      nextRead = header.size() + std::min(header.size() / 8 + 64, size_t{kChunkLookahead});
      return false;
    }
    if (e) {
      failed = e;
      return true;
    }
    if (Error t = decoder.BuildTables(options.decoder)) {
      failed = t;
      return true;
    }
    if (Error o = StreamRun_Open(decoder.push)) {
      failed = o;
      return true;
    }
    StreamRun_Begin(decoder.push, decoder.table, options.decoder, start);
    threads = options.decoder == DecoderKind::kFast ? Platform_Threads(options.threads) : 1;
    if (threads > 1)
      if (Error p = StreamRun_OpenParallel(decoder.push, threads)) {
        failed = p;
        return true;
      }
    headerDone = true;
    excess = static_cast<size_t>(start);
    return true;
  }

  Error Feed(std::span<const uint8_t> in, size_t& read, bool last, Unsquish_Out& out) {
    read = 0;
    if (failed) return failed;
    while (!headerDone) {
      const size_t take = std::min(nextRead - header.size(), in.size() - read);
      // Growth past the memory there throws std::bad_alloc: the public
      // call's (Guarded).
      header.insert(header.end(), in.data() + read, in.data() + read + take);
      read += take;
      const bool all = last && read == in.size();
      if (header.size() < nextRead && !all) return {};
      if (!ReadHeader(all)) continue;
      if (failed) return failed;
    }
    if (excess < header.size()) {
      size_t r = 0;
      const std::span<const uint8_t> held(header.data() + excess, header.size() - excess);
      const Error e = StreamRun_Feed(decoder.push, held, r, last && read == in.size(), out);
      excess += r;
      if (e || excess < header.size()) return e;
    }
    size_t r = 0;
    const Error e = StreamRun_Feed(decoder.push, in.subspan(read), r, last, out);
    read += r;
    return e;
  }
};

DecodeStream::DecodeStream() = default;
DecodeStream::~DecodeStream() = default;
DecodeStream::DecodeStream(DecodeStream&&) noexcept = default;
DecodeStream& DecodeStream::operator=(DecodeStream&&) noexcept = default;

void DecodeStream::Reset(const DecodeOptions& options) {
  if (!state_) state_.reset(new (std::nothrow) State);
  if (state_) state_->Reset(options);
}

// The header's growth is the one allocation of a stream that throws; it is
// caught here, at the public call, and ends the stream.
template <typename Call>
static Error Guarded(DecodeStream::State& state, Call&& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return state.failed = {ErrorKind::kWorkBuffer};
  }
}

Error DecodeStream::Decode(StreamBuffers& buffers, bool last) {
  if (!state_) Reset();
  if (!state_) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  Unsquish_Out out{.room = buffers.out, .written = buffers.written};
  size_t read = 0;
  const Error e = Guarded(*state_, [&] { return state_->Feed(buffers.in.subspan(buffers.read), read, last, out); });
  buffers.read += read;
  buffers.written = out.written;
  return e;
}

Error DecodeStream::Decode(std::span<const uint8_t> in, bool last, const Sink& sink) {
  if (!state_) Reset();
  if (!state_) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  Unsquish_Out out;
  out.sink = &sink;
  size_t read = 0;
  return Guarded(*state_, [&] { return state_->Feed(in, read, last, out); });
}

bool DecodeStream::Done() const {
  return state_ && state_->headerDone && !state_->failed && state_->decoder.push.ended &&
         state_->decoder.push.pending == 0;
}

} // namespace trelk
