// SPDX-License-Identifier: MIT
// What a file-level run tells the trelk program while it works: the steps
// it takes, in order, with the descriptors of the files it makes, and its
// progress. The shell prints its texts and arms its guard here; the modules
// call them on the calling thread.
#pragma once

#include <cstdint>

namespace trelk {

// The steps of a file-level call, in the order they happen.
enum class Step : uint8_t {
  kCount,         // encode: the count of the source begins
  kTree,          // encode: the tree is built
  kList,          // encode: the symbol/code list is made and fitted
  kSquishCreate,  // encode: the squish file is about to be created
  kSquishCreated, // encode: the squish file exists (fd: its descriptor)
  kPack,          // encode: the encoding pass begins
  kDecode,        // decode: the header is read and the table built; the destination comes next
  kDestCreated,   // decode: the destination exists (fd: its descriptor)
  kChunks,        // decode: the work buffer is taken; the first chunk is read next
};

// Called on the calling thread; any member may be null.
struct Callbacks {
  void* user = nullptr;
  void (*step)(void* user, Step step, int fd) = nullptr;
  // Bytes done of the total (source bytes for an encode, squish bytes for a
  // decode), at most every MiB or so.
  void (*progress)(void* user, uint64_t done, uint64_t total) = nullptr;
  // Decode: the bytes decoded so far, every repetition counted, just before
  // each progress call (a decode's progress counts squish bytes, which tell
  // how far the run is; these tell what it made).
  void (*decoded)(void* user, uint64_t bytes) = nullptr;
};

} // namespace trelk
