// SPDX-License-Identifier: MIT
// libtrelk: static Huffman coding over the 256 byte values and an end
// symbol, a text header, packed chunks of at most 24576 bytes, and
// table-driven decoders that give identical bytes.
//
// This header is the library's whole stable interface (C++20); the C face is
// trelk_c.h. Within one major version a program built against it keeps
// building and keeps its behaviour.
//
//   Encode / Decode           one squish file held in memory, into a vector
//                             or into memory the caller sized (EncodeBound)
//   Encoder                   a context that encodes many buffers on threads
//                             it keeps
//   Decoder                   a context that decodes many squish buffers
//                             without allocating per call
//   PieceEncoder              Encode of a source given in pieces, read twice
//   Decode into memory / Sink the decoded bytes into memory the caller sized,
//                             or handed to the caller's sink in order
//   DecodeStream              a squish file that arrives in pieces, decoded
//                             as its chunks become whole
//   EncodeFile / DecodeFile   what `trelk ok e` and `trelk ok d|D|f` do on
//                             disk, the cleanup after a failure included
//
// Every call that can fail returns an Error: kind kNone on success. Nothing
// prints, ends the process or keeps state between calls; objects the caller
// owns hold what a call needs, so threads with their own objects may work at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "trelk/trelk_common.h" // the version macros, TRELK_API

namespace trelk {

// "MAJOR.MINOR.PATCH" of the library the program runs with.
TRELK_API const char* Version();

// ---- errors ----

enum class ErrorKind : uint8_t {
  kNone = 0,
  // Encoding.
  kSourceOpen,       // the source cannot be opened for the count
  kSourceRead,       // a read of the source failed during the count
  kSourceNotRegular, // the source is a device: it cannot be read twice alike
  kTreeBuild,        // the tree cannot be built (no memory for its nodes)
  kFitMemory,        // no memory to fit the code to the decode table
  kHeaderWrite,      // the header could not be written to the squish stream
  kSourceReopen,     // the encoding pass cannot open the source again
  kSourceReread,     // a read of the source failed during the encoding pass
  kSourceChanged,    // the encoding pass read another number of bytes than the count (value: bytes read)
  kEncodeBuffers,    // no memory for the encoding pass's buffers
  kChunkTooBig,      // a chunk came out longer than kChunkMaxBytes (value: its size)
  kSquishWrite,      // a chunk write or the close of the squish stream failed
  kSquishCreate,     // the squish file cannot be created
  kSpoolWrite,       // a source read from a pipe cannot be copied to the spool folder
  kSameFile,         // source and squish file (or squish file and destination) are one file
  // Decoding.
  kSquishOpen,       // the squish file cannot be opened
  kHeaderRead,       // the header is unreadable or not a usable prefix code (value: the header line
                     // where reading stopped: 1 the count, k + 1 entry k)
  kTableMemory,      // no memory for the decode table
  kTableFull,        // the code needs more table pages than there are
  kDestCreate,       // the destination cannot be created
  kWorkBuffer,       // no memory for the decode run's work buffer
  kSquishRead,       // a read of the squish file failed
  kDamaged,          // a chunk runs past the bytes the file holds (value: the chunk's offset)
  kDestWrite,        // a write or the close of the destination failed
  kDecodedTooBig,    // a chunk decoded to more than kBlockBytes (value: the count)
  kUnknownAction,    // the portable decoder met an action byte no table holds (value: the byte)
  // Decoding into the caller's memory.
  kOutputTooSmall,   // the bytes do not fit the room the caller gave (value: a decode's bytes written,
                     // an encode's squish size)
  // The C face (trelk_c.h).
  kInvalidArgument,  // a null pointer the call needs, an unknown decoder, a position past its buffer (value:
                     // the argument's place in the call, from 1)
};

struct [[nodiscard]] Error {
  ErrorKind kind = ErrorKind::kNone;
  uint64_t value = 0; // the fact named in the kind's comment, else 0
  int osError = 0;    // errno of the system call that failed, else 0

