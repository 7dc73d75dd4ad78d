// SPDX-License-Identifier: MIT
// Runs a fuzz target without libFuzzer: each file named on the command line,
// and each file in each folder named there, is one input. A target reports a
// fault by aborting, so a clean exit means every input held. This is how
// ctest replays the starting corpora and fuzz/regressions/, with any
// compiler.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static void Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    std::exit(2);
  }
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int main(int argc, char** argv) {
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    if (fs::is_directory(path)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) Replay(file);
      inputs += files.size();
    } else {
      Replay(path);
      ++inputs;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed, no fault\n", inputs);
  return 0;
}
