// The in-memory parallel decode's thread scaling: trelk::Decode with the
// fast decoder on 1, 2, 4, 8 and all threads, named
// BM_ParallelDecode/<threads>/<file>, on the corpus laid end to end many
// times ("corpus64") and on the file TRELK_BENCH_BIG_FILE names, if any.
#pragma once

#include <vector>

#include "bench_support.h"

namespace trelk_bench {

void RegisterParallelDecode(const std::vector<CorpusFile>& corpus);

// Rates and efficiency (rate / (threads x one-thread rate)) of the rows run.
void PrintParallelSummary(const SummaryReporter& reporter);

} // namespace trelk_bench
