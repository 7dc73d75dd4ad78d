#include "console.h"

#include <cstdarg>
#include <string>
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
  if (stream == console.texts && !text.empty()) console.midLine = text.back() != '\n';
  console.phase = Clock::now(); // a text begins a step
  console.done = 0;
}

void Console_Say(Console& console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Print(console, console.texts, text);
}

void Console_Error(Console& console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Print(console, stderr, text);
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
