// A long-running child that serves ports: started at once, waited for when needed.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "rig/net.h"
#include "rig/process.h"

namespace zantrivola::rig {

// A child process plus the ports (or log line) that say it is ready. Start several daemons
// first and wait for them afterwards: they come up in parallel.
class Daemon {
 public:
  Daemon(std::string name, Process process)
      : name_(std::move(name)), process_(std::move(process)) {}

  // Readiness: the process itself listens on this port.
  void ExpectPort(int port, Transport transport) { ports_.push_back({port, transport}); }
  // Readiness: the process has written this text.
  void ExpectOutput(std::string text) { texts_.push_back(std::move(text)); }

  // Waits until every expectation holds; fails (with the child's output) if the child ends or
  // the context ends first.
  base::Status WaitReady(const base::Context& ctx);

  bool Running() { return process_.Running(); }
  // Kills and reaps the child now (the destructor does the same).
  void Stop() { process_.Kill(); }
  std::string Output() const { return process_.Output(); }
  Process& process() { return process_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Process process_;
  std::vector<std::pair<int, Transport>> ports_;
  std::vector<std::string> texts_;
};

// A fresh folder for one daemon's files inside `parent`.
std::filesystem::path MakeWorkDir(const std::filesystem::path& parent, const std::string& label);

// Writes a file with owner-only permissions; fails the way a real write does.
base::Status WriteText(const std::filesystem::path& path, const std::string& text);

}  // namespace zantrivola::rig