  // True for a failure, so `if (Error e = Step(...)) return e;` reads right.
  explicit operator bool() const { return kind != ErrorKind::kNone; }
};

// A short English description of the error, for programs that have no texts
// of their own; the trelk program uses its own.
TRELK_API const char* ErrorText(Error error);

// ---- options ----

// Where decoded bytes go, in order: `write` is called on the calling thread
// with each run of decoded bytes, which stay valid only during the call (they
// are the library's own buffers, handed over without a copy). Returning false
// stops the decode, which then fails with kDestWrite.
struct Sink {
  void* user = nullptr;
  bool (*write)(void* user, const uint8_t* bytes, size_t n) = nullptr;
};

enum class DecoderKind : uint8_t {
  kThreaded, // the threaded decoder (`ok d`)
  kPortable, // the portable decoder (`ok D`)
  kFast,     // the fast-table decoder (`ok f`)
};

// What EncodeFile and DecodeFile report while they work, on the calling
// thread; any member may be null. The other calls report nothing.
struct Progress {
  void* user = nullptr;
  // Bytes done of the total (source bytes for an encode, squish bytes for a
  // decode), at most every MiB or so.
  void (*progress)(void* user, uint64_t done, uint64_t total) = nullptr;
  // Decode: the bytes decoded so far, just before each progress call.
  void (*decoded)(void* user, uint64_t bytes) = nullptr;
};

// threads: 0 = every processor the process may run on; 1 = the one-thread
// run, which every other count reproduces byte for byte.
struct EncodeOptions {
  unsigned threads = 0;
  Progress callbacks = {};
};

struct DecodeOptions {
  DecoderKind decoder = DecoderKind::kFast;
  unsigned threads = 0; // the fast decoder only; the others run on one thread
  Progress callbacks = {};
};

// ---- whole buffers ----

// Replaces `squish` with the squish file of `source`: header and chunks, byte
// for byte what `trelk ok e` writes. Fails with kFitMemory, kEncodeBuffers or
// kTreeBuild when memory runs out.
TRELK_API Error Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish,
                       const EncodeOptions& options = {});

// The most bytes Encode writes for a source of `sourceBytes` bytes, whatever
// they hold: the longest header and every byte at the longest code (7 bytes a
// source byte, and a few more a block). Ordinary data takes far less (text
// about half its size), so a caller that sizes its memory by the bound only
// touches the part written. SIZE_MAX when the bound does not fit a size_t.
TRELK_API size_t EncodeBound(size_t sourceBytes);

// Writes the squish file of `source` into `squish`, from its first byte, and
// sets `written` to its size: the bytes of the vector form. Fails as that
// does, and with kOutputTooSmall when the file does not fit `squish`: value
// the squish file's size (found by finishing the pass without writing), so
// that a second call with that much room succeeds; `written` is then 0 and
// the bytes of `squish` may have changed. A `squish` of EncodeBound bytes
// always has room.
TRELK_API Error Encode(std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
                       const EncodeOptions& options = {});

// Replaces `out` with the bytes that `squish` decodes to. Fails as a decode
// does: kHeaderRead, kTableFull, kTableMemory, kWorkBuffer, kDamaged (value:
// the chunk's offset in `squish`), kDecodedTooBig, kUnknownAction. `out` then
// holds the chunks before the failing one.
TRELK_API Error Decode(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options = {});

// Writes the bytes that `squish` decodes to into `out`, from its first byte,
// and sets `written` to their number. Fails as the vector form does, and with
// kOutputTooSmall (value: the bytes written) when the next chunk does not fit
// what is left of `out`; the chunks before the failing one stay written in
// every case, and `written` counts them. Bytes of `out` past `written` may
// have changed. With several threads, workers decode the chunks and copy them
// into place; the calling thread only checks that each follows the last.
TRELK_API Error Decode(std::span<const uint8_t> squish, std::span<uint8_t> out, size_t& written,
                       const DecodeOptions& options = {});

// Hands the bytes that `squish` decodes to to `sink`, in order, as the
// chunks are confirmed (several chunks' bytes at once where they lie one
// after the other). Fails as the vector form does, with kDestWrite when the
// sink returns false; the sink has then received the chunks before the
// failing one.
TRELK_API Error Decode(std::span<const uint8_t> squish, const Sink& sink, const DecodeOptions& options = {});

// An encode context, owned by the caller: the worker threads of its counts
// and packs are started on first use and kept, so a program that encodes
// many buffers starts no thread per call after the first (a larger thread
// count than before may start more once). Its worker threads end with it.
// The bytes are those of trelk::Encode. One Encoder serves one thread at a
// time.
class Encoder {
public:
  TRELK_API Encoder();
  TRELK_API ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  TRELK_API Encoder(Encoder&&) noexcept;
  TRELK_API Encoder& operator=(Encoder&&) noexcept;

