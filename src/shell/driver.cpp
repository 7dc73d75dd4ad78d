#include "driver.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "exit_status.h"
#include "report.h"
#include "settings.h"
#include "texts.h"
#include "unsquish.h"
#include "codec/codec.h"
#include "codec/fast_table.h"
#include "common/format.h"
#include "decoders/decoders.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

static constexpr size_t kMaxSquishName = 75; // the encode command's limit

// The squish file's name as the command gave it: no fixed size, since the
// encode command refuses names over 75 characters and the decode commands
// take any.
static std::string SquishName;
static trelk::FrequencyCounts FrequencyTable;
static trelk::CodeList SymbolList;
static trelk::DecodeTable DecodeTable;

// True when both names refer to one existing file (same device and inode, so
// hard links and other spellings count).
static bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void Trelk_StartUp() {
  Shell_Init();
}

// ---- a squish file that an encode leaves only when it is whole ----
//
// From its creation until the encode has ended well, the squish file is
// removed on every failure and on SIGINT, SIGTERM and SIGHUP, so a squish
// file on disk is always a complete one. Only a regular file is removed:
// /dev/null or a FIFO named as the squish file is left alone.

static char g_removeName[kMaxSquishName + 1];
static volatile sig_atomic_t g_removeOnFailure = 0;

extern "C" void RemoveSquishAndDie(int signal) {
  if (g_removeOnFailure) unlink(g_removeName);
  std::signal(signal, SIG_DFL);
  std::raise(signal); // ends by the same signal, as a shell expects
}

static void GuardSquish(const char* name) {
  std::strncpy(g_removeName, name, kMaxSquishName);
  struct sigaction action = {};
  action.sa_handler = RemoveSquishAndDie;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

// Armed just before the squish file is created when the name is free, so a
// signal cannot find the new file unguarded; for an existing file, once it
// is open (a file that could not be opened is not ours to remove). Then
// checked on the open handle: only a regular file is removed.
static void ArmRemoval(const char* name) {
  struct stat st;
  g_removeOnFailure = stat(name, &st) != 0 && errno == ENOENT;
}
static void CheckRemoval(FILE* squish) {
  struct stat st;
  g_removeOnFailure = fstat(fileno(squish), &st) == 0 && S_ISREG(st.st_mode);
}

static int RemoveSquish(int status) {
  if (g_removeOnFailure) unlink(g_removeName);
  g_removeOnFailure = 0;
  return status;
}

static int EncodeCommand(const char* sourceName, const char* squishName) {
  if (std::strlen(squishName) > kMaxSquishName) {
    std::printf("Trelk: Cannot cope with filename %s\n", squishName);
    return kExitSquishName;
  }
  SquishName = squishName;
  const ReportNames names{sourceName, SquishName.c_str(), nullptr};
  // Creating the squish file would truncate the source before its second read.
  if (SameFile(sourceName, squishName)) {
    std::printf("Trelk: Source and squish are the same file: %s\n", squishName);
    return kExitSameSourceSquish;
  }
  std::memset(FrequencyTable, 0, sizeof FrequencyTable);
  std::printf("\nCalculating byte frequencies...");
  {
    const int source = open(sourceName, O_RDONLY | O_CLOEXEC);
    if (source < 0) return Shell_Report({trelk::ErrorKind::kSourceOpen, 0, errno}, names);
    // A pipe, terminal or device would give the encoding pass other bytes
    // than the count saw (or none at all), so it is refused before a read.
    struct stat st;
    trelk::Error e;
    if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode))
      e = {trelk::ErrorKind::kSourceNotRegular};
    else
      e = trelk::CountByteFrequencies(source, FrequencyTable, 0);
    close(source);
    if (e) return Shell_Report(e, names);
  }
  // Each step's text goes out as the step begins.
  trelk::Callbacks steps;
  steps.step = [](void*, trelk::Step step, int) {
    std::fputs(step == trelk::Step::kTree ? "\nCreating Huff tree" : "\nConvert tree to symbol/code list...", stdout);
  };
  if (trelk::Error e = trelk::Encoder_FitCode(FrequencyTable, SymbolList, steps)) return Shell_Report(e, names);

  GuardSquish(SquishName.c_str());
  ArmRemoval(SquishName.c_str());
  FILE* squish = std::fopen(SquishName.c_str(), "wb");
  if (!squish) {
    g_removeOnFailure = 0;
    return kExitSquishCreate;
  }
  CheckRemoval(squish);
  if (trelk::Error e = trelk::HuffTree_WriteCodeList(squish, SymbolList.count, SymbolList.entries)) {
    std::fclose(squish);
    return RemoveSquish(Shell_Report(e, names));
  }
  std::printf("\nEncoding file...\n");
  uint64_t sourceBytes = 0;
  for (int b = 0; b < 256; ++b) sourceBytes += FrequencyTable[b];
  trelk::EncodeStats stats;
  trelk::Error e;
  const int source = open(sourceName, O_RDONLY | O_CLOEXEC);
  if (source < 0)
    e = {trelk::ErrorKind::kSourceReopen, 0, errno};
  else if (std::fflush(squish) != 0) // the header, before raw writes follow it
    e = {trelk::ErrorKind::kSquishWrite, 0, errno};
  else
    e = trelk::Encode_PackFile(SymbolList, source, fileno(squish), sourceBytes, stats, 0);
  if (source >= 0) close(source);
  const int closeErrno = std::fclose(squish) == 0 ? 0 : errno;
  if (!e && closeErrno) e = {trelk::ErrorKind::kSquishWrite, 0, closeErrno};
  if (e) return RemoveSquish(Shell_Report(e, names));
  g_removeOnFailure = 0;

  std::printf("File %s: Size %llu, squished %llu", sourceName, static_cast<unsigned long long>(stats.sourceBytes),
              static_cast<unsigned long long>(stats.squishedBytes));
  if (stats.sourceBytes == 0)
    std::printf("\n");
  else
    std::printf(" (%4.2f bits/symbol)\n",
                static_cast<double>(stats.squishedBytes) * 8.0 / static_cast<double>(stats.sourceBytes));
  return kExitDone;
}

