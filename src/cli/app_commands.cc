// The application's bound operations from the command line: one call, a foreground connection,
// or a batch of calls in one process.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "cli/app_commands.h"

namespace zantrivola::cli {
namespace {

// SIGINT and SIGTERM, blocked in every thread so that only sigwait sees them. Blocked before
// the App exists, so the threads it starts inherit the mask.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The stop signals and SIGUSR2, with which a batch wakes its own signal watcher at the end.
sigset_t BatchSignals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGUSR2);
  return set;
}

void BlockSignals(const sigset_t& set) { pthread_sigmask(SIG_BLOCK, &set, nullptr); }

// Ends whatever the process started: a core must never outlive the command that launched it.
void StopEverything(app::App& a, std::ostream& err) {
  if (base::Status st = a.stopManagedConnections(base::Context::Background(), true); !st.ok()) {
    err << st.error().text() << "\n";
  }
}

bool IsUsage(const base::Error& e) { return e.As<app::UsageError>() != nullptr; }

std::string OperationList() {
  std::string out;
  for (const app::Operation& op : app::OperationTable()) {
    if (!out.empty()) out += ", ";
    out += op.name;
  }
  return out;
}

// Runs one operation and prints what `call` prints; returns the exit status.
int CallAndPrint(app::App& a, const std::string& name, const std::vector<std::string>& args, IO& io,
                 const char* usage) {
  auto result = a.Call(name, args);
  if (!result.ok()) {
    if (IsUsage(result.error())) {
      std::string problem = result.error().text();
      if (problem.rfind("unknown operation", 0) == 0) problem += " (operations: " + OperationList() + ")";
      return UsageError(io, problem, usage);
    }
    io.err << result.error().text() << "\n";
    return kExitFailure;
  }
  io.out << *result << "\n";
  io.out.flush();
  return kExitOK;
}

// Stays in the foreground until SIGINT or SIGTERM; gives up early (false) when the core has
// ended by itself, so a script never waits on a connection that is gone.
bool WaitForStopSignal(app::App& a, IO& io) {
  sigset_t set = StopSignals();
  timespec tick{1, 0};
  for (;;) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) return true;
    if (!a.ConnectionStatus().Running) {
      io.err << "the proxy core ended by itself";
      auto lines = a.runner().LastOutput();
      if (!lines.empty()) io.err << ": " << lines.back();
      io.err << "\n";
      return false;
    }
  }
}

int RunForeground(const std::vector<std::string>& args, IO& io, const char* operation, const char* usage) {
  if (args.size() != 1) return UsageError(io, "expected one NODE_ID", usage);
  BlockSignals(StopSignals());
  auto a = app::NewApp();
  int status = CallAndPrint(*a, operation, args, io, usage);
  if (status == kExitOK && !WaitForStopSignal(*a, io)) status = kExitFailure;
  StopEverything(*a, io.err);
  return status;
}

// One line of a batch: a JSON array of texts, the operation's name first.
bool ParseBatchLine(const std::string& line, std::string& name, std::vector<std::string>& args,
                    std::string& problem) {
  base::JSON doc = base::JSON::parse(line, nullptr, false);
  if (doc.is_discarded()) {
    problem = "invalid JSON: expected [\"Operation\", \"arg\", ...]";
    return false;
  }
  if (!doc.is_array() || doc.empty()) {
    problem = "expected a JSON array [\"Operation\", \"arg\", ...]";
    return false;
  }
  for (size_t i = 0; i < doc.size(); ++i) {
    if (!doc[i].is_string()) {
      problem = "element " + std::to_string(i) + " is not a string";
      return false;
    }
  }
  name = doc[0].get<std::string>();
  args.clear();
  for (size_t i = 1; i < doc.size(); ++i) args.push_back(doc[i].get<std::string>());
  return true;
}

std::string FailureLine(const std::string& text) {
  return base::DumpCompact(base::OrderedJSON{{"ok", false}, {"error", text}});
}

}  // namespace

int RunCall(const std::vector<std::string>& args, IO& io) {
  static constexpr const char* kUsage = "call OPERATION [ARG...]";
  if (args.empty()) return UsageError(io, "missing OPERATION (operations: " + OperationList() + ")", kUsage);
  auto a = app::NewApp();
  const int status = CallAndPrint(*a, args[0], std::vector<std::string>(args.begin() + 1, args.end()), io, kUsage);
  // A core that this call started ends with the process; stop it the orderly way.
  if (a->ConnectionStatus().Running) StopEverything(*a, io.err);
  return status;
}

int RunConnect(const std::vector<std::string>& args, IO& io) {
  return RunForeground(args, io, "Connect", "connect NODE_ID");
}

int RunLocalProxy(const std::vector<std::string>& args, IO& io) {
  return RunForeground(args, io, "StartLocalProxy", "local-proxy NODE_ID");
}

int RunBatch(const std::vector<std::string>& args, IO& io) {
  if (!args.empty()) return UsageError(io, "batch takes no arguments", "batch");
  BlockSignals(BatchSignals());
  auto a = app::NewApp();

  // A signal ends the batch the same orderly way as the end of input; the call that runs is
  // cut short through the stop (a start in progress is cancelled).
  std::thread watcher([&a, &io] {
    sigset_t set = BatchSignals();
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && sig != SIGUSR2) {
      StopEverything(*a, io.err);
      io.out.flush();
      std::_Exit(128 + sig);
    }
  });

  std::string line;
  while (std::getline(io.in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string name;
    std::vector<std::string> callArgs;
    std::string problem;
    if (!ParseBatchLine(line, name, callArgs, problem)) {
      io.out << FailureLine(problem) << "\n";
      io.out.flush();
      continue;
    }
    auto result = a->Call(name, callArgs);
    if (result.ok()) {
      io.out << "{\"ok\":true,\"result\":" << *result << "}\n";
    } else {
      io.out << FailureLine(result.error().text()) << "\n";
    }
    io.out.flush();
  }
  StopEverything(*a, io.err);
  // Wakes the watcher without ending the process.
  pthread_kill(watcher.native_handle(), SIGUSR2);
  watcher.join();
  return kExitOK;
}

}  // namespace zantrivola::cli
