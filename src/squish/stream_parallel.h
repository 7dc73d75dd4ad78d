// SPDX-License-Identifier: MIT
// Between the run fed in pieces (stream_run.cpp) and its parallel form
// (stream_parallel.cpp), which the run hands its feeds to once
// StreamRun_OpenParallel made it parallel.
#pragma once

#include <cstddef>
#include <span>

#include "squish/squish.h"

namespace trelk {

// Ends the workers' part of the stream, if they are in one; null is allowed.
void StreamRun_StopParallel(StreamParallel* p);
// Ends them and releases the pieces; null is allowed.
void StreamRun_FreeParallel(StreamParallel* p);
// As StreamRun_Feed, on the workers.
Error StreamRun_FeedParallel(StreamRun& run, std::span<const uint8_t> in, size_t& read, bool last,
                                Unsquish_Out& out);

} // namespace trelk
