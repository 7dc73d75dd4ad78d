// SPDX-License-Identifier: MIT
#include "report.h"

#include <cstring>

#include "api/program.h"
#include "exit_status.h"

using trelk::ErrorKind;

namespace {

// Which name a text or a reason line shows.
enum class Name : uint8_t {
  // As the name in a text it goes with texts that have no name conversion; as the name in the
  // reason line it suppresses that line, even when the error carries a system code.
  kNone,
  kSource,
  kSquish,
  kDest,
  kFolder, // the spool folder
  kInput,  // the file the command reads: the source of an encode, the squish file of a decode
};

// What a text's conversions take, in order.
enum class Args : uint8_t { kNone, kName, kNameFolder, kNameOffset, kCount, kByte };

// kAny fits both directions. Only kSameFile needs the other two, since that one kind has a
// different text and status for an encode and for a decode.
enum class Command : uint8_t { kAny, kEncode, kDecode };

// One row of the table: how a kind of failure ends the run. The rows below are filled by position,
// so the order of these fields matters.
struct Ending {
  ErrorKind kind;
  Command command;
  int status;
  // Set for exactly the rows whose status is kExitCount; the other texts go through Console_Say.
  bool toStderr;      // the text goes to standard error, whatever the run's texts do
  const char* text;   // null: no text of its own
  // Must agree with the conversions in `text`: the format is picked at run time from the table, so
  // a mismatch would make snprintf read arguments of the wrong type or number.
  Args args;
  Name name;          // the name in the text
  Name reason;        // the name in the reason line
};

// Find takes the first row that fits, so a kind may have several rows only if their commands
// differ. A kind without a row gets the library's own description and kExitCount from
// Shell_Report.
constexpr Ending kEndings[] = {
    {ErrorKind::kSourceOpen, Command::kAny, kExitCount, true, "Trelk: Unable to process: %s\n", Args::kName,
     Name::kSource, Name::kSource},
    {ErrorKind::kSourceRead, Command::kAny, kExitCount, true, "Trelk: Unable to process: %s\n", Args::kName,
     Name::kSource, Name::kSource},
    {ErrorKind::kSourceNotRegular, Command::kAny, kExitCount, true, "Trelk: Unable to process: %s: not a regular file\n",
     Args::kName, Name::kSource, Name::kSource},
    {ErrorKind::kSpoolWrite, Command::kAny, kExitCount, true, "Trelk: Unable to process: %s: cannot copy it to %s\n",
     Args::kNameFolder, Name::kSource, Name::kFolder},
    {ErrorKind::kTreeBuild, Command::kAny, kExitTree, false, "Unable to create tree.\n", Args::kNone, Name::kNone,
     Name::kInput},
    {ErrorKind::kFitMemory, Command::kAny, kExitFitMemory, false, "Trelk: Unable to allocate memory to fit the code\n",
     Args::kNone, Name::kNone, Name::kInput},
    {ErrorKind::kSameFile, Command::kEncode, kExitSameSourceSquish, false,
     "Trelk: Source and squish are the same file: %s\n", Args::kName, Name::kSquish, Name::kNone},
    {ErrorKind::kSquishCreate, Command::kAny, kExitSquishCreate, false, nullptr, Args::kNone, Name::kNone,
     Name::kSquish},
    {ErrorKind::kHeaderWrite, Command::kAny, kExitHeaderWrite, false, "Unable to write %s\n", Args::kName,
     Name::kSquish, Name::kSquish},
    {ErrorKind::kSourceReopen, Command::kAny, kExitSourceReread, false, "Trelk: Can't open: %s\n", Args::kName,
     Name::kSource, Name::kSource},
    {ErrorKind::kSourceReread, Command::kAny, kExitSourceReread, false, "Trelk: Unable to read %s\n", Args::kName,
     Name::kSource, Name::kSource},
    {ErrorKind::kSourceChanged, Command::kAny, kExitSourceReread, false, "Trelk: Source changed while encoding: %s\n",
     Args::kName, Name::kSource, Name::kNone},
    {ErrorKind::kEncodeBuffers, Command::kAny, kExitEncodeBuffers, false, "Trelk: Unable to allocate buffers for encoding\n",
     Args::kNone, Name::kNone, Name::kInput},
    {ErrorKind::kChunkTooBig, Command::kAny, kExitChunkTooBig, false, "Squished data too big!  (%d)\n", Args::kCount,
     Name::kNone, Name::kNone},
    {ErrorKind::kSquishWrite, Command::kAny, kExitSquishWrite, false, "Unable to write %s\n", Args::kName,
     Name::kSquish, Name::kSquish},
    {ErrorKind::kSquishOpen, Command::kAny, kExitSquishOpen, false, "Trelk: Can't open %s\n", Args::kName,
     Name::kSquish, Name::kSquish},
    {ErrorKind::kSameFile, Command::kDecode, kExitSameSquishDest, false,
     "Trelk: Squish and destination are the same file: %s\n", Args::kName, Name::kDest, Name::kNone},
    {ErrorKind::kHeaderRead, Command::kAny, kExitHeaderRead, false, "Can't read from %s\n", Args::kName,
     Name::kSquish, Name::kSquish},
    {ErrorKind::kTableMemory, Command::kAny, kExitTableAlloc, false, "Trelk: Unable to allocate decode table\n",
     Args::kNone, Name::kNone, Name::kInput},
    {ErrorKind::kTableFull, Command::kAny, kExitTableFull, false,
     "CCodec_AddToTable: Sorry, but initial code can't handle >64k tables, sigh.\n", Args::kNone, Name::kNone,
     Name::kNone},
    {ErrorKind::kDestCreate, Command::kAny, kExitDestCreate, false, "Trelk: Unable to write %s\n", Args::kName,
     Name::kDest, Name::kDest},
    {ErrorKind::kWorkBuffer, Command::kAny, kExitWorkBuffer, false, "Trelk: Unable to allocate buffer for unsquish\n",
     Args::kNone, Name::kNone, Name::kInput},
    {ErrorKind::kSquishRead, Command::kAny, kExitSquishRead, false, "Trelk: Unable to read %s\n", Args::kName,
     Name::kSquish, Name::kSquish},
    {ErrorKind::kDamaged, Command::kAny, kExitDamaged, false, "Trelk: Damaged squish file %s at offset %llu\n",
     Args::kNameOffset, Name::kSquish, Name::kNone},
    {ErrorKind::kDestWrite, Command::kAny, kExitDestWrite, false, "Trelk: Unable to write %s\n", Args::kName,
     Name::kDest, Name::kDest},
    {ErrorKind::kDecodedTooBig, Command::kAny, kExitDecodedTooBig, false, "Trelk: Decoded data too big!  (%d)\n",
     Args::kCount, Name::kNone, Name::kNone},
    {ErrorKind::kUnknownAction, Command::kAny, kExitUnknownAction, false, "?? Unknown action: %02x\n", Args::kByte,
     Name::kNone, Name::kNone},
};

// Null means there is no name to show: either the row asks for none, or the command lacks that
// file.
const char* NameOf(Name name, const ReportNames& names) {
  switch (name) {
    case Name::kSource: return names.source;
    case Name::kSquish: return names.squish;
    case Name::kDest: return names.dest;
    // The one name that comes from the library and not from the caller's `names`.
    case Name::kFolder: return trelk::Api_SpoolFolder();
    // A source is set only by an encode, so its presence decides. With source "a" and squish
    // "a.sq" this gives "a"; with no source it gives "a.sq".
    case Name::kInput: return names.source ? names.source : names.squish;
    case Name::kNone: break;
  }
  return nullptr;
}

// The direction isn't passed in but inferred from `names`: a kSameFile error with a source set
// finds the kEncode row and ends with kExitSameSourceSquish, and without one it finds the kDecode
// row and ends with kExitSameSquishDest.
const Ending* Find(const trelk::Error& error, const ReportNames& names) {
  const Command command = names.source ? Command::kEncode : Command::kDecode;
  for (const Ending& e : kEndings)
    if (e.kind == error.kind && (e.command == Command::kAny || e.command == command)) return &e;
  return nullptr;
}

// The text with its conversions filled in.
void PrintText(Console& console, const Ending& e, const trelk::Error& error, const ReportNames& names) {
  const char* name = NameOf(e.name, names);
  const char* folder = trelk::Api_SpoolFolder();
  // snprintf cuts a longer text at 8191 bytes and still ends it with a null.
  char text[8192];
  switch (e.args) {
    case Args::kNone: std::snprintf(text, sizeof text, "%s", e.text); break;
    case Args::kName: std::snprintf(text, sizeof text, e.text, name); break;
    case Args::kNameFolder: std::snprintf(text, sizeof text, e.text, name, folder); break;
    case Args::kNameOffset:
      // The cast matches %llu whatever integer type the error's value has; the int and unsigned
      // casts below do the same for %d and %02x.
      std::snprintf(text, sizeof text, e.text, name, static_cast<unsigned long long>(error.value));
      break;
    case Args::kCount: std::snprintf(text, sizeof text, e.text, static_cast<int>(error.value)); break;
    // A value of 7 ends the text with "07".
    case Args::kByte: std::snprintf(text, sizeof text, e.text, static_cast<unsigned>(error.value)); break;
  }
  // The finished text is passed as an argument to "%s", never as the format, because a file name
  // in it may contain a percent sign.
  if (e.toStderr)
    Console_Error(console, "%s", text);
  else
    Console_Say(console, "%s", text);
}

} // namespace

int Shell_Report(Console& console, const trelk::Error& error, const ReportNames& names) {
  Console_BreakLine(console); // the failure's texts begin a line of their own on the terminal
  const Ending* e = Find(error, names);
  if (!e) { // a kind this program never gets: its description, status 62 as for a source
    Console_Error(console, "trelk: %s\n", trelk::ErrorText(error));
    return kExitCount;
  }
  // kSquishCreate has no text, so its reason line is all that is printed, and with no system code
  // the status alone reports it.
  if (e->text) PrintText(console, *e, error, names);
  const char* reasonName = NameOf(e->reason, names);
  // The code comes from the error and not from errno, which the printing above may have changed.
  if (reasonName && error.osError != 0)
    Console_Error(console, "trelk: %s: %s\n", reasonName, std::strerror(error.osError));
  else if (reasonName && error.kind == ErrorKind::kHeaderRead)
    Console_Error(console, "trelk: %s: not a squish file (header line %llu)\n", reasonName,
                  static_cast<unsigned long long>(error.value));
  return e->status;
}