static int DecodeCommand(const char* squishName, const char* destName) {
  SquishName = squishName;
  const ReportNames names{nullptr, SquishName.c_str(), destName};
  FILE* squish = std::fopen(SquishName.c_str(), "rb");
  if (!squish) {
    std::printf("Trelk: Can't open %s\n", SquishName.c_str());
    return kExitSquishOpen;
  }
  // Creating the destination would truncate the squish file under the read.
  if (destName && SameFile(SquishName.c_str(), destName)) {
    std::fclose(squish);
    std::printf("Trelk: Squish and destination are the same file: %s\n", destName);
    return kExitSameSquishDest;
  }
  if (trelk::Error e = trelk::HuffTree_ReadCodeList(squish, SymbolList)) {
    std::fclose(squish);
    return Shell_Report(e, names);
  }
  trelk::Error built = trelk::CCodec_BuildTable(SymbolList.count, trelk::kEndSymbol, SymbolList.entries, DecodeTable);
  if (!built && UseFastDecoder == 1) built = trelk::CCodec_BuildFastTable(DecodeTable);
  if (built) {
    std::fclose(squish);
    return Shell_Report(built, names);
  }
  std::printf("Decoding %s", SquishName.c_str());
  if (WriteOutput == 1) std::printf(" into %s", destName);
  return UnsquishFile(squish, DecodeTable, WriteOutput == 1 ? destName : nullptr, SquishName.c_str());
}

static bool Is(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

int Trelk_Main(int argc, char** argv) {
  if (argc < 2 || !Is(argv[1], "ok")) {
    ShowWarning();
    return kExitWarning;
  }
  const char* command = argc > 2 ? argv[2] : "";
  const int words = argc - 3; // after the command word
  if (Is(command, "d") || Is(command, "D") || Is(command, "dt") || Is(command, "Dt") || Is(command, "f") ||
      Is(command, "ft")) {
    if (command[0] == 'D') UseThreadedDecoder = 0;
    if (command[0] == 'f') {
      UseThreadedDecoder = 0;
      UseFastDecoder = 1;
    }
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
