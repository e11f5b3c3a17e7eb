// Node latency tests: one short-lived test core holds one outbound per node and every node is
// timed through it, up to 16 at a time, each within its own 5 s. The core binds its sockets to
// the physical interface, so the figures stay honest while a TUN connection runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/process.h"
#include "profile/node.h"
#include "runner/runner.h"

namespace zantrivola::runner {

// The latest test of one node.
struct NodeLatency {
  std::string ID;
  std::int64_t DurationMS = 0;  // one request's round trip through the node; 0 without one
  bool Success = false;
  std::string Message;   // the time-out, failure or refusal sentence; "测速成功" on success
  std::string TestedAt;  // when the test ended, RFC 3339 in the local zone

  base::OrderedJSON ToJSON() const {
    return base::OrderedJSON{{"id", ID},
                             {"durationMs", DurationMS},
                             {"success", Success},
                             {"message", Message},
                             {"testedAt", TestedAt}};
  }
};

// What the page follows: whether a run goes on, and the latest result of each node.
struct NodeLatencies {
  bool Running = false;
  std::vector<NodeLatency> Results;

  base::OrderedJSON ToJSON() const;
};

// The sentences of a test that did not succeed.
inline constexpr std::string_view kLatencyTimeoutText = "测速超时：5 秒内没有响应";
inline constexpr std::string_view kLatencyFailurePrefix = "测速失败: ";

// The deadline of one node's test and the number of nodes tested at once.
inline constexpr auto kLatencyNodeDeadline = std::chrono::seconds(5);
inline constexpr int kLatencyParallel = 16;
// How long results stay valid.
inline constexpr auto kLatencyResultsLife = std::chrono::minutes(30);

// The core the latency tests run: one that needs no capabilities.
std::string latencyCorePath(const Runner& runner);

// Runs latency tests, one run at a time; a second request joins the run in progress. Safe from
// any thread.
class LatencyTester {
 public:
  // `corePath` names the core to run; the document goes into `runtimeDir` (0600, removed after
  // the run).
  LatencyTester(std::function<std::string()> corePath, std::string runtimeDir,
                RunnerOptions options, std::shared_ptr<Environment> environment);
  // Cancels a run in progress and waits until its core is gone.
  ~LatencyTester();
  LatencyTester(const LatencyTester&) = delete;
  LatencyTester& operator=(const LatencyTester&) = delete;

  // Tests `nodes` (of the subscription content `contentKey`) and answers their results in the
  // nodes' order; joins a run in progress instead and answers its results. The error is set
  // only when the run cannot be set up (no core, the core does not start).
  base::Result<std::vector<NodeLatency>> Test(const base::Context& ctx,
                                              const std::vector<profile::Node>& nodes,
                                              const std::string& contentKey);
  // The latest results, forgotten 30 minutes after their run ended.
  NodeLatencies Latest();
  // Forgets the results unless they belong to the subscription content `contentKey`.
  void KeepOnlyContent(const std::string& contentKey);
  // Cancels a run in progress (its core stops), waits for its end and refuses later runs: the
  // program is ending.
  void Stop();
  // The process id of the running test core, 0 when none runs (for tests).
  int CorePid();

 private:
  struct Run;
  void runLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run,
                 const std::vector<profile::Node>& nodes);
  void record(const std::shared_ptr<Run>& run, NodeLatency result);
  base::Status testThroughCore(const base::Context& ctx, const std::shared_ptr<Run>& run,
                               const std::vector<std::pair<size_t, profile::Node>>& testable);

  const std::function<std::string()> corePath_;
  const std::string runtimeDir_;
  const RunnerOptions options_;
  const std::shared_ptr<Environment> env_;
  std::shared_ptr<platform::Launcher> launcher_;
  base::Context lifetime_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Run> current_;  // the latest run, running or ended
  std::chrono::system_clock::time_point endedAt_;
  std::string contentKey_;
  int corePid_ = 0;
  int callers_ = 0;  // Test calls in progress; the destructor waits for them to leave
};

// The key of a node list's content: its nodes' ids in order (each id hashes its whole link).
std::string contentKeyOf(const std::vector<profile::Node>& nodes);

// Parses the operation's argument: node ids separated by commas or white space; empty: none.
std::vector<std::string> splitNodeIds(std::string_view text);

}  // namespace zantrivola::runner
