// SPDX-License-Identifier: MIT
// The squish file: its text header (the symbol/code list, one line per
// entry) and the run that feeds its packed chunks to a decoder.
//   count line:  "%d\n"                     (the encoder writes 257)
//   entry line:  "%5d (%2d):" symbol, length, then " %02x" for each code
//                byte j with 8*j < length, then "\n"
// The packed chunks follow the last line end directly. See docs/format.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "decoders/decoders.h"
#include "trelk/trelk.h"
#include "common/callbacks.h"
#include "common/format.h"

namespace trelk {

// ---- the header ----

// The header text for `count` entries of `list`, exactly as the writer puts it.
std::string CodeListIO_Format(uint16_t count, const SymbolCode* list);

// The longest text CodeListIO_Format gives: the count line ("257\n") and a
// line for every symbol, "%5d (%2d):" with a " %02x" for each of its 8 code
// bytes at most.
inline constexpr uint32_t kCodeListMaxTextBytes = 4 + uint32_t{kSymbolCount} * (11 + 3 * 8 + 1);

// Writes `count` entries of `list` as the header and flushes the stream.
// Fails with kHeaderWrite on an output error (osError: the errno of the
// failed write, EIO when the stream gave none); what was written so far stays.
Error HuffTree_WriteCodeList(FILE* stream, uint16_t count, const SymbolCode* list);

// REQUIRES: `stream` is open for reading at the file's start.
// Reads the header with the usual formatted-input rules (any run of blanks
// and line ends between the fields, numbers limited to the widths above) and
// leaves the stream at the first packed byte, with `list.count` and its
// entries filled in (the code index is not made). Fails with kHeaderRead
// (list unspecified) for a header the decoder cannot use: a count of 0 or
// above kSymbolCount, an entry line that does not match, a symbol above
// kEndSymbol, a length above kMaxCodeBits, a missing code byte, bits set after
// a code's end, codes that are not a prefix code, or a last line end other
// than one "\n". The error's value is the header line where reading stopped
// (the count's line 1, entry k's line k + 1; the last entry's line for a
// missing line end or codes that are no prefix code). When a read of the
// stream failed, osError is its errno (EIO when the stream gave none).
// On success sets `*headerBytes` (when given) to the bytes the header took:
// the offset of the first packed byte, which a pipe cannot tell.
Error HuffTree_ReadCodeList(FILE* stream, CodeList& list, uint64_t* headerBytes = nullptr);

// True when no code of the list is the beginning of another (two equal codes
// included).
bool CodeListIO_IsPrefixFree(const SymbolCode* list, uint16_t count);

// ---- the decode run ----

// The work buffer of a run: the input area, then the output area, each sized
// so that no chunk, however damaged, takes a decoder outside it (decoders.h).
inline constexpr size_t kUnsquishWorkBytes = size_t{kDecodeInputArea} + kDecodeOutputArea;

// The state of one decode run, owned by the caller; whatever it still holds
// (the squish stream, the destination, the buffers) is closed and released
// with it.
struct DecodeRun {
  DecodeRun() = default;
  DecodeRun(const DecodeRun&) = delete;
  DecodeRun& operator=(const DecodeRun&) = delete;
  ~DecodeRun();
  FILE* squish = nullptr;
  int dest = -1;             // owned, closed by the run; -1 = none (timing)
  uint8_t* input = nullptr;  // read window: the squish file's bytes, read in large blocks
  uint8_t* output = nullptr; // write batch: decoded chunks, written in large blocks
  uint8_t* area = nullptr;   // one input area, for the chunks near the file's end
  uint64_t total = 0;        // bytes decoded, every repetition counted
  uint64_t base = 0;         // the squish file's bytes before the stream's position (its header)
};

// REQUIRES: `squish` is open for reading at the first packed byte (the header
// reader leaves it there); it may be a pipe. The caller sets run.base to the
// header's size (HuffTree_ReadCodeList), from which damaged chunks' offsets
// count. `destFd` is the destination,
// open for writing, or -1 for none.
// Takes over `squish` and `destFd` (on every path) and takes the run's
// buffers. Fails with kWorkBuffer.
Error Unsquish_Open(FILE* squish, int destFd, DecodeRun& run);

struct UnsquishOptions {
  DecoderKind decoder = DecoderKind::kFast;
  unsigned repeats = 1;    // decoder calls per chunk (timing); the run then uses one thread
  unsigned threads = 1;    // the fast decoder only: 0 = every processor, 1 = the one-thread run
  uint32_t segmentBytes = 0; // packed bytes per piece of a parallel run; 0: the default (tests make it small)
  const Callbacks* callbacks = nullptr; // progress(done squish bytes, file size or 0 if unknown)
};

// REQUIRES: Unsquish_Open succeeded on `run`; `table` was built for the
// squish file's list (and CCodec_BuildFastTable run on it for kFast; without
// it the call fails with kTableMemory); repeats >= 1.
// Reads the squish stream from where it stands to its end in large blocks,
// never seeking, decodes every chunk `repeats` times with the chosen decoder,
// writes it once to the destination in large blocks, and closes both. Each
// chunk sees the input area of the one-thread run: its own bytes, then the
// file's next ones; past the file's end, what the chunks before left there.
// The chunks before a failing one stay written, whatever the thread count.
// Fails with kSquishRead, kDamaged (a chunk that runs past the file's bytes;
// not written; value: its offset in the file), kDestWrite, kDecodedTooBig
// (written first; value: the count) or kUnknownAction.
Error Unsquish_Chunks(DecodeRun& run, const DecodeTable& table, const UnsquishOptions& options);

// REQUIRES: as for Unsquish_Chunks' table; `work` has kUnsquishWorkBytes;
// the header of `squish` ends at offset `start`.
// The run over chunks held in memory: replaces `out` with what the chunks of
// `squish` from `start` on decode to, with options.decoder, once each
// (options.repeats is for the file-level run). Fails as Unsquish_Chunks does,
// with kDamaged's value the chunk's offset in `squish` and kDestWrite when
// `out` cannot grow; `out` holds the chunks before the failing one.
// The fast decoder runs on options.threads threads (the others on one), in
// pieces of `pieceBytes` packed bytes (0: a size picked from the buffer's;
// tests make it small so that small inputs make many pieces).
struct Unsquish_Workspace;
Error Unsquish_Buffer(const DecodeTable& table, std::span<const uint8_t> squish, uint64_t start, uint8_t* work,
                      std::vector<uint8_t>& out, const DecodeOptions& options, uint32_t pieceBytes = 0,
                      Unsquish_Workspace* workspace = nullptr);

// What the parallel run over a buffer keeps from call to call, so that a
// context's later runs start no thread and take no memory: its worker
// threads and its pieces (kept while a run needs no more, or larger, ones).
// Its threads end with it.
struct Unsquish_Workspace {
  Unsquish_Workspace();
  ~Unsquish_Workspace();
  Unsquish_Workspace(const Unsquish_Workspace&) = delete;
  Unsquish_Workspace& operator=(const Unsquish_Workspace&) = delete;
  struct Parts;
  Parts* parts = nullptr; // made on the first parallel run
  // The runs of a call that keeps no context (the free Decode) take the
  // process's shared threads (Workers_Lease) rather than start their own.
  bool sharedThreads = false;
};

struct Unsquish_Out;

// REQUIRES: as for Unsquish_Buffer.
// The run of Unsquish_Buffer with its bytes going to out.room (from
// out.written on; out.written is advanced) or out.sink: the same chunks,
// failures and offsets. The room fails with kOutputTooSmall (value: the bytes
// written) when the next chunk does not fit it, the chunks before it written;
// bytes past those written may have changed. The sink fails with kDestWrite
// when it returns false. On several threads, workers copy the confirmed
// pieces into the room in parallel; the calling thread only confirms the
// chain (and decodes the chunks no worker found); the sink gets the pieces'
// buffers on the calling thread.
Error Unsquish_BufferOut(const DecodeTable& table, std::span<const uint8_t> squish, uint64_t start, uint8_t* work,
                         Unsquish_Out& out, const DecodeOptions& options, Unsquish_Workspace* workspace,
                         uint32_t pieceBytes = 0);


} // namespace trelk

