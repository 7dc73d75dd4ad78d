// SPDX-License-Identifier: MIT
#include "filter.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "exit_status.h"
#include "guard.h"
#include "settings.h"
#include "texts.h"
#include "api/program.h"
#include "trelk/trelk.h"

namespace {

// How one file, or the whole run, ended; the worse of two wins.
enum class Outcome : int { kDone = 0, kWarning = 1, kError = 2 };

Outcome Worse(Outcome a, Outcome b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

int StatusOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone: return kExitFilterDone;
    case Outcome::kWarning: return kExitFilterWarning;
    case Outcome::kError: return kExitFilterError;
  }
  return kExitFilterError;
}

enum class Mode : uint8_t { kCompress, kDecompress, kTest };

struct FilterOptions {
  Mode mode = Mode::kCompress;
  bool toStdout = false;
  bool keep = false;
  bool force = false;
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  bool threadsGiven = false;
  unsigned threads = 0;
  std::string suffix = ".sq";
  std::vector<const char*> files;
};

// The names the user knows the streams by, in texts.
constexpr const char* kStdinName = "stdin";
constexpr const char* kStdoutName = "stdout";
// The streams as names the library's file-level calls open.
constexpr const char* kStdinPath = "/dev/stdin";
constexpr const char* kStdoutPath = "/dev/stdout";

void PrintFilterUsage() {
  std::printf(
      "Usage: trelk ok z [OPTION]... [FILE]...\n"
      "Compress FILEs in place (FILE -> FILE.sq, FILE removed once FILE.sq is whole),\n"
      "or standard input to standard output when no FILE is given or FILE is -.\n"
      "\n"
      "  -c, --stdout         write to standard output, keep the input files\n"
      "  -d, --decompress     decode (FILE.sq -> FILE)\n"
      "  -t, --test           decode and write nothing: is the file whole?\n"
      "  -k, --keep           keep the input files\n"
      "  -f, --force          overwrite outputs; write to or read from a terminal;\n"
      "                       take symbolic links and files with several links\n"
      "  -S, --suffix=SUF     use SUF in place of .sq\n"
      "  -T, --threads=N      N threads (0: every processor; default TRELK_THREADS, else 0)\n"
      "  -q, --quiet          no warnings, no status line\n"
      "  -v, --verbose        one line per file: names, sizes, bits per symbol\n"
      "  -h, --help           this text\n"
      "  -V, --version        the version\n"
      "  -1 ... -9, --fast, --best   accepted and ignored: the code has no levels\n"
      "\n"
      "Exit status: 0 done, 1 an error, 2 warnings only.\n");
  std::fflush(stdout);
}

// The usage error's two lines on standard error; the status for it.
int UsageError(const char* format, const char* what) {
  std::fprintf(stderr, "trelk: ");
  std::fprintf(stderr, format, what);
  std::fprintf(stderr, "\nTry 'trelk ok z --help' for more information.\n");
  return StatusOf(Outcome::kError);
}

// A thread count 0..1024 in decimal digits alone.
bool ParseThreads(const char* text, unsigned& threads) {
  if (!*text) return false;
  unsigned n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    n = n * 10 + static_cast<unsigned>(*c - '0');
    if (n > 1024) return false;
  }
  threads = n;
  return true;
}

// Sets the option that takes a value (S or T); 0 or a usage error's status.
int TakeValue(char option, const char* value, FilterOptions& o) {
  if (option == 'S') {
    if (!*value || std::strchr(value, '/')) return UsageError("invalid suffix '%s'", value);
    o.suffix = value;
  } else {
    if (!ParseThreads(value, o.threads))
      return UsageError("-T '%s': not a whole number from 0 to 1024", value);
    o.threadsGiven = true;
  }
  return 0;
}

// Sets the short option `c` that takes no value; false when it is unknown.
bool TakeFlag(char c, FilterOptions& o) {
  switch (c) {
    case 'c': o.toStdout = true; return true;
    case 'd': if (o.mode != Mode::kTest) o.mode = Mode::kDecompress; return true;
    case 't': o.mode = Mode::kTest; return true;
    case 'k': o.keep = true; return true;
    case 'f': o.force = true; return true;
    case 'q': o.quiet = true; o.verbose = false; return true;
    case 'v': o.verbose = true; o.quiet = false; return true;
    case 'h': o.help = true; return true;
    case 'V': o.version = true; return true;
    default: return c >= '1' && c <= '9';
  }
}

