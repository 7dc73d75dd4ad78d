// Test-only hook of the platform layer: make heap allocations fail on cue, to
// reach the out-of-memory paths. Not part of the installed library's headers.
#pragma once

namespace trelk {

// The next `n` allocations succeed, the ones after fail; a negative `n`
// turns failures off again. Applies to every thread.
void Platform_FailAllocationsAfter(int n);

} // namespace trelk
