// SPDX-License-Identifier: MIT
// The in-memory parallel decode's thread scaling, the fast decoder on 1, 2,
// 4, 8 and all threads, on the corpus laid end to end many times
// ("corpus64") and on the file TRELK_BENCH_BIG_FILE names, if any:
//   BM_ParallelDecode/<threads>/<file>      trelk::Decode into a vector
//   BM_ParallelDecodeInto/<threads>/<file>  a kept Decoder into memory sized beforehand
//   BM_ParallelDecodeSink/<threads>/<file>  a kept Decoder into a sink that takes the pieces' buffers
//   BM_StreamDecode/<feed>KiB/<threads>/<file>  a kept DecodeStream fed 64 KiB or 1 MiB at a
//                                           time, handing out into a 1 MiB room
//   BM_StreamDecodeSink/<feed>KiB/<threads>/<file>  the same, handing out to a sink
#pragma once

#include <vector>

#include "bench_support.h"

namespace trelk_bench {

void RegisterParallelDecode(const std::vector<CorpusFile>& corpus);

// Rates and efficiency (rate / (threads x one-thread rate)) of the rows run.
void PrintParallelSummary(const SummaryReporter& reporter);

} // namespace trelk_bench
