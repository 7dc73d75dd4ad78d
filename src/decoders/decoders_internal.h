// SPDX-License-Identifier: MIT
// What the two decoders share inside: the one bounded fetch, so both stop at
// the same byte on a chunk that runs past its input area (decoders.h, Bounds).
#pragma once

// Moves the window on by one byte and fetches the next lookahead byte; at
// the end of the input area it leaves the step for the `overrun` exit.
// Needs the locals `window`, `ahead`, `in` and `inEnd`. The window keeps more
// than 16 bits; only the low 16 are ever looked at, so nothing masks it.
#define DECODER_FETCH()             \
  do {                              \
    if (in == inEnd) goto overrun;  \
    window = (window << 8) | ahead; \
    ahead = *in++;                  \
  } while (0)
