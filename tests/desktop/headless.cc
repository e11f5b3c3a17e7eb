/*
 * Starts external programs for headless desktop tests. ChildProcess forks and execs a program with
 * its standard input and output on pipes, reads its output line by line against deadlines, and
 * reaps it, caching the exit status; its destructor kills a child still running. Xvfb and
 * SessionBus each start one such child, take the first line it prints as the display number or bus
 * address, and export that in this process's environment for children started later. Both throw
 * when that line does not arrive within twenty seconds.
 */
#include "desktop/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zantrivola::testing {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Both pipes are close-on-exec so the child keeps no spare ends; dup2 onto descriptors 0 and 1
  // clears that flag on the copies, and standard error stays shared with the test.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp(args[0], args.data());
    // Exit code 127 reports a failed exec, and _exit skips the atexit handlers and stdio buffers
    // copied from the parent.
    _exit(127);
  }
  // The parent drops the child's ends so that reading out_fd_ sees end of file once the child
  // closes its output.
  close(in[0]);
  close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    // After SIGKILL the child is reaped for up to five seconds so it is not left as a zombie.
    Wait(5s);
  }
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Complete lines already buffered are returned first, without their newline; bytes after it
    // stay for the next call.
    if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout any partial line stays in buffer_, so a later call can still complete it.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A poll timeout or error loops back to the deadline check instead of reading.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    // End of file or a read error gives no line, even when a partial line is buffered.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitForLine(std::string_view line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Lines that do not match are consumed and lost to later reads.
    auto got = ReadLine(left);
    if (!got) return false;
    if (*got == line) return true;
  }
}

void ChildProcess::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(in_fd_, text.data(), text.size());
    // On a failed write the rest of the text is dropped without a report.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code; death by signal gives 128 plus the signal number, so SIGKILL
      // (9) reads as 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // A waitpid error also gives nullopt; otherwise the child is polled every 10 ms until the
    // deadline.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    struct timespec ts {
      0, 10 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
}

// With a zero timeout Wait checks once without blocking, so Running also reaps a child that has
// just exited.
bool ChildProcess::Running() { return !status_ && !Wait(0ms).has_value(); }

void ChildProcess::Kill(int signal) {
  // A pid already reaped here is not signalled, since Running is false once a status is cached.
  if (Running()) kill(pid_, signal);
}

Xvfb::Xvfb()
    : child_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"}) {
  auto line = child_.ReadLine(20s);
  if (!line || line->empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *line;
  // Overwriting DISPLAY affects this process and anything it starts afterwards.
  setenv("DISPLAY", display_.c_str(), 1);
}

SessionBus::SessionBus()
    : child_({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"}) {
  auto line = child_.ReadLine(20s);
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = *line;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace zantrivola::testing
