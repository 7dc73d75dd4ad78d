// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "squish/squish.h"

namespace trelk {

std::string CodeListIO_Format(uint16_t count, const SymbolCode* list) {
  std::string text;
  char line[64]; // "%5d (%2d):" and 8 code bytes take 35 characters
  text.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "%d\n", count)));
  for (uint16_t i = 0; i < count; ++i) {
    const SymbolCode& e = list[i];
    int n = std::snprintf(line, sizeof line, "%5d (%2d):", e.symbol, e.length);
    for (int j = 0; 8 * j < e.length && j < 8; ++j) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", e.code[j]);
    line[n++] = '\n';
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

Error HuffTree_WriteCodeList(FILE* stream, uint16_t count, const SymbolCode* list) {
  const std::string text = CodeListIO_Format(count, list);
  errno = 0; // a stream may fail without a system call that sets it
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
    return {ErrorKind::kHeaderWrite, 0, errno != 0 ? errno : EIO};
  return {};
}

bool CodeListIO_IsPrefixFree(const SymbolCode* list, uint16_t count) {
  struct Code {
    uint64_t bits;
    uint8_t length;
  };
  Code codes[kSymbolCount];
  if (count > kSymbolCount) return false;
  for (uint16_t i = 0; i < count; ++i) codes[i] = {SymbolCode_Bits(list[i]), list[i].length};
  // In bit-string order a code that begins another sorts right before the
  // codes it begins, so comparing neighbours finds every such pair.
  std::sort(codes, codes + count, [](const Code& a, const Code& b) {
    return a.bits != b.bits ? a.bits < b.bits : a.length < b.length;
  });
  for (uint16_t i = 1; i < count; ++i) {
    const Code& a = codes[i - 1];
    const Code& b = codes[i];
    if (a.length == 0) return false;
    const int shift = 64 - a.length;
    if ((a.bits >> shift) == (b.bits >> shift)) return false;
  }
  return true;
}

// Adds the characters the entry takes to `taken`.
static bool ReadEntry(FILE* stream, SymbolCode& entry, uint64_t& taken) {
  int symbol = -1, length = -1, headEnd = -1;
  if (std::fscanf(stream, "%5d (%2d):%n", &symbol, &length, &headEnd) != 2 || headEnd < 0)
    return false;
  taken += static_cast<uint64_t>(headEnd);
  if (symbol < 0 || symbol > kEndSymbol || length < 0 || length > kMaxCodeBits) return false;
  std::memset(&entry, 0, sizeof entry);
  entry.symbol = static_cast<uint16_t>(symbol);
  entry.length = static_cast<uint8_t>(length);
  for (int j = 0; 8 * j < length; ++j) {
    unsigned byte;
    int used = -1;
    if (std::fscanf(stream, " %02x%n", &byte, &used) != 1 || used < 0) return false;
    taken += static_cast<uint64_t>(used);
    entry.code[j] = static_cast<uint8_t>(byte);
  }
  // The table builder fills from the last code byte down to its zero bits.
  const int tail = length % 8;
  if (tail != 0 && (entry.code[length / 8] & (0xff >> tail)) != 0) return false;
  return true;
}

Error HuffTree_ReadCodeList(FILE* stream, CodeList& list, uint64_t* headerBytes) {
  // The line is counted as the writer lays the header out: the count on
  // line 1, entry k (from 1) on line k + 1.
  // A failed read is the system's, with the errno of the read; anything else
  // is the file's own.
  errno = 0;
  auto unusable = [stream](int line) {
    const int osError = std::ferror(stream) ? (errno != 0 ? errno : EIO) : 0;
    return Error{ErrorKind::kHeaderRead, static_cast<uint64_t>(line), osError};
  };
  // The characters taken, counted as the stream takes them (%n), so that a
  // stream that cannot tell its position (a pipe) needs none.
  int n = 0, used = -1;
  if (std::fscanf(stream, "%d%n", &n, &used) != 1 || used < 0 || n < 1 || n > kSymbolCount) return unusable(1);
  uint64_t taken = static_cast<uint64_t>(used);
  for (int i = 0; i < n; ++i)
    if (!ReadEntry(stream, list.entries[i], taken)) return unusable(i + 2);
  if (std::fgetc(stream) != '\n') return unusable(n + 1);
  if (!CodeListIO_IsPrefixFree(list.entries, static_cast<uint16_t>(n))) return unusable(n + 1);
  list.count = static_cast<uint16_t>(n);
  if (headerBytes) *headerBytes = taken + 1;
  return {};
}

} // namespace trelk
