// SPDX-License-Identifier: MIT
#include "support/stream_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <pty.h>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>


namespace trelk_test {

namespace {

// The pointers lead into the strings' own storage, so `strings` must outlive the result and stay
// unchanged. The closing nullptr is the end mark that exec needs for argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace

RunResult RunStreams(const std::vector<std::string>& args, const std::string& cwd, const StreamOptions& o) {
  // Words, environment and pointer arrays are made before fork(): in the child of a threaded
  // process, allocating could deadlock.
  std::vector<std::string> argStrings = LaunchWords(o.program, args);
  std::vector<std::string> envStrings = Environment(o.env);
  std::vector<char*> argv = Pointers(argStrings), envp = Pointers(envStrings);

  // An end left at -1 was not made; the closing loop and the poll loop skip it.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errEnds[2] = {-1, -1}; // [0] parent's read end
  if (o.stdinBytes && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const bool outOnTerminal = o.stderrTerminal && o.stdoutTerminal;
  if (o.stdoutFile.empty() && !outOnTerminal && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (o.stderrTerminal) {
    termios raw{};
    // Raw mode turns off output processing, which would turn each "\n" into "\r\n" in `err`.
    cfmakeraw(&raw);
    if (openpty(&errEnds[0], &errEnds[1], nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
    // openpty takes no close-on-exec flag, so the parent's end is marked afterwards.
    fcntl(errEnds[0], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(errEnds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  std::string stdoutPath = o.stdoutFile;
  if (!stdoutPath.empty() && stdoutPath[0] != '/') stdoutPath = cwd + "/" + stdoutPath;

  // Output still buffered here would be copied by fork() and could be written twice.
  std::fflush(nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    LaunchChild({.cwd = cwd, .in = inPipe[0], .out = outOnTerminal ? errEnds[1] : outPipe[1], .err = errEnds[1],
                 .stdinFile = o.stdinFile, .stdoutFile = stdoutPath, .fileSizeLimit = o.fileSizeLimit, .seconds = o.seconds},
                argv.data(), envp.data());
  }
  // The parent drops its copies of the child's ends: while it held a write end, the reads below
  // would never see the end of the output.
  for (int fd : {inPipe[0], outPipe[1], errEnds[1]})
    if (fd >= 0) close(fd);

  // Input goes from its own thread: a child stuck on a full output pipe stops reading, and a
  // single thread writing all input first would wait forever.
  std::thread feeder;
  if (o.stdinBytes)
    feeder = std::thread([fd = inPipe[1], bytes = *o.stdinBytes, pause = o.stdinPause] {
      // With SIGPIPE blocked, writing to a child that has closed its input returns EPIPE and ends
      // the loop, not the test program.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      constexpr size_t kPiece = size_t{1} << 20;
      for (size_t at = 0; at < bytes.size();) {
        if (pause.count() > 0 && at > 0 && at % kPiece == 0) std::this_thread::sleep_for(pause);
        // A paused piece stops at the next MiB boundary even after a short write: at 1.5 MiB at
        // most 0.5 MiB is offered, so `at` meets the multiple where the sleep is due.
        const size_t piece = pause.count() > 0 ? std::min(bytes.size() - at, kPiece - at % kPiece) : bytes.size() - at;
        const ssize_t n = write(fd, bytes.data() + at, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fd);
    });

  RunResult result{};
  // Both outputs are read as they come, so a full pipe never stalls the run.
  int fds[2] = {outPipe[0], errEnds[0]};
  std::string* into[2] = {&result.out, &result.err};
  bool killed = false, signalled = false;
  for (;;) {
    // All of `err` is searched, so a sequence split between two reads is still found.
    if (o.signalAtStatusLine != 0 && !signalled && result.err.find("\x1b[K") != std::string::npos) {
      kill(pid, o.signalAtStatusLine);
      signalled = true;
    }
    pollfd polls[2];
    int n = 0, which[2];
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) {
        polls[n] = {fds[k], POLLIN, 0};
        // `which` leads from a poll slot back to its stream: with only standard error open, slot 0
        // holds stream 1.
        which[n++] = k;
      }
    if (n == 0) break;
    // The loop goes on after the kill, so output already written is still collected.
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
      ADD_FAILURE() << (args.empty() ? std::string() : args[0]) << " ...: still running after " << o.seconds << " s; killed";
    }
    // The 100 ms limit brings the loop back to the deadline check even when the child is silent.
    if (poll(polls, static_cast<nfds_t>(n), 100) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!polls[k].revents) continue;
      char buffer[65536];
      const ssize_t got = read(polls[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[which[k]]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) { // a terminal's master reads EIO once the child is gone
        close(fds[which[k]]);
        fds[which[k]] = -1;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (feeder.joinable()) feeder.join();
  // A signal is reported as a shell does: SIGKILL (9) gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

} // namespace trelk_test
