// The decode run as the command shell runs it: the second half of every
// decode command. Hands the packed data after the header to the library's
// run with the decoder the settings choose, and prints the run's texts.
#pragma once

#include <cstdio>

#include "codec/codec.h"

// REQUIRES: `squish` is open for reading at the first packed byte; `table` is
// built from its header; `destName` names the destination, or is null in
// timing mode; `squishName` is the squish file's name as the command gave it.
// Takes over `squish` and closes it. Finishes the "Decoding" line, decodes
// (RepeatCount times per chunk in timing mode), prints "Total unsquished:
// %lu\n" and returns 54; on a failure prints its line and returns its status.
int UnsquishFile(FILE* squish, const trelk::DecodeTable& table, const char* destName, const char* squishName);
