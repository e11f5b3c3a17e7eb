// The application's bound operations from the command line: one call, a foreground connection,
// or a batch of calls in one process.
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
#include "cli/console.h"

namespace zantrivola::cli {
namespace {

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
      if (problem.rfind("unknown operation", 0) == 0)
        problem += " (operations: " + OperationList() + ")";
      return UsageError(io, problem, usage);
    }
    io.err << result.error().text() << "\n";
    return kExitFailure;
  }
  io.out << *result << "\n";
  io.out.flush();
  return kExitOK;
}

// Stays in the foreground until a stop request, through the restarts of a core that ends by
// itself (each logs its line); gives up early (false) with the sentence when the restarts gave
// up, so a script never waits on a connection that is gone.
bool WaitForStopSignal(StopRequests& stops, app::App& a, IO& io) {
  for (;;) {
    if (stops.Wait(std::chrono::seconds(1)) > 0) return true;
    const runner::ConnectionStatus status = a.ConnectionStatus();
    if (status.State == "error") {
      io.err << status.Message << "\n";
      return false;
    }
    if (!status.Running && !a.healer().Wanted()) {
      io.err << "the proxy core ended by itself";
      auto lines = a.runner().LastOutput();
      if (!lines.empty()) io.err << ": " << lines.back();
      io.err << "\n";
      return false;
    }
  }
}

int RunForeground(const std::vector<std::string>& args, IO& io, const char* operation,
                  const char* usage) {
  if (args.size() != 1) return UsageError(io, "expected one NODE_ID", usage);
  // Before the App exists, so the threads it starts inherit the arrangement.
  StopRequests stops;
  auto a = app::NewApp();
  int status = CallAndPrint(*a, operation, args, io, usage);
  if (status == kExitOK && !WaitForStopSignal(stops, *a, io)) {
    // The kill switch's block outlives the connection that broke: nothing leaves directly
    // until the user disconnects, recovers the network or switches it off.
    const app::KillSwitchStatus ks = a->GetKillSwitch();
    if (ks.Blocking) {
      io.err << ks.Message << "\n";
      return kExitFailure;
    }
    status = kExitFailure;
  }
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
  if (args.empty())
    return UsageError(io, "missing OPERATION (operations: " + OperationList() + ")", kUsage);
  auto a = app::NewApp();
  const int status =
      CallAndPrint(*a, args[0], std::vector<std::string>(args.begin() + 1, args.end()), io, kUsage);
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

int RunLatency(const std::vector<std::string>& args, IO& io) {
  std::string ids;
  for (const std::string& id : args) ids += (ids.empty() ? "" : ",") + id;
  StopRequests stops;
  auto a = app::NewApp();
  // A stop request ends the run the orderly way: its test core stops and its document goes.
  std::thread watcher([&stops, &a] {
    if (stops.Wait(std::chrono::hours(24 * 365)) > 0) a->OnShutdown();
  });
  const int status = CallAndPrint(*a, "TestNodeLatencies", {ids}, io, "latency [NODE_ID...]");
  stops.Wake();
  watcher.join();
  return status;
}

int RunBatch(const std::vector<std::string>& args, IO& io) {
  if (!args.empty()) return UsageError(io, "batch takes no arguments", "batch");
  StopRequests stops;
  auto a = app::NewApp();

  // A stop request ends the batch the same orderly way as the end of input; the call that
  // runs is cut short through the stop (a start in progress is cancelled).
  std::thread watcher([&stops, &a, &io] {
    if (int sig = stops.Wait(std::chrono::hours(24 * 365)); sig > 0) {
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
  stops.Wake();
  watcher.join();
  return kExitOK;
}

}  // namespace zantrivola::cli
