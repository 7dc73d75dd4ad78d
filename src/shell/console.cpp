// SPDX-License-Identifier: MIT
#include "console.h"

#include <cstdarg>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guard.h"

using Clock = std::chrono::steady_clock;

// True when `name` is the file, pipe or terminal that descriptor `fd` is.
static bool IsFileOf(const char* name, int fd) {
  struct stat a, b;
  return name && stat(name, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when descriptors `a` and `b` are one terminal.
static bool SameTerminal(int a, int b) {
  struct stat sa, sb;
  return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

Console Console_For(const Settings& settings, const char* outputName, Counted counted) {
  Console console;
  if (IsFileOf(outputName, STDOUT_FILENO)) console.texts = stderr;
  console.counted = counted;
  console.progress = settings.Progress && isatty(STDERR_FILENO);
  console.sameTerminal = isatty(STDERR_FILENO) &&
                         (console.texts == stderr || SameTerminal(STDOUT_FILENO, STDERR_FILENO));
  console.start = console.phase = Clock::now();
  return console;
}

static std::string Format(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

// Every text goes out here: the status line erased first, the text flushed.
static void Print(Console& console, FILE* stream, const std::string& text) {
  Console_EndProgress(console);
  if (stream != stdout) std::fflush(stdout); // what stdout holds so far goes first
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  // On the terminal both streams reach, the column where the cursor stands.
  if (console.sameTerminal) {
    const size_t end = text.rfind('\n');
    console.column = end == std::string::npos ? console.column + static_cast<unsigned>(text.size())
                                              : static_cast<unsigned>(text.size() - end - 1);
  }
  console.phase = Clock::now(); // a text begins a step
  console.done = 0;
  console.decodedAtPhase = console.decoded;
}

void Console_Say(Console& console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Print(console, console.texts, text);
}

void Console_BreakLine(Console& console) {
  if (console.sameTerminal && console.column > 0) Print(console, stderr, "\n");
}

void Console_Error(Console& console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Console_BreakLine(console);
  Print(console, stderr, text);
}

// "1.5 MB" and the like: the status line's sizes.
static std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Columns of the terminal standard error is; 0 when it does not say.
static unsigned TerminalWidth() {
  struct winsize size = {};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void Console_Decoded(Console& console, uint64_t bytes) { console.decoded = bytes; }

void Console_Progress(Console& console, uint64_t done, uint64_t total) {
  if (!console.progress) return;
  const Clock::time_point now = Clock::now();
  if (done < console.done) {
    console.phase = now;
    console.decodedAtPhase = console.decoded;
  }
  console.done = done;
  if (now - console.start < std::chrono::seconds(1)) return;
  if (console.shown && now - console.drawn < std::chrono::milliseconds(100)) return;
  const unsigned width = TerminalWidth();
  // Under a text that filled its last line exactly the cursor has no column
  // to come back to: the line waits for the next text.
  const bool below = console.sameTerminal && console.column > 0;
  if (below && width > 0 && console.column % width == 0) return;
  console.drawn = now;
  const double seconds = std::chrono::duration<double>(now - console.phase).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0; // of `done`, bytes a second
  std::string line;
  char text[96];
  if (console.counted == Counted::kSource) {
    line = Megabytes(done) + (total >= done && total > 0 ? " of " + Megabytes(total) : "") + " source";
    std::snprintf(text, sizeof text, ", %.1f MB/s", rate / 1e6);
  } else {
    const uint64_t decoded = console.decoded - console.decodedAtPhase;
    line = Megabytes(console.decoded) + (console.counted == Counted::kWritten ? " written" : " decoded");
    if (console.counted == Counted::kDecoded) line += ", each chunk " + std::to_string(console.repeats) + " times";
    std::snprintf(text, sizeof text, ", %.1f MB/s", seconds > 0 ? static_cast<double>(decoded) / seconds / 1e6 : 0);
  }
  line += text;
  // The time left from the share of the total done (squish bytes read, for a decode).
  if (total >= done && total > 0 && rate > 0) {
    const auto left = static_cast<unsigned long>(static_cast<double>(total - done) / rate + 0.5);
    std::snprintf(text, sizeof text, ", %lu:%02lu left", left / 60, left % 60);
    line += text;
  }
  // A line wider than the terminal would wrap, and "\r" would not reach its start.
  if (width > 1 && line.size() > width - 1) line.resize(width - 1);
  std::fflush(stdout);
  // Back to the line's start, the new text, the rest of the old one erased.
  const std::string drawing = (below && !console.shown ? "\n\r" : "\r") + line + "\x1b[K";
  Guard_WriteStatusLine(drawing.c_str(), true);
  console.below = below;
  console.shown = true;
}

void Console_EndProgress(Console& console) {
  if (!console.shown) return;
  char erasing[32] = "\r\x1b[K";
  if (console.below) {
    // Erased, then up to the unended text's line, just after its last character.
    const unsigned width = TerminalWidth();
    const unsigned at = width > 0 ? console.column % width : console.column;
    std::snprintf(erasing, sizeof erasing, "\r\x1b[K\x1b[A\x1b[%uG", at + 1);
  }
  Guard_WriteStatusLine(erasing, false);
  console.shown = console.below = false;
}
