#include "texts.h"

#include <cstdio>

#include "exit_status.h"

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

int ShowUsage() {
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
      "trelk 1.00: static Huffman compression, table-driven decoding\n",
      kTimingRepeats);
  std::fflush(stdout);
  return kExitUsage;
}
