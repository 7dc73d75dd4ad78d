// SPDX-License-Identifier: MIT
#include "console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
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

// A text of the shell: formatted into a buffer of its own, so that printing
// takes no memory a full heap could refuse (a run out of memory still says so).
// A longer text (long names) takes the heap, and without it is printed
// straight from the format.
class Text {
public:
  Text(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(fixed_, sizeof fixed_, format, again);
    va_end(again);
    size_ = n > 0 ? static_cast<size_t>(n) : 0;
    if (size_ < sizeof fixed_) return;
    heap_ = static_cast<char*>(std::malloc(size_ + 1));
    if (heap_) std::vsnprintf(heap_, size_ + 1, format, args);
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { std::free(heap_); }
  // The whole text, or its first sizeof fixed_ - 1 bytes when the heap had no room for it.
  const char* bytes() const { return heap_ ? heap_ : fixed_; }
  size_t size() const { return size_; }
  bool whole() const { return size_ < sizeof fixed_ || heap_; }

private:
  char fixed_[8192];
  char* heap_ = nullptr;
  size_t size_ = 0;
};

// Every text goes out here: the status line erased first, the text flushed.
// `text` holds the first bytes of the `size` that `print` puts out.
template <typename Printer>
static void Print(Console& console, FILE* stream, const char* text, size_t held, size_t size, Printer&& print) {
  Console_EndProgress(console);
  if (stream != stdout) std::fflush(stdout); // what stdout holds so far goes first
  print(stream);
  std::fflush(stream);
  // On the terminal both streams reach, the column where the cursor stands.
  if (console.sameTerminal) {
    const auto* end = static_cast<const char*>(memrchr(text, '\n', held));
    console.column = end ? static_cast<unsigned>(size - static_cast<size_t>(end - text) - 1)
                         : console.column + static_cast<unsigned>(size);
  }
  console.phase = Clock::now(); // a text begins a step
  console.done = 0;
  console.decodedAtPhase = console.decoded;
}

static void PrintFormatted(Console& console, FILE* stream, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const Text text(format, args);
  const size_t held = text.whole() ? text.size() : std::strlen(text.bytes());
  Print(console, stream, text.bytes(), held, text.size(), [&](FILE* to) {
    if (text.whole())
      std::fwrite(text.bytes(), 1, text.size(), to);
    else
      std::vfprintf(to, format, again);
  });
  va_end(again);
}

void Console_Say(Console& console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintFormatted(console, console.texts, format, args);
  va_end(args);
}

void Console_BreakLine(Console& console) {
  if (console.sameTerminal && console.column > 0)
    Print(console, stderr, "\n", 1, 1, [](FILE* to) { std::fputc('\n', to); });
}

void Console_Error(Console& console, const char* format, ...) {
  Console_BreakLine(console);
  va_list args;
  va_start(args, format);
  PrintFormatted(console, stderr, format, args);
  va_end(args);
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
  // The line, built in place: "1.5 of 9.0 MB source, 3.2 MB/s, 0:02 left".
  char line[256];
  size_t size = 0;
  const auto add = [&](const char* format, auto... values) {
    const int n = std::snprintf(line + size, sizeof line - size, format, values...);
    if (n > 0) size = std::min(sizeof line - 1, size + static_cast<size_t>(n));
  };
  const auto megabytes = [](uint64_t bytes) { return static_cast<double>(bytes) / 1e6; };
  if (console.counted == Counted::kSource) {
    add("%.1f MB", megabytes(done));
    if (total >= done && total > 0) add(" of %.1f MB", megabytes(total));
    add(" source, %.1f MB/s", rate / 1e6);
  } else {
    const uint64_t decoded = console.decoded - console.decodedAtPhase;
    add("%.1f MB %s", megabytes(console.decoded), console.counted == Counted::kWritten ? "written" : "decoded");
    if (console.counted == Counted::kDecoded) add(", each chunk %u times", console.repeats);
    add(", %.1f MB/s", seconds > 0 ? static_cast<double>(decoded) / seconds / 1e6 : 0);
  }
  // The time left from the share of the total done (squish bytes read, for a decode).
  if (total >= done && total > 0 && rate > 0) {
    const auto left = static_cast<unsigned long>(static_cast<double>(total - done) / rate + 0.5);
    add(", %lu:%02lu left", left / 60, left % 60);
  }
  // A line wider than the terminal would wrap, and "\r" would not reach its start.
  if (width > 1 && size > width - 1) size = width - 1;
  std::fflush(stdout);
  // Back to the line's start, the new text, the rest of the old one erased.
  char drawing[sizeof line + 8];
  std::snprintf(drawing, sizeof drawing, "%s%.*s\x1b[K", below && !console.shown ? "\n\r" : "\r",
                static_cast<int>(size), line);
  Guard_WriteStatusLine(drawing, true);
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
