// What the fuzz targets share: a check that reports and aborts, the exit hook
// that turns Trelk_Exit into an exception, a scratch folder per process, and
// the encode and decode commands run through the program's own routines in
// the driver's order. Each target (fuzz/<name>.cpp) defines
// LLVMFuzzerTestOneInput; it is linked either with libFuzzer or with
// replay_main.cpp, which feeds it the files named on its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trelk_fuzz {

using Bytes = std::vector<uint8_t>;

// A broken promise of the program: print what and where, then abort, which
// libFuzzer reports as a crash with the input that caused it.
[[noreturn]] void Fail(const char* what, const char* file, int line);
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::trelk_fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (0)

// Aborts, naming the step and its status, unless the status is 54.
void CheckDone(int status, const char* step);

// Thrown by the exit hook in place of ending the process.
struct ExitCalled {
  int status;
};
// Installs the hook (once per process) and sends the program's standard
// output to /dev/null: the decode run and the encoder print on every input.
void Setup();

// This process's scratch folder, made on first use, removed at exit.
const std::string& ScratchFolder();
std::string ScratchPath(const char* name);

void WriteBytes(const std::string& path, const uint8_t* data, size_t size);
Bytes ReadBytes(const std::string& path);

// `ok e <source> <squish>` through the driver. Returns its exit status: 54
// when it ran to its end, else the status it returned or ended with.
int Encode(const std::string& source, const std::string& squish);

// The decode command's steps as the driver takes them (open, header, table,
// decode run writing `dest`), with the threaded or the portable decoder.
// Returns 54 after a complete decode, else the status the driver would have
// ended with. The squish stream is closed on every path.
int Decode(const std::string& squish, const std::string& dest, bool threaded);

} // namespace trelk_fuzz