  // As trelk::Encode.
  TRELK_API Error Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish,
                         const EncodeOptions& options = {});
  TRELK_API Error Encode(std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
                         const EncodeOptions& options = {});

  struct State; // opaque: the library's own

private:
  std::unique_ptr<State> state_;
};

// A decode context, owned by the caller: its tables, work buffers, pieces and
// worker threads are taken on first use and kept, so a program that decodes
// many squish buffers allocates nothing per call after the first (a larger
// thread count or a larger buffer than before may take more once). Its
// worker threads end with it. One Decoder serves one thread at a time.
class Decoder {
public:
  TRELK_API Decoder();
  TRELK_API ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  TRELK_API Decoder(Decoder&&) noexcept;
  TRELK_API Decoder& operator=(Decoder&&) noexcept;

  // As trelk::Decode.
  TRELK_API Error Decode(std::span<const uint8_t> squish, std::vector<uint8_t>& out,
                         const DecodeOptions& options = {});
  TRELK_API Error Decode(std::span<const uint8_t> squish, std::span<uint8_t> out, size_t& written,
                         const DecodeOptions& options = {});
  TRELK_API Error Decode(std::span<const uint8_t> squish, const Sink& sink, const DecodeOptions& options = {});

  struct State; // opaque: the library's own

private:
  std::unique_ptr<State> state_;
};

// ---- streams ----

// The caller's buffers for one DecodeStream call, in the manner of a stream
// decoder that reports how far it got in both: the call takes squish bytes
// from in[read] on and puts decoded bytes at out[written] on, and advances
// `read` and `written` past what it took and gave.
struct StreamBuffers {
  std::span<const uint8_t> in;
  size_t read = 0;
  std::span<uint8_t> out;
  size_t written = 0;
};

// A squish file that arrives in pieces of any size (a socket, a pipe, an HTTP
// body), decoded as it comes: as soon as a chunk and the bytes a decoder may
// look at after it are there, its bytes are handed out. The stream ends with
// the errors, values and offsets (counted from the stream's first byte) that
// Decode gives for all its bytes at once; a stream that ends inside a chunk is
// kDamaged at that chunk's offset, as a cut file is.
//
// With the fast decoder on more than one thread (options.threads), the
// stream is cut into pieces of 256 KiB that the stream's own worker threads
// (kept while it lives) decode while the caller goes on feeding; the bytes
// are those of one thread, and a piece's chunks come out once the piece and
// the lookahead after it are there (or the stream has ended).
//
// Memory: the header, the tables and one window, whatever the stream's
// length: about 320 KB on one thread, the pieces in flight (threads + 2,
// about 2.8 MB each) on several. A reused DecodeStream allocates nothing
// after its first stream (unless a later one has a longer header or more
// threads). One DecodeStream serves one thread at a time.
class DecodeStream {
public:
  TRELK_API DecodeStream();
  TRELK_API ~DecodeStream();
  DecodeStream(const DecodeStream&) = delete;
  DecodeStream& operator=(const DecodeStream&) = delete;
  TRELK_API DecodeStream(DecodeStream&&) noexcept;
  TRELK_API DecodeStream& operator=(DecodeStream&&) noexcept;

  // Starts a new stream, decoded with `options`. The last stream, and its error, are
  // forgotten; the memory is kept. A new DecodeStream starts as Reset({}).
  TRELK_API void Reset(const DecodeOptions& options = {});

  // Takes squish bytes from `buffers.in` and puts decoded ones into
  // `buffers.out`. `last`: the stream ends with buffers.in. Returns when all of
  // `in` is taken and every byte it completes is handed out, or when `out` is
  // full (call again with more room; a chunk that does not fit is kept and
  // handed out first next time). Once failed, every call returns the failure,
  // after the bytes before it are handed out (the bytes of a kDecodedTooBig
  // chunk first, as Decode leaves them). Fails with kWorkBuffer when memory
  // for the window or the header runs out.
  TRELK_API Error Decode(StreamBuffers& buffers, bool last = false);

