#include "shell/driver.h"

#include <cstdio>
#include <cstring>

#include "codec/ccodec.h"
#include "common/exit_status.h"
#include "common/platform.h"
#include "encoder/code_list.h"
#include "encoder/encode.h"
#include "encoder/fit_code.h"
#include "encoder/frequency.h"
#include "encoder/huff_tree.h"
#include "shell/settings.h"
#include "shell/unsquish.h"
#include "squish/code_list_io.h"

static constexpr size_t kMaxSquishName = 75; // the encode command's limit
static constexpr unsigned kTimingRepeats = 100;

static FrequencyCounts FrequencyTable;
static SymbolCode SymbolList[kSymbolCount];
static uint16_t SymbolCount;
static uint8_t* DecodeTable;

void Trelk_StartUp() {
  Shell_Init();
  CCodec_Init();
  Frequency_Init();
  HuffTree_Init();
}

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
}

void ShowUsage() {
  std::printf(
      "Usage: trelk ok e  <source> <squish>  to encode a file\n"
      "       trelk ok d  <squish> <dest>    to decode a file (asm)\n"
      "       trelk ok D  <squish> <dest>    decode (C version)\n"
      "       trelk ok dt <squish>           time asm decoder\n"
      "       trelk ok Dt <squish>           time C decoder\n"
      "\n"
      "Where  <source> is data file to be encoded\n"
      "       <squish> is name (no extension) for encoded output\n"
      "       <dest>   is decoded file\n"
      "\n"
      "Add 't' to time decode: no file write, decodes %u times\n"
      "\n"
      "trelk 1.00: static Huffman compression, table-driven decoding\n",
      kTimingRepeats);
  Trelk_Exit(kExitUsage);
}

static int EncodeCommand(const char* sourceName, const char* squishName) {
  if (std::strlen(squishName) > kMaxSquishName) {
    std::printf("Trelk: Cannot cope with filename %s\n", squishName);
    return kExitSquishName;
  }
  SquishName = squishName;
  // Creating the squish file would truncate the source before its second read.
  if (Platform_SameFile(sourceName, squishName)) {
    std::printf("Trelk: Source and squish are the same file: %s\n", squishName);
    return kExitSameSourceSquish;
  }
  std::memset(FrequencyTable, 0, sizeof FrequencyTable);
  std::printf("\nCalculating byte frequencies...");
  if (!CountByteFrequencies(sourceName, FrequencyTable)) {
    std::fflush(stdout);
    std::fprintf(stderr, "Trelk: Unable to process: %s\n", sourceName);
    return kExitCount;
  }
  std::printf("\nCreating Huff tree");
  HuffNode* root;
  if (!HuffTree_Create(kSymbolCount, FrequencyTable, &root)) {
    std::printf("Unable to create tree.\n");
    return kExitTree;
  }
  std::printf("\nConvert tree to symbol/code list...");
  SymbolCount = HuffTree_ToCodeList(root, SymbolList);
  HuffTree_FitCodeList(FrequencyTable, SymbolList, SymbolCount);

  FILE* squish = std::fopen(SquishName.c_str(), "wb");
  if (!squish) return kExitSquishCreate;
  if (!HuffTree_WriteCodeList(squish, SymbolCount, SymbolList)) {
    std::fclose(squish);
    std::printf("Unable to write %s\n", SquishName.c_str());
    return kExitHeaderWrite;
  }
  std::printf("\nEncoding file...\n");
  if (!EncodeFile(SymbolList, sourceName, squish, SquishName.c_str())) {
    std::fclose(squish);
    return kExitSourceReread;
  }
  return kExitDone;
}

static int DecodeCommand(const char* squishName, const char* destName) {
  SquishName = squishName;
  FILE* squish = std::fopen(SquishName.c_str(), "rb");
  if (!squish) {
    std::printf("Trelk: Can't open %s\n", SquishName.c_str());
    return kExitSquishOpen;
  }
  // Creating the destination would truncate the squish file under the read.
  if (destName && Platform_SameFile(SquishName.c_str(), destName)) {
    std::printf("Trelk: Squish and destination are the same file: %s\n", destName);
    return kExitSameSquishDest;
  }
  if (!HuffTree_ReadCodeList(squish, SymbolList, SymbolCount)) {
    std::printf("Can't read from %s\n", SquishName.c_str());
    return kExitHeaderRead;
  }
  if (!CCodec_BuildTable(SymbolCount, kEndSymbol, SymbolList, &DecodeTable)) {
    std::printf("Trelk: Unable to allocate decode table\n");
    return kExitTableAlloc;
  }
  std::printf("Decoding %s", SquishName.c_str());
  if (WriteOutput == 1) std::printf(" into %s", destName);
  UnsquishFile(squish, DecodeTable, WriteOutput == 1 ? destName : nullptr);
  return kExitDone;
}

static bool Is(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

int Trelk_Main(int argc, char** argv) {
  if (argc < 2 || !Is(argv[1], "ok")) {
    ShowWarning();
    return kExitWarning;
  }
  const char* command = argc > 2 ? argv[2] : "";
  const int words = argc - 3; // after the command word
  if (Is(command, "d") || Is(command, "D") || Is(command, "dt") || Is(command, "Dt")) {
    if (command[0] == 'D') UseThreadedDecoder = 0;
    const bool timing = command[1] == 't';
    if (timing) {
      WriteOutput = 0;
      TimingMode = 1;
    }
    if (words != (timing ? 1 : 2)) ShowUsage();
    return DecodeCommand(argv[3], timing ? nullptr : argv[4]);
  }
  if (Is(command, "e")) {
    if (words != 2) ShowUsage();
    return EncodeCommand(argv[3], argv[4]);
  }
  if (Is(command, "?")) ShowUsage();
  std::printf("Trelk: Didn't comprehend parameters\n");
  std::printf("\n");
  ShowUsage();
}
