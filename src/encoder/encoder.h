// SPDX-License-Identifier: MIT
// The encoder's steps, in the order `ok e` takes them: count the byte values,
// build the Huffman tree, walk it into the symbol/code list, fit the list to
// the decoder, and (after the header, squish.h) pack the source into chunks.
// Every step keeps its state in its arguments, so two threads may encode at
// once with their own objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "trelk/trelk.h"
#include "common/callbacks.h"
#include "common/format.h"
#include "common/platform.h"

namespace trelk {

class Workers_Pool; // common/pool.h

// ---- byte frequency count ----

// Counter b (0..255) counts byte value b; counter 256 belongs to the end
// symbol and is never changed by the count. 64-bit, so sources of 4 GiB and
// more are counted exactly.
using FrequencyCounts = uint64_t[kSymbolCount];

// Adds the counts of the source `sourceFd` to `table` (never clears it),
// reading it with pread from offset 0 to its end, so the descriptor's own
// position is neither used nor moved (an unlinked spool file works as well
// as a named one). A regular file is read in pieces on `threads` threads
// (0: Platform_Threads(0)), each with its own table, summed at the end; the
// sum is the one-thread count. A descriptor that cannot tell its size is read
// on one thread until a read gives nothing; the caller refuses sources that
// are not regular files (kSourceNotRegular), since the encoding pass must
// read the same bytes again. Calls callbacks->progress on the calling thread
// every few MiB. Fails with kEncodeBuffers when its buffers cannot be had,
// or kSourceRead (osError: errno; the table may then hold part of the counts).
// The count runs on the threads of `pool`; without it, on the process's
// shared threads (Workers_Lease).
Error CountByteFrequencies(Workers_Pool& pool, int sourceFd, FrequencyCounts& table, unsigned threads,
                           const Callbacks* callbacks = nullptr);
Error CountByteFrequencies(int sourceFd, FrequencyCounts& table, unsigned threads,
                           const Callbacks* callbacks = nullptr);

// Reads the pipe `fd` to its end, adding its counts to `counts`, and writes
// every byte to the file `spool` at its place (the copy the encoding pass
// reads, since a pipe gives its bytes once). The calling thread only reads
// the pipe, a part after the other; `threads` workers of `pool` (0: every
// processor) count the parts that have come and write them with positioned
// writes, so the copy and the count keep up with the pipe; the counts and
// the spool are the one thread's. Short of memory for a part per worker it
// counts on the calling thread. Reports progress (total 0: a pipe's size is
// not known). Fails with kEncodeBuffers, kSourceRead or kSpoolWrite, the
// first in the pipe's order.
Error Frequency_CountPipe(Workers_Pool& pool, int fd, int spool, FrequencyCounts& counts, unsigned threads,
                          const Callbacks& callbacks);

// The counting loop itself, for bytes held in memory.
void Frequency_CountBlock(const uint8_t* bytes, uint32_t n, FrequencyCounts& table);

// ---- Huffman tree ----
//
// Every symbol gets a leaf, whatever its count, so every symbol ends up with
// a code. The merge takes nodes from two first-in-first-out queues (the
// sorted leaves, then the internal nodes in the order they are made) with
// fixed tie rules, so one set of counts always gives one tree:
//   - leaves are sorted by count with a stable sort: equal counts stay in
//     ascending symbol order;
//   - on equal counts at the two queue heads the leaf is taken;
//   - of the two nodes merged the lower one goes to the 0 branch (`left`),
//     the first pick when their heights are equal.

struct HuffNode {
  HuffNode* left;  // 0 branch; null in a leaf
  HuffNode* right; // 1 branch; null in a leaf
  uint64_t count;  // leaf: the symbol's count; internal: sum of the children
  uint16_t symbol; // leaf only
  uint8_t height;  // 0 in a leaf; 1 + the taller child's height
};

// Count of the one sentinel node that ends both queues; no real node reaches
// it as long as the counts sum to less (they are the byte counts of a file).
inline constexpr uint64_t kHuffSentinelCount = UINT64_MAX;
inline constexpr uint16_t kHuffMaxSymbols = 511; // 2n nodes and the sentinel fit the block
inline constexpr uint32_t kHuffNodeBlock = 1024;

// A tree and the block its nodes live in, released with the object.
struct HuffTree {
  std::unique_ptr<HuffNode, Platform_ReleaseBlock> nodes; // kHuffNodeBlock nodes, taken by the first build
  const HuffNode* root = nullptr;
};

// REQUIRES: the counts sum to less than kHuffSentinelCount.
// Builds the tree for counts[0..n-1] into `tree` (a later build reuses the
// block and ends the earlier tree). Fails with kTreeBuild when n is outside
// 2..kHuffMaxSymbols or the node block cannot be had (tree untouched).
Error HuffTree_Create(uint16_t n, const uint64_t* counts, HuffTree& tree);

// ---- symbol/code list ----

// Walks the tree depth first, 0 branch first, which visits the leaves in
// ascending code order, into `list` with its code index. Returns the number of
// entries (list.count): kSymbolCount for every tree HuffTree_Create builds. A
// leaf deeper than 255 branches gets length 255; deeper than 64 its code bytes
// hold only the first 64 bits. Such a list never fits the decoder and
// FitCode_Fit replaces it.
uint16_t HuffTree_ToCodeList(const HuffTree& tree, CodeList& list);

// Rebuilds the code index of a list made some other way.
void CodeList_Index(CodeList& list);

// The entry of `symbol`: one indexed load for a byte value, a search of the
// list for the end symbol; null when the list lacks the symbol.
const SymbolCode* HuffTree_FindCode(const CodeList& list, uint16_t symbol);

// ---- fitting the list to the decoder ----
//
// The decode table has room for kCCodecMaxExtraPages pages beyond the root
// (codec.h) and the packer writes codes of at most kPackerMaxCodeBits bits. A
// Huffman tree over few distinct byte values can need more (one byte value
// alone gives 128 pages); such a list is replaced by another complete prefix
// code that fits.

// True when the list fits the decode table and the packer.
bool FitCode_Fits(const SymbolCode* list, uint16_t count);

// REQUIRES: `list` holds one entry for each of the kSymbolCount symbols, made
// from `counts`.
// Leaves a list that fits untouched. Otherwise rewrites it, in ascending code
// order, as a complete prefix code over all symbols that fits, as cheap for
// these counts as it can, and rebuilds the code index. Fails with kFitMemory
// (list untouched) when the memory for that search cannot be had.
Error FitCode_Fit(const FrequencyCounts& counts, CodeList& list);

// ---- from the counts to the code ----

// The steps above in one: builds the tree for `counts` (all kSymbolCount
// symbols), walks it into `list` and fits the list (FitCode_Fit), so `list`
// ends with its code index and fits the decoder and the packer. Calls
// callbacks.step with Step::kTree before the tree is built and Step::kList
// before the list is made (fd -1). Fails with kTreeBuild or kFitMemory.
Error Encoder_FitCode(const FrequencyCounts& counts, CodeList& list, const Callbacks& callbacks = {});

// What one code byte of the header (" %02x") costs in the squish file; the
// fitted code counts it, so symbols that never occur get short codes.
inline constexpr uint32_t kFitHeaderBitsPerCodeByte = 3 * 8;

// The code lengths (by symbol, kSymbolCount of them) that FitCode_Fit gives a
// list that does not fit, counting headerBitsPerCodeByte for each code byte of
// the header; returns the pages beyond the root they need, or fails with
// kFitMemory. For measuring the fit.
Error FitCode_Lengths(const FrequencyCounts& counts, uint32_t headerBitsPerCodeByte,
                      uint8_t* lengths, uint32_t& pages);

// ---- the encoding pass ----

// Room the packer needs for one block: every code at its longest, plus the
// 8 bytes its word-wide stores may touch past the last byte.
inline constexpr uint32_t kPackBufferBytes = ((kBlockBytes + 1) * kPackerMaxCodeBits + 7) / 8 + 8;

// REQUIRES: no code in `list` is longer than kPackerMaxCodeBits; `out` has
// room for kPackBufferBytes.
// Packs n source bytes and then `endSymbol`, most significant bit first, with
// zero bits after the end code up to the byte boundary. Stores the chunk's
// size in bytes in `size` and returns it; the size may exceed kChunkMaxBytes
// but never the buffer.
uint32_t HuffTree_EncodeBlock(const CodeList& list, uint16_t n, uint16_t endSymbol, uint8_t* out,
                              uint32_t& size, const uint8_t* in);

// How many of the n bytes at `in`, from the first, fit one chunk together
// with the end code: all n for every block whose chunk fits.
uint16_t HuffTree_BytesThatFit(const CodeList& list, uint16_t n, uint16_t endSymbol,
                               const uint8_t* in);

// REQUIRES: `list` has its code index and fits (FitCode_Fits); `squishFd` is
// open for writing, positioned after the header; `expectedBytes` is the size
// the count found.
// Reads the source `sourceFd` again with pread from offset 0, in blocks of
// kBlockBytes, and appends their chunks to `squishFd` in source order, one
// write per piece (2 MiB of source). The pieces are packed on `threads`
// threads (0: Platform_Threads(0)); every thread count writes the one-thread
// file byte for byte. Neither descriptor is closed. Calls callbacks->progress on
// the calling thread every few MiB. Fails with kSourceReread (osError),
// kSourceChanged (the source is not, or no longer, `expectedBytes` long;
// value: the bytes read, or the size found before reading), kEncodeBuffers,
// kChunkTooBig or kSquishWrite (osError); what was written stays (the caller
// removes the file). With `spool`, the source is a spool of the caller's
// that nothing reads again: each part's storage goes back to the file
// system once it is read (its size stays), so the pages go on the workers
// while the pass runs instead of all at the spool's close, after the pass.
// The pass runs on the threads of `pool`; without it, on the process's
// shared threads.
Error Encode_PackFile(Workers_Pool& pool, const CodeList& list, int sourceFd, int squishFd, uint64_t expectedBytes,
                      EncodeStats& stats, unsigned threads, const Callbacks* callbacks = nullptr, bool spool = false);
Error Encode_PackFile(const CodeList& list, int sourceFd, int squishFd, uint64_t expectedBytes, EncodeStats& stats,
                      unsigned threads, const Callbacks* callbacks = nullptr, bool spool = false);

// REQUIRES: as for Encode_PackFile's list.
// Appends the chunks of `source`, one block after another (Format_Blocks),
// to `squish` and adds their sizes to `squished`. Fails with kChunkTooBig or
// kEncodeBuffers (what came before stays appended). `squish` growing past
// the memory there is throws std::bad_alloc. options.threads: as for
// Encode_PackFile, on the threads of `pool`.
Error Encode_PackBuffer(Workers_Pool& pool, const CodeList& list, std::span<const uint8_t> source,
                        std::vector<uint8_t>& squish, uint64_t& squished, const EncodeOptions& options = {});

// The most chunk bytes a source of `sourceBytes` bytes can give, whatever it
// holds: every code at its longest, and each block split as far as it goes,
// every chunk with its end code and last byte.
uint64_t Encode_ChunksBound(uint64_t sourceBytes);

// As Encode_PackBuffer, with each piece's chunks handed to `write` on the
// calling thread, in source order, in place of an append; a failure of
// `write` ends the pass and is returned. Adds the chunks' sizes to
// `squished`.
Error Encode_PackBufferTo(Workers_Pool& pool, const CodeList& list, std::span<const uint8_t> source,
                          const std::function<Error(const uint8_t* bytes, size_t n)>& write, uint64_t& squished,
                          const EncodeOptions& options = {});

// REQUIRES: as for Encode_PackFile's list; block.size() <= kBlockBytes.
// Appends the chunks of one block to `squish` exactly as Encode_PackBuffer
// packs that block within a source (the empty block: the end code alone), and
// adds their sizes to `squished`. The packing happens in `scratch`, sized by
// the first call and kept, so a caller packing block by block allocates
// nothing more than `squish` grows. Fails with kChunkTooBig (what came before
// stays appended). `squish` or `scratch` growing past the memory there is
// throws std::bad_alloc.
Error Encode_PackBlock(const CodeList& list, std::span<const uint8_t> block, std::vector<uint8_t>& scratch,
                       std::vector<uint8_t>& squish, uint64_t& squished);

// The count of a source held in memory, on options.threads threads of
// `pool` as CountByteFrequencies counts a file: adds to `counts`. Fails with
// kEncodeBuffers when memory runs out.
Error Encode_CountBuffer(Workers_Pool& pool, std::span<const uint8_t> source, FrequencyCounts& counts,
                         const EncodeOptions& options = {});

// ---- a source given in pieces ----

// The count and the packing of a source that comes in pieces of any size
// (PieceEncoder): the bytes of Encode_CountBuffer and Encode_PackBuffer over
// the pieces' concatenation, however they are cut. Pieces of several MiB
// run on options.threads threads of `pool`; smaller ones on the calling
// thread, where handing them to threads would cost more than it saves.
class Encode_Pieces {
public:
  // Adds the counts of `piece`. Fails as Encode_CountBuffer.
  Error Count(Workers_Pool& pool, std::span<const uint8_t> piece, FrequencyCounts& counts,
              const EncodeOptions& options);
  // Appends to `squish` the chunks of every block the pieces so far
  // complete, and adds their sizes to `squished`; the bytes of a block that
  // spans pieces wait until it is whole. Fails as Encode_PackBuffer.
  Error Pack(Workers_Pool& pool, const CodeList& list, std::span<const uint8_t> piece, std::vector<uint8_t>& squish,
             uint64_t& squished, const EncodeOptions& options);
  // Appends the last block's chunks: the bytes waiting, or the empty block
  // when the whole source was empty (`empty`). Then ready for another source.
  Error Finish(const CodeList& list, bool empty, std::vector<uint8_t>& squish, uint64_t& squished);
  // Forgets the bytes waiting, keeping the buffers.
  void Reset() { carry_.clear(); }

private:
  std::vector<uint8_t> carry_;   // the bytes of the block not yet whole
  std::vector<uint8_t> scratch_; // the packer's room for one block
};

} // namespace trelk