struct LongOption {
  const char* name;
  char flag; // the short option it is
};
constexpr LongOption kLongOptions[] = {
    {"stdout", 'c'}, {"to-stdout", 'c'}, {"decompress", 'd'}, {"uncompress", 'd'}, {"test", 't'},
    {"keep", 'k'},   {"force", 'f'},     {"quiet", 'q'},      {"verbose", 'v'},    {"help", 'h'},
    {"version", 'V'}, {"fast", '1'},     {"best", '9'},       {"suffix", 'S'},     {"threads", 'T'},
};

// Reads the options and names; 0, or the status of a usage error.
int ParseOptions(int count, char** words, FilterOptions& o) {
  bool options = true;
  for (int i = 0; i < count; ++i) {
    const char* w = words[i];
    if (!options || w[0] != '-' || w[1] == '\0') {
      o.files.push_back(w);
      continue;
    }
    if (std::strcmp(w, "--") == 0) {
      options = false;
      continue;
    }
    if (w[1] == '-') {
      const char* name = w + 2;
      const char* equals = std::strchr(name, '=');
      const size_t length = equals ? static_cast<size_t>(equals - name) : std::strlen(name);
      const LongOption* found = nullptr;
      for (const LongOption& l : kLongOptions)
        if (std::strlen(l.name) == length && std::strncmp(l.name, name, length) == 0) found = &l;
      if (!found) return UsageError("unrecognized option '%s'", w);
      if (found->flag == 'S' || found->flag == 'T') {
        const char* value = equals ? equals + 1 : (i + 1 < count ? words[++i] : nullptr);
        if (!value) return UsageError("option '%s' requires an argument", w);
        if (int status = TakeValue(found->flag, value, o)) return status;
      } else if (equals) {
        return UsageError("option '%s' doesn't allow an argument", w);
      } else {
        TakeFlag(found->flag, o);
      }
      continue;
    }
    for (const char* c = w + 1; *c; ++c) {
      if (*c == 'S' || *c == 'T') {
        const char* value = c[1] ? c + 1 : (i + 1 < count ? words[++i] : nullptr);
        if (!value) {
          const char option[2] = {*c, '\0'};
          return UsageError("option requires an argument -- '%s'", option);
        }
        if (int status = TakeValue(*c, value, o)) return status;
        break;
      }
      if (!TakeFlag(*c, o)) {
        const char option[2] = {*c, '\0'};
        return UsageError("invalid option -- '%s'", option);
      }
    }
  }
  return 0;
}

// One file's work: what it reads, where its bytes go, what the texts call them.
struct Job {
  const FilterOptions& options;
  const Settings& settings;
  Console console;
  const char* inputName;  // in texts
  const char* inputPath;  // opened
  std::string outputName; // in texts; empty for a test
  std::string outputPath; // written: a temporary name, or standard output's
};

void OnProgress(void* user, uint64_t done, uint64_t total) {
  Console_Progress(static_cast<Job*>(user)->console, done, total);
}

void OnDecoded(void* user, uint64_t bytes) { Console_Decoded(static_cast<Job*>(user)->console, bytes); }

// The output is guarded from the moment it is open: a signal removes a
// temporary file, or empties standard output's file.
void OnStep(void* user, trelk::Step step, int fd) {
  Job& job = *static_cast<Job*>(user);
  if (step == trelk::Step::kSquishCreated || step == trelk::Step::kDestCreated) Guard_Opened(job.outputPath.c_str(), fd);
}