// ---- the run over data that arrives in pieces ----

namespace trelk {

// Where the decoded bytes of a run fed in pieces go: the caller's room
// (`room`, from room[written] on) or, when `sink` is set, the sink.
struct Unsquish_Out {
  std::span<uint8_t> room;
  size_t written = 0;
  const Sink* sink = nullptr;
};

// The bytes after a chunk's start that every run has in hand before it
// decodes the chunk (unless the data end first): a chunk, the next one, and
// the decoder's slack.
inline constexpr size_t kChunkLookahead = 2 * size_t{kChunkMaxBytes} + kDecodeInputSlack;

struct StreamParallel; // the run's parallel form (stream_parallel.cpp)

// The state of a run fed in pieces (DecodeStream), owned by the caller and
// kept from piece to piece and from stream to stream; its buffers are
// released with it.
struct StreamRun {
  StreamRun() = default;
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;
  ~StreamRun();

  uint8_t* carry = nullptr;  // data bytes [carryFirst, carryFirst + carryHeld)
  uint8_t* area = nullptr;   // the run's one input area
  uint8_t* output = nullptr; // a chunk's output when the caller's room is short
  const DecodeTable* table = nullptr;
  DecoderKind decoder = DecoderKind::kFast;
  uint64_t base = 0;       // the data's offset in the stream (the header's size)
  uint64_t chunk = 0;      // data offset of the next chunk to decode
  uint64_t carryFirst = 0;
  size_t carryHeld = 0;
  uint32_t previousLength = 0;
  uint32_t pendingAt = 0;  // output[pendingAt, pendingAt + pending) still to hand out
  uint32_t pending = 0;
  bool ended = false;      // the data's end was reached without a failure
  Error failed;            // the run's failure, once found

