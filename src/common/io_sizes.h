// SPDX-License-Identifier: MIT
// The sizes of the writes that suit where a descriptor's bytes go, and the
// big buffer a pipe may have. Every writer of the program takes its slice
// from here: the decode runs, the encoding pass and the spool.
//
// Measured with dd and whole runs after a sync and a pause before each
// timed run, a new output file each time (bench/README.md, "I/O sizes"): on
// the ext4 disk a 704 MB tar took 0.14-0.20 s in writes of 128 KiB and two
// to six times as long in writes of 1 MiB or more, which the writeback
// throttles (in a busy run already from 256 KiB on); in a tmpfs 128 KiB to
// 4 MiB all took 0.29-0.30 s; into a pipe that its writer enlarged to
// 1 MiB, 256 KiB to 1 MiB writes moved it 10 % faster than 128 KiB and
// 25 % faster than 128 KiB into a pipe of 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trelk/trelk.h"

namespace trelk {

enum class IoPlace : uint8_t { kDisk, kMemory, kPipe, kOther };

// Where the bytes written to `fd` go: a regular file on a tmpfs or ramfs is
// kMemory, any other regular file kDisk, a pipe, FIFO or socket kPipe, the
// rest (a terminal, a device) kOther.
IoPlace Io_PlaceOf(int fd);

inline constexpr size_t kIoDiskWriteBytes = size_t{128} << 10;
inline constexpr size_t kIoMemoryWriteBytes = size_t{1} << 20;
inline constexpr size_t kIoPipeWriteBytes = size_t{256} << 10;
inline constexpr size_t kIoOtherWriteBytes = size_t{128} << 10;

// The most bytes one write to a file or pipe of that place takes.
size_t Io_WriteBytes(IoPlace place);

// Asks for the largest buffer an unprivileged process may give a pipe or
// FIFO (/proc/sys/fs/pipe-max-size); a failure, or `fd` being no pipe,
// changes nothing. Either end of a pipe may ask.
void Io_EnlargePipe(int fd);

// Writes all `size` bytes in writes of at most `slice` bytes each, as
// Platform_WriteFull writes them (its failures, what stays after one).
Error Io_WriteSliced(int fd, const void* bytes, size_t size, size_t slice, ErrorKind failure);
// The same with positioned writes from `offset` on (Platform_WriteAt), so
// threads may write one file at once.
Error Io_WriteSlicedAt(int fd, const void* bytes, size_t size, uint64_t offset, size_t slice, ErrorKind failure);

} // namespace trelk
