// Every way a trelk run can end has its own exit status. The normal end of a
// command is 54, not 0. The README lists each status with its text.
#pragma once

enum ExitStatus : int {
  kExitDone = 54,             // a command ran to its end
  kExitUsage = 51,            // usage text: `?`, wrong word count, unknown command
  kExitWarning = 254,         // warning text: the word `ok` is missing
  kExitSquishName = 35,       // encode: squish name too long
  kExitSquishOpen = 35,       // decode: squish file cannot be opened
  kExitHeaderRead = 28,       // decode: the header cannot be read
  kExitSquishRead = 29,       // decode: a read of the squish file failed
  kExitCount = 62,            // encode: the source cannot be counted
  kExitUnknownAction = 62,    // portable decoder: an action byte no table holds
  kExitSourceReread = 63,     // encode: the source cannot be opened or read again
  kExitTree = 88,             // encode: the tree cannot be built
  kExitChunkTooBig = 88,      // encode: a block packs into more than one chunk holds
  kExitDecodedTooBig = 88,    // decode: a chunk decodes to more than one block
  kExitDamaged = 89,          // decode: a chunk runs past the bytes the file holds
  kExitSquishCreate = 73,     // encode: the squish file cannot be created
  kExitHeaderWrite = 72,      // encode: the header cannot be written
  kExitSquishWrite = 74,      // encode: a chunk write or the close of the squish file failed
  kExitSameSourceSquish = 36, // encode: source and squish are one file
  kExitSameSquishDest = 37,   // decode: squish and destination are one file
  kExitDestCreate = 6,        // decode: the destination cannot be created
  kExitDestWrite = 7,         // decode: a write or the close of the destination failed
  kExitWorkBuffer = 49,       // decode: no work buffer
  kExitEncodeBuffers = 48,    // encode: no buffers for the encoding pass
  kExitFitMemory = 47,        // encode: no memory to fit the code to the decode table
  kExitTableAlloc = 26,       // decode: no storage for the decode table
  kExitTableFull = 27,        // decode: the list needs more table pages than exist
};

// Every status the program ends with, once each (35, 62 and 88 have two or
// three endings). The README's and the man page's tables list exactly these.
inline constexpr int kAllExitStatuses[] = {54, 51, 254, 35, 36, 28, 29, 62, 63, 88, 89, 73, 72,
                                           74, 37, 6, 7, 49, 48, 47, 26, 27};