  // The same with the decoded bytes handed to `sink` (all of `in` is taken).
  TRELK_API Error Decode(std::span<const uint8_t> in, bool last, const Sink& sink);

  // True once the stream has ended (a call with `last` took its last byte)
  // without a failure and every decoded byte has been handed out.
  TRELK_API bool Done() const;

  struct State; // opaque: the library's own

private:
  std::unique_ptr<State> state_;
};

// ---- encoding from pieces, in two passes ----

// Encode of a source the program holds in pieces and can give twice in the
// same order (its own file format, a database blob, an mmap): the output is
// byte for byte Encode of the pieces' concatenation, however they are cut.
//
// One pass cannot do it: the code of every chunk, the first one included,
// comes from the counts of the whole source, and the header that states the
// code comes first in the squish file. So the pieces are counted first, all
// of them; then the header is made; then the same pieces are packed.
//
//   PieceEncoder encoder;
//   for (auto piece : pieces) encoder.Count(piece);
//   encoder.Header(squish);
//   for (auto piece : pieces) encoder.Pack(piece, squish);
//   encoder.Finish(squish);          // checking each Error
//
// Header, Pack and Finish append to `squish` (clear it between calls to
// write the bytes on as they come). Pack keeps the last partial block of
// 16 KiB until the next piece or Finish, so its output per call follows the
// blocks, not the pieces. A call out of this order, and a packing pass with
// another number of bytes than the count, fails with kSourceChanged (value:
// the bytes packed, or counted when the count is the one at fault); after
// any failure the object must be reset. Finish (or Reset) readies it for
// another source; it keeps its buffers and its worker threads. One
// PieceEncoder serves one thread at a time; options.threads as for Encode,
// for pieces of several MiB.
class PieceEncoder {
public:
  TRELK_API explicit PieceEncoder(const EncodeOptions& options = {});
  TRELK_API ~PieceEncoder();
  PieceEncoder(const PieceEncoder&) = delete;
  PieceEncoder& operator=(const PieceEncoder&) = delete;
  TRELK_API PieceEncoder(PieceEncoder&&) noexcept;
  TRELK_API PieceEncoder& operator=(PieceEncoder&&) noexcept;

  // The first pass: adds the piece's byte counts. Fails with kEncodeBuffers.
  TRELK_API Error Count(std::span<const uint8_t> piece);
  // Ends the count: fits the code to it and appends the header. Fails with
  // kTreeBuild, kFitMemory or kEncodeBuffers.
  TRELK_API Error Header(std::vector<uint8_t>& squish);
  // The second pass: appends the chunks of every block the pieces so far
  // complete. Fails with kSourceChanged (more bytes than counted),
  // kChunkTooBig or kEncodeBuffers.
  TRELK_API Error Pack(std::span<const uint8_t> piece, std::vector<uint8_t>& squish);
  // Appends the last block's chunks (the end code alone for an empty
  // source) and readies the object for another source. Fails with
  // kSourceChanged (fewer bytes than counted), kChunkTooBig or kEncodeBuffers.
  TRELK_API Error Finish(std::vector<uint8_t>& squish);
  // Forgets the source begun, keeping the buffers.
  TRELK_API void Reset();

  struct State; // opaque: the library's own

private:
  std::unique_ptr<State> state_;
};

// ---- files ----

struct EncodeStats {
  uint64_t sourceBytes = 0;   // bytes read from the source
  uint64_t squishedBytes = 0; // bytes of all chunks (the header not counted)
};

// Encodes the file `sourceName` into a new file `squishName`, as `trelk ok e`
// does. A source that is a pipe or socket is copied to an unlinked file in
// TMPDIR (else /tmp) while it is counted. On a failure the squish file is
// removed (or, behind a symbolic link, emptied) and the error says which step
// failed, with the system's errno where one failed.
TRELK_API Error EncodeFile(const char* sourceName, const char* squishName, EncodeStats& stats,
                           const EncodeOptions& options = {});

// Decodes the squish file `squishName` (a regular file or a pipe) into a new
// file `destName`, as `trelk ok d|D|f` do; destName null decodes without
// writing (timing). `total` receives the bytes decoded. The chunks before a failing one stay written, as the program
// documents.
TRELK_API Error DecodeFile(const char* squishName, const char* destName, uint64_t& total,
                           const DecodeOptions& options = {});

} // namespace trelk
