// SPDX-License-Identifier: MIT
#include "texts.h"

#include <cstdio>

#include "exit_status.h"
#include "trelk/trelk.h"

// Prints the fixed texts the driver answers with when it runs no command. They go straight to
// standard output, not through a Console, and each printing function flushes before it returns.
// The usage text and its status are separate steps, so that `--help` can print the same text and
// still end with 0.
void ShowWarning() {
  std::printf(
      "\n"
      "WARNING: This is an experimental/demonstration program.  It has the\n"
      "potential to damage your system.  Do NOT use this program unless\n"
      "you are in an environment where this program cannot damage any\n"
      "valuable data.\n"
      "\n"
      "If you agree to this restriction, you may skip this warning by\n"
      "adding the word \"ok\" after the program name but before any\n"
      "arguments.  This indicates you agree to run the program\n"
      "entirely at your own risk.  The commands become:\n"
      "\n"
      "        trelk ok e <source> <squish>   to encode\n"
      "        trelk ok d <squish> <dest>     to decode (asm)\n"
      "\n"
      "Use \"trelk ok ?\" to get a brief command summary.\n"
      "\n");
  std::fflush(stdout);
}

// The repeat count comes from kTimingRepeats, so the text follows that constant. The minor version
// is padded to two digits: major 1 and minor 5 would print as "1.05".
void PrintUsage() {
  // The banner names the version as the program always has, major and two
  // digits of minor ("1.00"); trelk.h's macros hold it.
  static_assert(TRELK_VERSION_MINOR < 100, "the banner has two digits for the minor version");
  std::printf(
      "Usage: trelk ok e  <source> <squish>  to encode a file\n"
      "       trelk ok d  <squish> <dest>    to decode a file (asm)\n"
      "       trelk ok D  <squish> <dest>    decode (C version)\n"
      "       trelk ok dt <squish>           time asm decoder\n"
      "       trelk ok Dt <squish>           time C decoder\n"
      "       trelk ok f  <squish> <dest>    decode (fast table)\n"
      "       trelk ok ft <squish>           time fast-table decoder\n"
      "\n"
      "Where  <source> is data file to be encoded\n"
      "       <squish> is name (no extension) for encoded output\n"
      "       <dest>   is decoded file\n"
      "\n"
      "Add 't' to time decode: no file write, decodes %u times\n"
      "\n"
      "trelk %d.%02d: static Huffman compression, table-driven decoding\n",
      kTimingRepeats, TRELK_VERSION_MAJOR, TRELK_VERSION_MINOR);
  std::fflush(stdout);
}

// The driver returns this value as the exit status, so an explicit `?` ends with 51 just as a
// wrong word count does.
int ShowUsage() {
  PrintUsage();
  return kExitUsage;
}

void PrintVersion() {
  std::printf("trelk %s\n", trelk::Version());
  std::fflush(stdout);
}