  // The run on several threads (StreamRun_OpenParallel), kept from
  // stream to stream.
  StreamParallel* async = nullptr;
  bool parallelOn = false;
};

// Takes the run's buffers, once; fails with kWorkBuffer.
Error StreamRun_Open(StreamRun& run);

// REQUIRES: StreamRun_Open succeeded; `table` as for Unsquish_Chunks and
// kept while the run lasts.
// Starts a run over data that begin at stream offset `base`.
void StreamRun_Begin(StreamRun& run, const DecodeTable& table, DecoderKind decoder, uint64_t base);

// REQUIRES: StreamRun_Begin was called; `in` continues the data where the
// bytes taken so far end.
// Takes bytes of `in` (`read` receives how many) and decodes every chunk
// they complete, as Unsquish_Buffer would decode them, with the same views,
// failures and offsets (counted from the stream's start). `last`: the data end
// with `in`. Stops early only when the room is full; a chunk decoded that
// does not fit stays pending and goes out first on the next call. A failure is
// returned once the bytes before it are out, and on every later call.
Error StreamRun_Feed(StreamRun& run, std::span<const uint8_t> in, size_t& read, bool last, Unsquish_Out& out);

// REQUIRES: StreamRun_Begin was called, with kFast; threads >= 2.
// Makes the run's chunks decode on `threads` workers from here on: each
// feed's bytes are copied into pieces that the workers decode while the
// caller goes on; the same bytes, failures and offsets as on one thread.
// Takes the pieces once (kWorkBuffer without memory); the workers start with
// the first feed and end with the stream (its end, a failure, the next
// StreamRun_Begin, or the run's end).
Error StreamRun_OpenParallel(StreamRun& run, unsigned threads);

} // namespace trelk
