// The whole-buffer calls' insides that tests and fuzz targets reach: the
// decode of trelk::Decode with the parallel run's piece size chosen, so that
// small inputs make many pieces.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trelk/trelk.h"

namespace trelk {

// As trelk::Decode, the fast decoder's parallel run cut into pieces of
// `pieceBytes` packed bytes (0: the size trelk::Decode picks).
Error Api_DecodeInPieces(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options,
                         uint32_t pieceBytes);

} // namespace trelk
