// Test-only hook of the platform layer: make heap allocations fail on cue, to
// reach the out-of-memory paths. Not part of the installed library's headers.
#pragma once

namespace trelk {

// The next `n` allocations succeed, the ones after fail; a negative `n`
// turns failures off again. Applies to every thread. A thread's start in
// Workers_RunOrdered counts as an allocation, and a failed one throws
// std::bad_alloc there, as std::thread does when it has no memory.
void Platform_FailAllocationsAfter(int n);

} // namespace trelk
