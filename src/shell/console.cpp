#include "console.h"

#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// True when `name` is the file, pipe or terminal that descriptor `fd` is.
static bool IsFileOf(const char* name, int fd) {
  struct stat a, b;
  return name && stat(name, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Console Console_For(const Settings& settings, const char* outputName) {
  Console console;
  if (IsFileOf(outputName, STDOUT_FILENO)) console.texts = stderr;
  console.progress = settings.Progress && isatty(STDERR_FILENO);
  console.sameTerminal = console.texts == stderr || isatty(fileno(console.texts));
  console.start = console.phase = Clock::now();
  return console;
}

void Console_Say(Console& console, const char* format, ...) {
  Console_EndProgress(console);
  console.phase = Clock::now(); // a text begins a step
  console.done = 0;
  char text[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof text) {
    std::fputs(text, console.texts);
  } else { // a long name: format it again straight to the stream
    va_start(args, format);
    std::vfprintf(console.texts, format, args);
    va_end(args);
  }
  std::fflush(console.texts);
  if (n > 0) console.midLine = (static_cast<size_t>(n) < sizeof text ? text[n - 1] : format[std::strlen(format) - 1]) != '\n';
}

void Console_Error(Console& console, const char* format, ...) {
  Console_EndProgress(console);
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// "1.5 MB" and the like: the status line's sizes.
static void Megabytes(char* out, size_t size, uint64_t bytes) {
  std::snprintf(out, size, "%.1f MB", static_cast<double>(bytes) / 1e6);
}

void Console_Progress(Console& console, uint64_t done, uint64_t total) {
  if (!console.progress || (console.midLine && console.sameTerminal)) return;
  const Clock::time_point now = Clock::now();
  if (done < console.done) console.phase = now;
  console.done = done;
  if (now - console.start < std::chrono::seconds(1)) return;
  if (console.shown && now - console.drawn < std::chrono::milliseconds(100)) return;
  console.drawn = now;
  const double seconds = std::chrono::duration<double>(now - console.phase).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0; // bytes a second
  char doneText[32], totalText[32], line[160];
  Megabytes(doneText, sizeof doneText, done);
  if (total >= done && total > 0 && rate > 0) {
    Megabytes(totalText, sizeof totalText, total);
    const auto left = static_cast<unsigned long>(static_cast<double>(total - done) / rate + 0.5);
    std::snprintf(line, sizeof line, "%s of %s, %.1f MB/s, %lu:%02lu left", doneText, totalText, rate / 1e6,
                  left / 60, left % 60);
  } else {
    std::snprintf(line, sizeof line, "%s, %.1f MB/s", doneText, rate / 1e6);
  }
  std::fflush(stdout);
  // Back to the line's start, the new text, the rest of the old one erased.
  std::fprintf(stderr, "\r%s\x1b[K", line);
  console.shown = true;
}

void Console_EndProgress(Console& console) {
  if (!console.shown) return;
  std::fputs("\r\x1b[K", stderr);
  console.shown = false;
}