// A failure's line, "trelk: NAME: reason", NAME the file it is about.
void ReportFailure(Job& job, const trelk::Error& e) {
  using trelk::ErrorKind;
  const char* name = job.inputName;
  switch (e.kind) {
    case ErrorKind::kSquishCreate:
    case ErrorKind::kHeaderWrite:
    case ErrorKind::kSquishWrite:
    case ErrorKind::kDestCreate:
    case ErrorKind::kDestWrite: name = job.outputName.c_str(); break;
    default: break;
  }
  const auto value = static_cast<unsigned long long>(e.value);
  switch (e.kind) {
    case ErrorKind::kHeaderRead:
      Console_Error(job.console, "trelk: %s: not a squish file (header line %llu)\n", name, value);
      return;
    case ErrorKind::kDamaged:
      Console_Error(job.console, "trelk: %s: damaged or cut squish data (chunk at offset %llu)\n", name, value);
      return;
    case ErrorKind::kSameFile:
      Console_Error(job.console, "trelk: %s: input and output are the same file\n", name);
      return;
    case ErrorKind::kSpoolWrite:
      Console_Error(job.console, "trelk: %s: cannot copy it to %s: %s\n", name, trelk::Api_SpoolFolder(),
                    e.osError ? std::strerror(e.osError) : trelk::ErrorText(e));
      return;
    default: break;
  }
  Console_Error(job.console, "trelk: %s: %s\n", name, e.osError ? std::strerror(e.osError) : trelk::ErrorText(e));
}

Outcome Failed(Job& job, const char* name, int osError) {
  Console_Error(job.console, "trelk: %s: %s\n", name, std::strerror(osError));
  return Outcome::kError;
}

// An error of the run's own (not the library's), with its reason.
Outcome Refuse(Job& job, const char* name, const char* why) {
  Console_Error(job.console, "trelk: %s: %s\n", name, why);
  return Outcome::kError;
}

Outcome Warn(Job& job, const char* name, const char* why) {
  if (!job.options.quiet) Console_Error(job.console, "trelk: %s: %s\n", name, why);
  return Outcome::kWarning;
}

// The size of the file `path` names when it is a regular file, else -1.
long long RegularSize(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

// Runs the library's call for the job; false when it failed, its line then
// printed. `sourceBytes`: the bytes of the source, or those decoded;
// `squishedBytes`: an encode's chunk bytes.
bool RunLibrary(Job& job, uint64_t& sourceBytes, uint64_t& squishedBytes) {
  const bool test = job.options.mode == Mode::kTest;
  const trelk::Callbacks callbacks{&job, OnStep, OnProgress, OnDecoded};
  trelk::Error e;
  if (job.options.mode == Mode::kCompress) {
    trelk::EncodeStats stats;
    e = trelk::Api_EncodeFile(job.inputPath, job.outputPath.c_str(), stats, {.threads = job.settings.Threads},
                              callbacks);
    sourceBytes = stats.sourceBytes;
    squishedBytes = stats.squishedBytes;
  } else {
    const trelk::DecodeOptions options{.decoder = trelk::DecoderKind::kFast, .threads = job.settings.Threads};
    uint64_t total = 0;
    e = trelk::Api_DecodeFile(job.inputPath, test ? nullptr : job.outputPath.c_str(), total, options, 1, callbacks);
    sourceBytes = total;
    squishedBytes = 0;
  }
  Console_EndProgress(job.console);
  if (e) ReportFailure(job, e);
  return !e;
}

void SayDone(Job& job, uint64_t sourceBytes, uint64_t squishedBytes, long long squishFileBytes) {
  if (!job.options.verbose) return;
  Console& c = job.console;
  if (job.options.mode == Mode::kCompress) {
    Console_Say(c, "%s -> %s: %" PRIu64 " -> %" PRIu64 " bytes", job.inputName, job.outputName.c_str(), sourceBytes,
                squishedBytes);
    if (sourceBytes > 0)
      Console_Say(c, " (%4.2f bits/symbol)",
                  static_cast<double>(squishedBytes) * 8.0 / static_cast<double>(sourceBytes));
  } else {
    if (job.options.mode == Mode::kTest)
      Console_Say(c, "%s: OK, ", job.inputName);
    else
      Console_Say(c, "%s -> %s: ", job.inputName, job.outputName.c_str());
    if (squishFileBytes >= 0) Console_Say(c, "%lld -> ", squishFileBytes);
    Console_Say(c, "%" PRIu64 " bytes", sourceBytes);
    if (squishFileBytes >= 0 && sourceBytes > 0)
      Console_Say(c, " (%4.2f bits/symbol)",
                  static_cast<double>(squishFileBytes) * 8.0 / static_cast<double>(sourceBytes));
  }
  Console_Say(c, "\n");
}

// A new temporary file in `folder` ("" for the current one), its name in
// `path`, guarded at once so that a signal never leaves it behind.
bool MakeTemporary(const std::string& folder, std::string& path, int& osError) {
  std::string pattern = (folder.empty() ? std::string() : folder + "/") + ".trelk-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    osError = errno;
    return false;
  }
  path = name.data();
  Guard_Opened(path.c_str(), fd);
  close(fd);
  return true;
}

