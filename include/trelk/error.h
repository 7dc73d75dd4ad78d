// How a libtrelk call fails: every call that can fail returns an Error, and
// an Error that is not kNone says which step failed and carries the one fact
// a message needs. The library never prints and never ends the process; the
// trelk program turns each kind into its one line of text and exit status.
#pragma once

#include <cstdint>

namespace trelk {

enum class ErrorKind : uint8_t {
  kNone = 0,
  // Encoding.
  kSourceOpen,       // the source cannot be opened for the count
  kSourceRead,       // a read of the source failed during the count
  kSourceNotRegular, // the source is not a regular file (a pipe, a device): it cannot be read twice alike
  kTreeBuild,        // the tree cannot be built (no memory for its nodes)
  kFitMemory,        // no memory to fit the code to the decode table
  kHeaderWrite,      // the header could not be written to the squish stream
  kSourceReopen,     // the encoding pass cannot open the source again
  kSourceReread,     // a read of the source failed during the encoding pass
  kSourceChanged,    // the encoding pass read another number of bytes than the count (value: bytes read)
  kEncodeBuffers,    // no memory for the encoding pass's buffers
  kChunkTooBig,      // a chunk came out longer than kChunkMaxBytes (value: its size)
  kSquishWrite,      // a chunk write or the close of the squish stream failed
  // Decoding.
  kHeaderRead,       // the header is unreadable or not a usable prefix code
  kTableMemory,      // no memory for the decode table
  kTableFull,        // the code needs more table pages than there are
  kDestCreate,       // the destination cannot be created
  kWorkBuffer,       // no memory for the decode run's work buffer
  kSquishRead,       // a read of the squish file failed
  kDamaged,          // a chunk runs past the bytes the file holds (value: the chunk's offset)
  kDestWrite,        // a write or the close of the destination failed
  kDecodedTooBig,    // a chunk decoded to more than kBlockBytes (value: the count)
  kUnknownAction,    // the portable decoder met an action byte no table holds (value: the byte)
};

struct Error {
  ErrorKind kind = ErrorKind::kNone;
  uint64_t value = 0; // the fact named in the kind's comment, else 0

  // True for a failure, so `if (Error e = Step(...)) return e;` reads right.
  explicit operator bool() const { return kind != ErrorKind::kNone; }
};

// A short English description of `kind`, for programs that have no texts of
// their own; the trelk program uses its own.
const char* ErrorKind_Describe(ErrorKind kind);

} // namespace trelk
