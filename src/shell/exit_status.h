// SPDX-License-Identifier: MIT
// Every way a trelk run can end has its own exit status. The normal end of a
// command is 54, not 0; the filter `z` ends as filters do, with 0, 1 or 2.
// The README and the man page list each status with its text; both lists
// are checked against kAllExitStatuses, made from the one table below.
#pragma once

#include <array>
#include <cstddef>

// X(name, status, ending). Some statuses end several ways (35, 62, 63, 88):
// each ending has its row and its name.
#define TRELK_EXIT_STATUSES(X)                                                          \
  X(kExitDone, 54, "a command ran to its end")                                          \
  X(kExitUsage, 51, "usage text: `?`, wrong word count, unknown command")               \
  X(kExitAnswered, 0, "`--help` or `--version` answered")                               \
  X(kExitWarning, 254, "warning text: the word `ok` is missing")                        \
  X(kExitFilterDone, 0, "`z`: every file was done")                                     \
  X(kExitFilterError, 1, "`z`: a file failed, or the options are wrong")                \
  X(kExitFilterWarning, 2, "`z`: some files were skipped with a warning, none failed")  \
  X(kExitSquishName, 35, "encode: squish name too long")                                \
  X(kExitSquishOpen, 35, "decode: squish file cannot be opened")                        \
  X(kExitSameSourceSquish, 36, "encode: source and squish are one file")                \
  X(kExitHeaderRead, 28, "decode: the header cannot be read")                           \
  X(kExitSquishRead, 29, "decode: a read of the squish file failed")                    \
  X(kExitCount, 62, "encode: the source cannot be counted or copied to the spool")      \
  X(kExitUnknownAction, 62, "portable decoder: an action byte no table holds")          \
  X(kExitSourceReread, 63, "encode: the source cannot be opened or read again")         \
  X(kExitTree, 88, "encode: the tree cannot be built")                                  \
  X(kExitChunkTooBig, 88, "encode: a block packs into more than one chunk holds")       \
  X(kExitDecodedTooBig, 88, "decode: a chunk decodes to more than one block")           \
  X(kExitDamaged, 89, "decode: a chunk runs past the bytes the file holds")             \
  X(kExitSquishCreate, 73, "encode: the squish file cannot be created")                 \
  X(kExitHeaderWrite, 72, "encode: the header cannot be written")                       \
  X(kExitSquishWrite, 74, "encode: a chunk write or the close of the squish file failed") \
  X(kExitSameSquishDest, 37, "decode: squish and destination are one file")             \
  X(kExitDestCreate, 6, "decode: the destination cannot be created")                    \
  X(kExitDestWrite, 7, "decode: a write or the close of the destination failed")        \
  X(kExitWorkBuffer, 49, "decode: no work buffer")                                      \
  X(kExitEncodeBuffers, 48, "encode: no buffers for the encoding pass")                 \
  X(kExitFitMemory, 47, "encode: no memory to fit the code to the decode table")        \
  X(kExitTableAlloc, 26, "decode: no storage for the decode table")                     \
  X(kExitTableFull, 27, "decode: the list needs more table pages than exist")

enum ExitStatus : int {
#define TRELK_EXIT_ENUM(name, status, ending) name = status,
  TRELK_EXIT_STATUSES(TRELK_EXIT_ENUM)
#undef TRELK_EXIT_ENUM
};

namespace exit_status_detail {
inline constexpr int kEndings[] = {
#define TRELK_EXIT_VALUE(name, status, ending) status,
    TRELK_EXIT_STATUSES(TRELK_EXIT_VALUE)
#undef TRELK_EXIT_VALUE
};
constexpr bool FirstOfItsStatus(size_t i) {
  for (size_t j = 0; j < i; ++j)
    if (kEndings[j] == kEndings[i]) return false;
  return true;
}
constexpr size_t DistinctStatuses() {
  size_t n = 0;
  for (size_t i = 0; i < std::size(kEndings); ++i) n += FirstOfItsStatus(i);
  return n;
}
} // namespace exit_status_detail

// Every status the program ends with, once each, in the table's order.
inline constexpr auto kAllExitStatuses = [] {
  using namespace exit_status_detail;
  std::array<int, DistinctStatuses()> statuses{};
  size_t n = 0;
  for (size_t i = 0; i < std::size(kEndings); ++i)
    if (FirstOfItsStatus(i)) statuses[n++] = kEndings[i];
  return statuses;
}();
