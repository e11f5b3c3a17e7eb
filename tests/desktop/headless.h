// Headless test rig: child processes with piped stdio, a private X server and session bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sandbox.h"

namespace zantrivola::testing {

// A child process with stdin and stdout piped to the test (stderr inherited). Killed with
// SIGKILL on destruction if it still runs.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of stdout without its newline, or nothing on time-out or EOF.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one equals `line`; false on time-out or EOF.
  bool WaitForLine(std::string_view line, std::chrono::milliseconds timeout);
  // Writes to the child's stdin.
  void Write(std::string_view text);
  // Waits for the exit: the exit status, or 128 + signal; nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Kill(int signal);

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// A private Xvfb server; sets DISPLAY for the test's life.
class Xvfb {
 public:
  Xvfb();
  const std::string& display() const { return display_; }

 private:
  ChildProcess child_;
  std::string display_;
};

// A private D-Bus session bus; sets DBUS_SESSION_BUS_ADDRESS for the test's life.
class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }

 private:
  ChildProcess child_;
  std::string address_;
};

}  // namespace zantrivola::testing
