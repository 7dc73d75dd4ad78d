// SPDX-License-Identifier: MIT
// Between the run fed in pieces (push_run.cpp) and its parallel form
// (push_parallel.cpp), which the run hands its feeds to once
// UnsquishPush_OpenParallel made it parallel.
#pragma once

#include <cstddef>
#include <span>

#include "squish/squish.h"

namespace trelk {

// Ends the workers' part of the stream, if they are in one; null is allowed.
void UnsquishPush_StopParallel(PushParallel* p);
// Ends them and releases the pieces; null is allowed.
void UnsquishPush_FreeParallel(PushParallel* p);
// As UnsquishPush_Feed, on the workers.
Error UnsquishPush_FeedParallel(PushRun& run, std::span<const uint8_t> in, size_t& read, bool last,
                                Unsquish_Out& out);

} // namespace trelk