// Writes all of `fd`'s bytes, from its start, to standard output.
bool CopyToStdout(int fd, int& osError) {
  if (lseek(fd, 0, SEEK_SET) != 0) {
    osError = errno;
    return false;
  }
  static char buffer[1 << 20];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      osError = errno;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = write(STDOUT_FILENO, buffer + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        osError = w < 0 ? errno : EIO;
        return false;
      }
      at += w;
    }
  }
}

// Whether standard output can be opened again by its name and written from
// its start: a pipe, a device, or a regular file at its start that is not
// opened for appending. Anything else (a socket, a file with bytes before
// the offset) gets the bytes through a temporary file.
bool StdoutReopens(bool& regular) {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  regular = S_ISREG(st.st_mode);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return true;
  if (!regular) return false;
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0 && lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0;
}

// The job's bytes to standard output (or nowhere, for a test).
Outcome ToStdout(Job& job, long long squishFileBytes) {
  uint64_t sourceBytes = 0, squishedBytes = 0;
  if (job.options.mode == Mode::kTest) {
    if (!RunLibrary(job, sourceBytes, squishedBytes)) return Outcome::kError;
    SayDone(job, sourceBytes, squishedBytes, squishFileBytes);
    return Outcome::kDone;
  }
  job.outputName = kStdoutName;
  bool regular = false;
  if (StdoutReopens(regular)) {
    job.outputPath = kStdoutPath;
    const bool done = RunLibrary(job, sourceBytes, squishedBytes);
    Guard_Disarm();
    if (regular) {
      // The offset of the caller's descriptor goes past what was written,
      // as a write through it would have left it; what a failed decode
      // wrote goes.
      if (!done) (void)!ftruncate(STDOUT_FILENO, 0);
      lseek(STDOUT_FILENO, 0, SEEK_END);
    }
    if (!done) return Outcome::kError;
    SayDone(job, sourceBytes, squishedBytes, squishFileBytes);
    return Outcome::kDone;
  }
  // A file without a name, which nothing can leave behind, reached by the
  // name of its descriptor.
  std::string pattern = std::string(trelk::Api_SpoolFolder()) + "/.trelk-XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Failed(job, trelk::Api_SpoolFolder(), errno);
  unlink(pattern.c_str());
  job.outputPath = "/dev/fd/" + std::to_string(fd);
  bool done = RunLibrary(job, sourceBytes, squishedBytes);
  Guard_Disarm();
  int osError = 0;
  if (done && !CopyToStdout(fd, osError)) {
    done = false;
    Failed(job, kStdoutName, osError);
  }
  close(fd);
  if (!done) return Outcome::kError;
  SayDone(job, sourceBytes, squishedBytes, squishFileBytes);
  return Outcome::kDone;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file `name` in place: `name` -> `name`.sq, or back under -d.
Outcome InPlace(Job& job, const struct stat& st) {
  const FilterOptions& o = job.options;
  const std::string name = job.inputName;
  const bool keep = o.keep;
  if (o.mode == Mode::kCompress) {
    if (EndsWith(name, o.suffix)) return Warn(job, job.inputName, ("already has " + o.suffix + " suffix -- unchanged").c_str());
    job.outputName = name + o.suffix;
  } else {
    const size_t base = name.find_last_of('/') + 1; // 0 when there is no folder
    if (!EndsWith(name, o.suffix) || name.size() - base <= o.suffix.size())
      return Warn(job, job.inputName, "unknown suffix -- ignored");
    job.outputName = name.substr(0, name.size() - o.suffix.size());
  }
  if (!o.force && !keep && st.st_nlink > 1) {
    const std::string why = "has " + std::to_string(st.st_nlink - 1) + " other link" + (st.st_nlink > 2 ? "s" : "") +
                            " -- unchanged";
    return Warn(job, job.inputName, why.c_str());
  }
  struct stat existing;
  if (!o.force && lstat(job.outputName.c_str(), &existing) == 0) {
    return Refuse(job, job.outputName.c_str(), "already exists; not overwritten (use -f)");
  }
  int osError = 0;
  if (!MakeTemporary(FolderOf(job.outputName), job.outputPath, osError))
    return Failed(job, job.outputName.c_str(), osError);
  uint64_t sourceBytes = 0, squishedBytes = 0;
  const char* temp = job.outputPath.c_str();
  if (!RunLibrary(job, sourceBytes, squishedBytes)) {
    unlink(temp);
    Guard_Disarm();
    return Outcome::kError;
  }
  // The input's owner (where this process may give it), mode and times.
  (void)!chown(temp, st.st_uid, st.st_gid);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (chmod(temp, st.st_mode & 07777) != 0 || utimensat(AT_FDCWD, temp, times, 0) != 0 ||
      rename(temp, job.outputName.c_str()) != 0) {
    osError = errno;
    unlink(temp);
    Guard_Disarm();
    return Failed(job, job.outputName.c_str(), osError);
  }
  Guard_Disarm();
  // Only now that the output is whole and in place does the input go.
  if (!keep && unlink(job.inputName) != 0) return Failed(job, job.inputName, errno);
  SayDone(job, sourceBytes, squishedBytes, static_cast<long long>(st.st_size));
  return Outcome::kDone;
}

Outcome OneFile(const FilterOptions& o, const Settings& settings, const char* name) {
  const bool fromStdin = std::strcmp(name, "-") == 0;
  Job job{o, settings, Console_For(settings, nullptr, o.mode == Mode::kCompress ? Counted::kSource : Counted::kWritten),
          fromStdin ? kStdinName : name, fromStdin ? kStdinPath : name, {}, {}};
  job.console.texts = stderr; // standard output is for data only
  const bool decoding = o.mode != Mode::kCompress;
  if (fromStdin) {
    if (decoding && !o.force && isatty(STDIN_FILENO))
      return Refuse(job, kStdinName, "is a terminal; squish data is not read from one (use -f)");
    if (!decoding && !o.force && isatty(STDOUT_FILENO))
      return Refuse(job, kStdoutName, "is a terminal; squish data is not written to one (use -f)");
    return ToStdout(job, decoding ? RegularSize(kStdinPath) : -1);
  }
  struct stat st;
  if (lstat(name, &st) != 0) return Failed(job, name, errno);
  if (S_ISLNK(st.st_mode)) {
    if (!o.force && !o.toStdout && o.mode != Mode::kTest) return Warn(job, name, "is a symbolic link -- ignored");
    if (stat(name, &st) != 0) return Failed(job, name, errno);
  }
  if (S_ISDIR(st.st_mode)) return Warn(job, name, "is a directory -- ignored");
  if (o.toStdout || o.mode == Mode::kTest) {
    if (!decoding && !o.force && isatty(STDOUT_FILENO))
      return Refuse(job, kStdoutName, "is a terminal; squish data is not written to one (use -f)");
    return ToStdout(job, S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1);
  }
  if (!S_ISREG(st.st_mode)) return Warn(job, name, "is not a regular file -- ignored");
  return InPlace(job, st);
}

} // namespace

int FilterCommand(int count, char** words) {
  FilterOptions o;
  if (int status = ParseOptions(count, words, o)) return status;
  if (o.help) {
    PrintFilterUsage();
    return kExitAnswered;
  }
  if (o.version) {
    PrintVersion();
    return kExitAnswered;
  }
  Settings settings;
  Settings_ReadEnvironment(settings, true);
  if (o.threadsGiven) settings.Threads = o.threads;
  if (o.quiet) settings.Progress = false;
  if (o.files.empty()) o.files.push_back("-");
  Outcome outcome = Outcome::kDone;
  for (const char* name : o.files) outcome = Worse(outcome, OneFile(o, settings, name));
  return StatusOf(outcome);
}
