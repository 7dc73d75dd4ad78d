// Makes the fuzz targets' starting corpora from the real files at build time,
// so no binary input is kept in the repository:
//   decode/     squish files, made by `ok e`, of each file's first 2 KiB and
//               first 20 KiB (two chunks), and of the empty source
//   header/     the headers of those squish files
//   roundtrip/  shape byte + a piece of each file (see roundtrip.cpp)
//   agree/      a piece of each file, taken as it is (see agree.cpp)
// Usage: trelk_fuzz_corpus <corpus folder> <output folder>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/format.h"
#include "fuzz_support.h"
#include "squish/code_list_io.h"

using namespace trelk_fuzz;
namespace fs = std::filesystem;

static void Put(const fs::path& path, const Bytes& bytes) { WriteBytes(path.string(), bytes.data(), bytes.size()); }

static Bytes Prefix(const Bytes& bytes, size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

static Bytes WithShape(uint8_t shape, const Bytes& body) {
  Bytes bytes(1 + body.size());
  bytes[0] = shape;
  std::copy(body.begin(), body.end(), bytes.begin() + 1);
  return bytes;
}

// Squish file of `source`, and its header alone.
static void AddSquish(const fs::path& out, const std::string& name, const Bytes& source) {
  const std::string sourceName = ScratchPath("source");
  const std::string squish = ScratchPath("source.sq");
  WriteBytes(sourceName, source.data(), source.size());
  CheckDone(Encode(sourceName, squish), "ok e");
  const Bytes file = ReadBytes(squish);
  Put(out / "decode" / name, file);

  FILE* stream = std::fopen(squish.c_str(), "rb");
  SymbolCode list[kSymbolCount];
  uint16_t count = 0;
  FUZZ_CHECK(HuffTree_ReadCodeList(stream, list, count) == 1);
  const long headerEnd = std::ftell(stream);
  std::fclose(stream);
  Put(out / "header" / name, Prefix(file, static_cast<size_t>(headerEnd)));
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> <output folder>\n", argv[0]);
    return 2;
  }
  Setup();
  const fs::path corpus = argv[1];
  const fs::path out = argv[2];
  for (const char* target : {"decode", "header", "roundtrip", "agree"}) {
    fs::remove_all(out / target);
    fs::create_directories(out / target);
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus))
    if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no files in %s\n", corpus.c_str());
    return 1;
  }

  AddSquish(out, "empty", {});
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const Bytes bytes = ReadBytes(file.string());
    AddSquish(out, name + "-2k", Prefix(bytes, 2048));
    AddSquish(out, name + "-20k", Prefix(bytes, 20480));
    Put(out / "roundtrip" / (name + "-4k"), WithShape(0, Prefix(bytes, 4096)));
    Put(out / "roundtrip" / (name + "-past-block"), WithShape(3, Prefix(bytes, 512)));
    Put(out / "agree" / (name + "-4k"), Prefix(bytes, 4096));
  }
  return 0;
}
