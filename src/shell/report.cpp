#include "report.h"

#include <cstdio>

#include "exit_status.h"

using trelk::ErrorKind;

int Shell_Report(const trelk::Error& error, const ReportNames& names) {
  const auto value = error.value;
  switch (error.kind) {
    case ErrorKind::kSourceOpen:
    case ErrorKind::kSourceRead:
      // The only text on standard error; what stdout holds so far goes first.
      std::fflush(stdout);
      std::fprintf(stderr, "Trelk: Unable to process: %s\n", names.source);
      return kExitCount;
    case ErrorKind::kSourceNotRegular:
      std::fflush(stdout);
      std::fprintf(stderr, "Trelk: Unable to process: %s: not a regular file\n", names.source);
      return kExitCount;
    case ErrorKind::kTreeBuild:
      std::printf("Unable to create tree.\n");
      return kExitTree;
    case ErrorKind::kFitMemory:
      std::printf("Trelk: Unable to allocate memory to fit the code\n");
      return kExitFitMemory;
    case ErrorKind::kHeaderWrite:
      std::printf("Unable to write %s\n", names.squish);
      return kExitHeaderWrite;
    case ErrorKind::kSourceReopen:
      std::printf("Trelk: Can't open: %s\n", names.source);
      return kExitSourceReread;
    case ErrorKind::kSourceReread:
      std::printf("Trelk: Unable to read %s\n", names.source);
      return kExitSourceReread;
    case ErrorKind::kSourceChanged:
      std::printf("Trelk: Source changed while encoding: %s\n", names.source);
      return kExitSourceReread;
    case ErrorKind::kEncodeBuffers:
      std::printf("Trelk: Unable to allocate buffers for encoding\n");
      return kExitEncodeBuffers;
    case ErrorKind::kChunkTooBig:
      std::printf("Squished data too big!  (%d)\n", static_cast<int>(value));
      return kExitChunkTooBig;
    case ErrorKind::kSquishWrite:
      std::printf("Unable to write %s\n", names.squish);
      return kExitSquishWrite;
    case ErrorKind::kHeaderRead:
      std::printf("Can't read from %s\n", names.squish);
      return kExitHeaderRead;
    case ErrorKind::kTableMemory:
      std::printf("Trelk: Unable to allocate decode table\n");
      return kExitTableAlloc;
    case ErrorKind::kTableFull:
      std::printf("CCodec_AddToTable: Sorry, but initial code can't handle >64k tables, sigh.\n");
      return kExitTableFull;
    case ErrorKind::kDestCreate:
      std::printf("Trelk: Unable to write %s\n", names.dest);
      return kExitDestCreate;
    case ErrorKind::kWorkBuffer:
      std::printf("Trelk: Unable to allocate buffer for unsquish\n");
      return kExitWorkBuffer;
    case ErrorKind::kSquishRead:
      std::printf("Trelk: Unable to read %s\n", names.squish);
      return kExitSquishRead;
    case ErrorKind::kDamaged:
      std::printf("Trelk: Damaged squish file %s at offset %llu\n", names.squish,
                  static_cast<unsigned long long>(value));
      return kExitDamaged;
    case ErrorKind::kDestWrite:
      std::printf("Trelk: Unable to write %s\n", names.dest);
      return kExitDestWrite;
    case ErrorKind::kDecodedTooBig:
      std::printf("Trelk: Decoded data too big!  (%d)\n", static_cast<int>(value));
      return kExitDecodedTooBig;
    case ErrorKind::kUnknownAction:
      std::printf("?? Unknown action: %02x\n", static_cast<unsigned>(value));
      return kExitUnknownAction;
    case ErrorKind::kNone:
      break;
  }
  return kExitDone;
}
