// SPDX-License-Identifier: MIT
// One trelk::Decode call on a squish file held in memory, timed as a program
// makes it: into a new vector (its pages touched for the first time) and
// again into the same vector (the benchmark's BM_ParallelDecode), and into
// new memory not yet touched, sized beforehand as the Python module sizes its
// bytes object (4 bytes for each squish byte). Prints
// "fresh_ms reused_ms room_ms"; bench/python_decode runs it between the Python
// module's calls on the same bytes. THREADS as DecodeOptions::threads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "trelk/trelk.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: trelk_decode_call SQUISH [THREADS]\n");
    return 2;
  }
  trelk::DecodeOptions options;
  options.threads = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> squish((std::istreambuf_iterator<char>(in)), {});
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::vector<uint8_t> out;
  const auto t0 = Clock::now();
  if (trelk::Decode(squish, out, options)) return 1;
  const auto t1 = Clock::now();
  if (trelk::Decode(squish, out, options)) return 1;
  const auto t2 = Clock::now();
  const size_t room = squish.size() * 4 + (size_t{1} << 16);
  const std::unique_ptr<uint8_t[]> fresh(new uint8_t[room]); // not value-initialised: untouched
  size_t written = 0;
  const auto t3 = Clock::now();
  if (trelk::Decode(squish, std::span<uint8_t>(fresh.get(), room), written, options) || written != out.size()) return 1;
  const auto t4 = Clock::now();
  std::printf("%.1f %.1f %.1f\n", ms(t0, t1), ms(t1, t2), ms(t3, t4));
  return 0;
}
