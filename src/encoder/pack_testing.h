// SPDX-License-Identifier: MIT
// Test-only hook of the packer (HuffTree_EncodeBlock): run its scalar groups
// on a processor that has the vector packing, so that tests and benchmarks
// reach both. Not part of the installed library's headers.
#pragma once

namespace trelk {

// Whether this processor runs the vector packing (AVX-512 F, BW, VL, VBMI).
bool Pack_HasVector();

// true: every later HuffTree_EncodeBlock call, on any thread, uses the vector
// packing where the processor has it (as at start-up); false: the scalar
// groups only. Both write the same bytes.
void Pack_UseVector(bool vector);

} // namespace trelk
