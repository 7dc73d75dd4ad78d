#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "codec/ccodec.h"
#include "common/exit_status.h"
#include "common/format.h"
#include "common/platform.h"
#include "shell/driver.h"
#include "shell/settings.h"
#include "shell/unsquish.h"
#include "squish/code_list_io.h"

namespace trelk_fuzz {

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "trelk fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

void CheckDone(int status, const char* step) {
  if (status == kExitDone) return;
  std::fprintf(stderr, "trelk fuzz check failed: %s ended with status %d\n", step, status);
  std::abort();
}

static void ThrowExit(int status) { throw ExitCalled{status}; }

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  Trelk_StartUp();
  Trelk_SetExitHook(ThrowExit);
  if (!std::freopen("/dev/null", "w", stdout)) Fail("stdout to /dev/null", __FILE__, __LINE__);
}

static std::string g_scratch;

static void RemoveScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
}

const std::string& ScratchFolder() {
  if (g_scratch.empty()) {
    // Memory-backed when there is one: every input writes and reads files.
    const char* base = std::getenv("TMPDIR");
    if (!base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/trelk-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) Fail("mkdtemp", __FILE__, __LINE__);
    g_scratch = pattern;
    std::atexit(RemoveScratch);
  }
  return g_scratch;
}

std::string ScratchPath(const char* name) { return ScratchFolder() + "/" + name; }

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
}

Bytes ReadBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  Bytes bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  FUZZ_CHECK(!std::ferror(f));
  std::fclose(f);
  return bytes;
}

int Encode(const std::string& source, const std::string& squish) {
  Shell_Init();
  std::string words[] = {"trelk", "ok", "e", source, squish};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data()};
  try {
    return Trelk_Main(5, argv);
  } catch (const ExitCalled& e) {
    return e.status;
  }
}

struct CloseStream {
  void operator()(FILE* f) const { std::fclose(f); }
};

int Decode(const std::string& squishName, const std::string& dest, bool threaded) {
  Shell_Init();
  UseThreadedDecoder = threaded ? 1 : 0;
  SquishName = squishName;
  std::unique_ptr<FILE, CloseStream> squish(std::fopen(squishName.c_str(), "rb"));
  if (!squish) return kExitSquishOpen;
  SymbolCode list[kSymbolCount];
  uint16_t count = 0;
  if (!HuffTree_ReadCodeList(squish.get(), list, count)) return kExitHeaderRead;
  uint8_t* table = nullptr;
  try {
    if (!CCodec_BuildTable(count, kEndSymbol, list, &table)) return kExitTableAlloc;
    UnsquishFile(squish.release(), table, dest.c_str());
  } catch (const ExitCalled& e) {
    return e.status;
  }
  return kExitDone;
}

} // namespace trelk_fuzz
