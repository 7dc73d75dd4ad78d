// SPDX-License-Identifier: MIT
// Thread scaling of the encoder: trelk::Encode (the steps of `ok e` in
// memory, count and pack on the threads asked for) over a source of some
// tens of MB, at 1, 2, 4, 8 threads and every processor the process may run
// on. Named BM_ParallelEncode/<threads>/<source>; the summary gives the rate
// and the efficiency, the rate over `threads` times the one-thread rate.
#pragma once

#include <vector>

#include "bench_support.h"

namespace trelk_bench {

// Registers the rows over `corpus`, laid end to end until 64 MB, after
// checking that every thread count gives the one-thread squish file.
void RegisterParallelEncode(const std::vector<CorpusFile>& corpus);

void PrintParallelEncodeSummary(const SummaryReporter& reporter);

} // namespace trelk_bench
