// SPDX-License-Identifier: MIT
// Test-only hooks of the platform layer: make heap allocations, reads and
// writes fail on cue, to reach the paths of those failures. Not part of the
// installed library's headers.
#pragma once

namespace trelk {

// The next `n` allocations succeed, the ones after fail; a negative `n`
// turns failures off again. Applies to every thread. A thread's start in a
// Workers_Pool counts as an allocation (its stack), and a failed one is a
// thread the system would not start.
void Platform_FailAllocationsAfter(int n);

// As Platform_FailAllocationsAfter for the storage of the second and later
// workers of a parallel run only (the first worker's, the one a run on the
// calling thread alone uses, and every other allocation go on).
void Platform_FailWorkerAllocationsAfter(int n);

// The next `n` read and pread calls of the platform layer go to the system,
// the ones after fail with `osError` and read nothing; a negative `n` turns
// failures off again. Applies to every thread.
void Platform_FailReadsAfter(int n, int osError);

// The next `n` write calls of the platform layer go to the system, the ones
// after take no bytes and return 0, as a write that makes no progress does;
// a negative `n` turns that off again. Applies to every thread.
void Platform_StallWritesAfter(int n);

// While set, Platform_OpenUnnamedFile takes its fallback, as on a file
// system that refuses O_TMPFILE. Applies to every thread.
void Platform_RefuseUnnamedFiles(bool refuse);

} // namespace trelk
