// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace trelk_fuzz {

// Ends the process through abort on the first failed check, after a line on standard error; the
// file helpers treat I/O errors the same way, so their callers get no error to handle.
void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "trelk fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

void CheckOk(const trelk::Error& error, const char* step) {
  if (!error) return;
  std::fprintf(stderr, "trelk fuzz check failed: %s: %s (value %llu)\n", step, trelk::ErrorText(error),
               static_cast<unsigned long long>(error.value));
  std::abort();
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  // An empty write skips fwrite, so `data` may be null when `size` is 0.
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  // Buffered bytes may reach the file only at the close, so a late write error shows here.
  FUZZ_CHECK(std::fclose(f) == 0);
}

Bytes ReadBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  Bytes bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it needs
  // the file still open.
  FUZZ_CHECK(!std::ferror(f));
  std::fclose(f);
  return bytes;
}

} // namespace trelk_fuzz
