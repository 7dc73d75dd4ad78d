// SPDX-License-Identifier: MIT
#include "trelk/trelk.h"

namespace trelk {

// The # operator turns its argument into a string exactly as written, without expanding it first,
// so TRELK_TEXT(TRELK_VERSION_MAJOR) used directly would give the macro's name, not its number.
#define TRELK_TEXT(x) #x
// This extra level makes the preprocessor expand the three arguments before TRELK_TEXT quotes
// them. Adjacent literals then join into one: 1, 2 and 3 become "1" "." "2" "." "3", which is
// "1.2.3".
#define TRELK_VERSION_TEXT(major, minor, patch) TRELK_TEXT(major) "." TRELK_TEXT(minor) "." TRELK_TEXT(patch)
const char* Version() { return TRELK_VERSION_TEXT(TRELK_VERSION_MAJOR, TRELK_VERSION_MINOR, TRELK_VERSION_PATCH); }


// Looks only at `kind`; an errno carried in the same Error is not part of the text, so a caller
// that wants the system's reason must add it. Each result is a string literal: nothing is
// allocated, even for the out-of-memory kinds, and the caller must not free it. The switch has no
// default, so compilers that check enum switches can report a kind left without a case.
const char* ErrorText(Error error) {
  switch (error.kind) {
    case ErrorKind::kNone: return "no error";
    case ErrorKind::kSourceOpen: return "the source cannot be opened";
    case ErrorKind::kSourceRead: return "a read of the source failed";
    case ErrorKind::kSourceNotRegular: return "the source is not a regular file";
    case ErrorKind::kTreeBuild: return "the Huffman tree cannot be built";
    case ErrorKind::kFitMemory: return "no memory to fit the code to the decode table";
    case ErrorKind::kHeaderWrite: return "the header cannot be written";
    case ErrorKind::kSourceReopen: return "the source cannot be opened again";
    case ErrorKind::kSourceReread: return "a read of the source failed during encoding";
    case ErrorKind::kSourceChanged: return "the source changed while it was encoded";
    case ErrorKind::kEncodeBuffers: return "no memory for the encoding buffers";
    case ErrorKind::kChunkTooBig: return "a chunk is too big";
    case ErrorKind::kSquishWrite: return "a write of the squish file failed";
    case ErrorKind::kHeaderRead: return "the header is not readable or not a usable code";
    case ErrorKind::kTableMemory: return "no memory for the decode table";
    case ErrorKind::kTableFull: return "the code needs more decode table pages than exist";
    case ErrorKind::kDestCreate: return "the destination cannot be created";
    case ErrorKind::kWorkBuffer: return "no memory for the decode buffer";
    case ErrorKind::kSquishRead: return "a read of the squish file failed";
    case ErrorKind::kDamaged: return "a chunk runs past the end of the squish data";
    case ErrorKind::kDestWrite: return "a write of the destination failed";
    // A block is at most kBlockBytes, 16384 bytes (common/format.h).
    case ErrorKind::kDecodedTooBig: return "a chunk decodes to more than a block";
    case ErrorKind::kUnknownAction: return "the decode table holds an unknown action byte";
    case ErrorKind::kOutputTooSmall: return "the output room is too small";
    case ErrorKind::kInvalidArgument: return "an argument the call does not take";
    case ErrorKind::kSquishCreate: return "the squish file cannot be created";
    case ErrorKind::kSpoolWrite: return "the source cannot be copied to the spool folder";
    case ErrorKind::kSameFile: return "the two names are one file";
    case ErrorKind::kSquishOpen: return "the squish file cannot be opened";
  }
  // Reached when `kind` matches no case, such as an out-of-range number cast to ErrorKind; without
  // this return the function would run off its end, which is undefined behaviour.
  return "unknown error";
}

} // namespace trelk
