// SPDX-License-Identifier: MIT
// Makes the fuzz targets' starting corpora from the real files at build time,
// so no binary input is kept in the repository:
//   decode/     squish files, made as `ok e` makes them, of each file's first
//               2 KiB and first 20 KiB (two chunks), and of the empty source
//   header/     the headers of those squish files
//   roundtrip/  shape byte + a piece of each file (see roundtrip.cpp)
//   parallel/   the squish files of decode/
//   stream/     split bytes + the squish files of decode/ (see stream.cpp)
//   agree/      a piece of each file, taken as it is (see agree.cpp)
// Without the folder of real files (a checkout on its own) it makes the same
// kinds of input from generated text and bytes instead.
// Usage: trelk_fuzz_corpus <corpus folder> <output folder>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <random>

#include "fuzz_support.h"

using namespace trelk;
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
  Bytes file;
  CheckOk(Encode(source, file), "encode");
  Put(out / "decode" / name, file);
  Put(out / "parallel" / name, file);
  for (const uint8_t form : {uint8_t{0x04}, uint8_t{0x85}}) { // fast decoder: rooms on one thread, a sink on three
    Bytes split = {0x5e, 0x17, form, 0x00};
    split.insert(split.end(), file.begin(), file.end());
    Put(out / "stream" / (name + (form & 0x80 ? "-threads" : "")), split);
  }
  FILE* stream = fmemopen(file.data(), file.size(), "rb");
  FUZZ_CHECK(stream != nullptr);
  CodeList list;
  CheckOk(HuffTree_ReadCodeList(stream, list), "header read");
  const long headerEnd = std::ftell(stream);
  std::fclose(stream);
  Put(out / "header" / name, Prefix(file, static_cast<size_t>(headerEnd)));
}

// Stand-ins for the real files: words, skewed bytes, uniform bytes.
static std::vector<std::pair<std::string, Bytes>> GeneratedFiles() {
  std::mt19937 rng(2026);
  const char* const words[] = {"the ", "squish ", "of ", "a ", "chunk ", "table\n", "decoder, ", "and "};
  Bytes text, skewed, uniform;
  while (text.size() < 32768) {
    const char* w = words[rng() % 8];
    text.insert(text.end(), w, w + std::char_traits<char>::length(w));
  }
  for (int i = 0; i < 32768; ++i) skewed.push_back(static_cast<uint8_t>(std::min(rng() % 64, rng() % 256)));
  for (int i = 0; i < 32768; ++i) uniform.push_back(static_cast<uint8_t>(rng()));
  return {{"text", text}, {"skewed", skewed}, {"uniform", uniform}};
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> <output folder>\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  const fs::path out = argv[2];
  for (const char* target : {"decode", "header", "roundtrip", "agree", "parallel", "stream"}) {
    fs::remove_all(out / target);
    fs::create_directories(out / target);
  }
  std::vector<std::pair<std::string, Bytes>> files;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(corpus, missing))
    if (entry.is_regular_file() && entry.path().filename() != "README.md")
      files.push_back({entry.path().filename().string(), ReadBytes(entry.path().string())});
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::printf("no real files in %s: starting the fuzz targets from generated inputs\n", corpus.c_str());
    files = GeneratedFiles();
  }

  AddSquish(out, "empty", {});
  for (const auto& [name, bytes] : files) {
    AddSquish(out, name + "-2k", Prefix(bytes, 2048));
    AddSquish(out, name + "-20k", Prefix(bytes, 20480));
    Put(out / "roundtrip" / (name + "-4k"), WithShape(0, Prefix(bytes, 4096)));
    Put(out / "roundtrip" / (name + "-past-block"), WithShape(3, Prefix(bytes, 512)));
    Put(out / "agree" / (name + "-4k"), Prefix(bytes, 4096));
  }
  return 0;
}
