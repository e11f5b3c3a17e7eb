/*
 * Runs latency tests for a list of proxy nodes through one short-lived test core that has an
 * outbound per node behind a single loopback SOCKS inbound. Each node is selected by the proxy
 * user "n<index>", which matches the tag its outbound gets in the generated config. Test either
 * starts a run or joins the one in progress. runLocked records the nodes whose outbound cannot be
 * built, then testThroughCore writes the config, starts the core, waits for its started line and
 * spreads the remaining nodes over worker threads that record results into the shared Run. mu_
 * guards the Run and the tester's fields, and cv_ wakes waiters when a run ends or a caller
 * leaves.
 */
#include "runner/latency.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "redact/redact.h"
#include "runner/checks.h"
#include "runner/probe.h"
#include "runner/runner_internal.h"
#include "singbox/config.h"
#include "singbox/latency_document.h"
#include "singbox/outbound.h"

namespace zantrivola::runner {
namespace fs = std::filesystem;

namespace {

using Clock = ProbeClock;

// Written into runtimeDir_ for each run and removed when testThroughCore returns.
constexpr const char* kDocumentName = "latency-test.json";
// Bounds the wait for the core's started line; the error sentence that reports running out of it
// names 10 seconds, so the two must change together.
constexpr auto kCoreStartWait = std::chrono::seconds(10);
// Bounds each wait for the core to end, once after Terminate and once more after Kill.
constexpr auto kCoreStopWait = std::chrono::seconds(3);
// The first answer's body is read this far so its connection can carry the timed request.
constexpr size_t kMaxWarmBody = size_t{64} * 1024;
// A request that ends this close to its deadline ran out of time, whatever the proxy said last.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(150);

// Runs its function when it goes out of scope, however the scope ends.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  // Copying and moving are deleted so the function runs exactly once, from the one object declared
  // in the scope.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  OnExit(OnExit&&) = delete;
  OnExit& operator=(OnExit&&) = delete;

 private:
  F f_;
};

// Where one node is reached: the test core's SOCKS port and the node's user.
struct Route {
  // Stays 0 when no free loopback port was found; testThroughCore refuses the run in that case.
  int port = 0;
  // Set per node to "n" plus the node's index among the testable nodes; every node shares the
  // run's password.
  std::string user;
  std::string password;
};

// Times one request to `url` through the node: a first request opens the connection through
// it, the second, on that connection, is timed until its answer's header. Both within `deadline`.
NodeLatency timeThroughNode(const base::Context& ctx, const std::string& url, const Route& route,
                            const std::string& caFile, Clock::time_point deadline) {
  // Starts as a failure with DurationMS 0; only a full pass through both rounds sets Success.
  NodeLatency r;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    r.Message = std::string(kLatencyFailurePrefix) + "curl_easy_init failed";
    return r;
  }
  CURL* c = curl.get();
  // curl writes its failure text here; it is cleared before each round so a message from the first
  // round is never reported for the second.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // With socks5h the proxy resolves the host name, so name lookup also goes through the node.
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(route.port);
  ProbeState t;
  t.ctx = &ctx;
  // The callbacks read up to 64 KiB of the first answer's body before stopping. An answer cut
  // short this way may end in CURLE_WRITE_ERROR, which is why that code still counts as answered
  // below.
  t.keepBody = kMaxWarmBody;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Limits the request, including any redirect, to HTTP and HTTPS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which matters because up to
  // kLatencyParallel threads run transfers at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  setProbeCallbacks(c, t);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, route.user.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, route.password.c_str());
  // The environment's proxy settings never route a test elsewhere.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  setTrustOptions(c, caFile);

  // Every failure goes through here, so the result loses Success and any first-round DurationMS.
  // timedOut picks the fixed time-out sentence; otherwise the prefix is followed by the sanitized
  // detail.
  const auto finish = [&](bool timedOut, const std::string& detail) {
    r.Success = false;
    r.DurationMS = 0;
    r.Message = timedOut ? std::string(kLatencyTimeoutText)
                         : std::string(kLatencyFailurePrefix) + redact::sanitizeRuntimeText(detail);
    return r;
  };
  // Round 0 opens the connection through the node and its time is overwritten. Round 1 reuses the
  // handle's connection, so DurationMS ends as the second request's time to its header. For
  // example, a first round of 900 ms and a second of 120 ms give 120.
  for (int round = 0; round < 2; ++round) {
    const auto left = deadline - Clock::now();
    // CURLOPT_TIMEOUT_MS 0 would mean no limit at all, so a deadline with at most 1 ms left is
    // reported as a time-out without a request.
    if (left <= std::chrono::milliseconds(1)) return finish(true, "");
    // Each round gets only what is left of the shared deadline. With 5 s in all and a first round
    // of 3.2 s, the second gets about 1.8 s.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(wholeMs(left)));
    // Cleared per round so a header time from round 0 cannot make a failed round 1 look answered.
    t.headersAt.reset();
    t.bodyBytes = 0;
    errbuf[0] = '\0';
    t.begin = Clock::now();
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const bool answered =
        status > 0 && t.headersAt.has_value() && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR);
    if (!answered) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return finish(false, "canceled");
      // A failure that lands within kDeadlineSlack of the deadline counts as a time-out. For
      // example, a proxy error at 4.9 s of a 5 s deadline reports the time-out sentence.
      const bool late = rc == CURLE_OPERATION_TIMEDOUT || Clock::now() + kDeadlineSlack >= deadline;
      return finish(late, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }
    // 2xx and 3xx answers pass; redirects are not followed. Any other status fails with a detail
    // such as "HTTP 404".
    if (status < 200 || status > 399) return finish(false, "HTTP " + std::to_string(status));
    r.DurationMS = wholeMs(*t.headersAt - t.begin);
  }
  r.Success = true;
  r.Message = "测速成功";
  return r;
}

// Reads four words from std::random_device and writes each as 8 lowercase hex digits, high nibble
// first, giving 32 characters; it becomes the password every node's request uses for the run.
std::string randomSecret() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = device();
    for (int shift = 28; shift >= 0; shift -= 4)
      out.push_back("0123456789abcdef"[(word >> shift) & 0xF]);
  }
  return out;
}

// Drains one output stream of the test core, firing `started` at its started line and keeping
// its last line (redacted) for an error.
void drain(platform::PipeReader& reader, Signal& started, std::mutex& mu, std::string& last) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    auto n = reader.Read(chunk, sizeof chunk);
    // Ends on a read error or end of stream, which happens once the core's pipe closes.
    if (!n.ok() || n.value() == 0) return;
    buf.append(chunk, n.value());
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line = std::string_view(buf).substr(start, nl - start);
      // Each complete line is checked, so the started line fires the signal even when it arrives
      // split across reads.
      if (isStartedLine(line)) started.Fire();
      if (!line.empty()) {
        // Both reader threads write the same string, so each update is made under the shared
        // mutex.
        std::lock_guard lock(mu);
        last = redact::sanitizeRuntimeText(line);
      }
    }
    // Keeps only the unfinished tail for the next read.
    buf.erase(0, start);
    // An unfinished line longer than 64 KiB is dropped so the buffer cannot grow without bound; a
    // started line inside it would be missed.
    if (buf.size() > kMaxWarmBody) buf.clear();
  }
}

}  // namespace

// One run: its context, the nodes it tests in order and what it found so far.
struct LatencyTester::Run {
  // ctx is derived from the starting caller's context with its own cancel, so Stop can end the run
  // and cancelling that caller ends it for joined callers too.
  explicit Run(base::Context c) : ctx(std::move(c)) {}
  base::Context ctx;
  // The node ids in first-seen order, without duplicates; results are read out in this order and
  // ids without a result are skipped.
  std::vector<std::string> order;
  std::map<std::string, NodeLatency> results;
  bool running = true;
  std::optional<base::Error> error;
};

base::OrderedJSON NodeLatencies::ToJSON() const {
  base::OrderedJSON list = base::OrderedJSON::array();
  for (const NodeLatency& r : Results) list.push_back(r.ToJSON());
  return base::OrderedJSON{{"running", Running}, {"results", std::move(list)}};
}

std::string latencyCorePath(const Runner& runner) { return runner.PlainCorePath(); }

// Joins each id with a trailing comma, so ids "a" and "b" give "a,b," and an empty list gives an
// empty key.
std::string contentKeyOf(const std::vector<profile::Node>& nodes) {
  std::string key;
  for (const profile::Node& n : nodes) key += n.ID + ",";
  return key;
}

// Any run of commas, spaces, tabs or line ends separates ids and yields no empty id. For example,
// "a, b\n,c" gives a, b and c; duplicates are kept.
std::vector<std::string> splitNodeIds(std::string_view text) {
  std::vector<std::string> ids;
  std::string current;
  for (char ch : text) {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      if (!current.empty()) ids.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) ids.push_back(std::move(current));
  return ids;
}

// Without an environment the system one is used. lifetime_ is the context Stop cancels to refuse
// later runs.
LatencyTester::LatencyTester(std::function<std::string()> corePath, std::string runtimeDir,
                             RunnerOptions options, std::shared_ptr<Environment> environment)
    : corePath_(std::move(corePath)),
      runtimeDir_(std::move(runtimeDir)),
      options_(std::move(options)),
      env_(environment ? std::move(environment) : SystemEnvironment()),
      launcher_(std::make_shared<platform::Launcher>()),
      lifetime_(base::Context::Background().WithCancel()) {}

// Stop ends any run first, which lets waiting Test calls return; the destructor then waits until
// no Test call is still inside the object.
LatencyTester::~LatencyTester() {
  Stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return callers_ == 0; });
}

// Cancelling lifetime_ comes first so Test refuses new runs. The run is copied so the wait has it
// even if current_ changes, and the wait ends when runLocked marks it ended.
void LatencyTester::Stop() {
  lifetime_.Cancel();
  std::unique_lock lock(mu_);
  if (!current_ || !current_->running) return;
  current_->ctx.Cancel();
  const std::shared_ptr<Run> run = current_;
  cv_.wait(lock, [&] { return !run->running; });
}

int LatencyTester::CorePid() {
  std::lock_guard lock(mu_);
  return corePid_;
}

// Results of an ended run expire kLatencyResultsLife after endedAt_. Expiry drops current_, so
// later calls answer empty too. During a run only nodes already recorded appear.
NodeLatencies LatencyTester::Latest() {
  std::lock_guard lock(mu_);
  NodeLatencies out;
  if (!current_) return out;
  if (!current_->running && env_->Now() - endedAt_ > kLatencyResultsLife) {
    current_.reset();
    return out;
  }
  out.Running = current_->running;
  for (const std::string& id : current_->order) {
    if (auto it = current_->results.find(id); it != current_->results.end()) {
      out.Results.push_back(it->second);
    }
  }
  return out;
}

void LatencyTester::KeepOnlyContent(const std::string& contentKey) {
  std::lock_guard lock(mu_);
  // Results of a running run are never dropped, only those of an ended run for other content.
  if (current_ && !current_->running && contentKey_ != contentKey) current_.reset();
}

// The time is stamped before taking mu_. A second result for the same id replaces the first.
void LatencyTester::record(const std::shared_ptr<Run>& run, NodeLatency result) {
  result.TestedAt = base::FormatRFC3339Local(env_->Now());
  std::lock_guard lock(mu_);
  run->results[result.ID] = std::move(result);
}

base::Result<std::vector<NodeLatency>> LatencyTester::Test(const base::Context& ctx,
                                                           const std::vector<profile::Node>& nodes,
                                                           const std::string& contentKey) {
  std::unique_lock lock(mu_);
  if (lifetime_.Done()) return base::Error("测速已停止");
  // The OnExit below is declared after the lock, so it runs before the lock is released and
  // callers_ only ever changes while mu_ is held.
  ++callers_;
  const OnExit leave([this] {
    --callers_;
    cv_.notify_all();
  });
  // A new run starts only when none is running; otherwise this call joins the current one and
  // answers that run's nodes, not its own.
  if (!current_ || !current_->running) {
    auto run = std::make_shared<Run>(ctx.WithCancel());
    for (const profile::Node& n : nodes) {
      if (std::find(run->order.begin(), run->order.end(), n.ID) == run->order.end()) {
        run->order.push_back(n.ID);
      }
    }
    current_ = run;
    contentKey_ = contentKey;
    // runLocked releases mu_ while testing and takes it back before returning, so the starting
    // caller does the work on its own thread and reaches the wait with its run already ended.
    runLocked(lock, run, nodes);
  }
  // A joined run, or this one: wait for its end and answer what it found.
  const std::shared_ptr<Run> run = current_;
  // A joined caller stops waiting when its own context ends, without ending the run for the
  // others.
  cv_.wait(lock, [&] { return !run->running || ctx.Done() || lifetime_.Done(); });
  if (run->running) {
    if (auto err = ctx.Err()) return *err;
    return base::Error("测速已停止");
  }
  // A run that failed to set up answers only its error to every waiter, with no partial results.
  if (run->error) return *run->error;
  std::vector<NodeLatency> out;
  for (const std::string& id : run->order) {
    if (auto it = run->results.find(id); it != run->results.end()) out.push_back(it->second);
  }
  return out;
}

void LatencyTester::runLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run,
                              const std::vector<profile::Node>& nodes) {
  // mu_ is released for the whole test so record, Latest and Stop can take it meanwhile.
  lock.unlock();
  std::vector<std::pair<size_t, profile::Node>> testable;
  std::vector<std::string> seen;
  for (const profile::Node& node : nodes) {
    // Only the first node with a given id is tested.
    if (std::find(seen.begin(), seen.end(), node.ID) != seen.end()) continue;
    seen.push_back(node.ID);
    // Refused nodes answer the draft's own sentence without a test.
    auto outbound = singbox::buildOutbound(node.Protocol, base::TrimSpace(node.RawLink()));
    if (!outbound.ok()) {
      NodeLatency refused;
      refused.ID = node.ID;
      refused.Message = outbound.error().text();
      record(run, std::move(refused));
      continue;
    }
    // The index counts only testable nodes. For example, with A refused, B and C get n0 and n1.
    testable.emplace_back(testable.size(), node);
  }
  base::Status tested = base::Ok();
  // With nothing testable no core is started and the run ends with only the refusals.
  if (!testable.empty()) tested = testThroughCore(run->ctx, run, testable);
  lock.lock();
  if (!tested.ok()) run->error = tested.error();
  // Marking the run ended, clearing the pid and stamping endedAt_ all happen under mu_ before
  // waking the waiters in Test and Stop.
  run->running = false;
  corePid_ = 0;
  endedAt_ = env_->Now();
  cv_.notify_all();
}

base::Status LatencyTester::testThroughCore(
    const base::Context& ctx, const std::shared_ptr<Run>& run,
    const std::vector<std::pair<size_t, profile::Node>>& testable) {
  const std::string core = corePath_();
  if (auto s = ensureCoreExists(core); !s.ok()) return s;

  Route entry;
  // 0 means no free port.
  entry.port = freeLoopbackPort();
  if (entry.port == 0) return base::Error("测速失败: 没有可用的本地端口");
  entry.password = randomSecret();
  std::vector<singbox::LatencyOutbound> outbounds;
  for (const auto& [index, node] : testable) {
    auto outbound = singbox::buildOutbound(node.Protocol, base::TrimSpace(node.RawLink()));
    // Only nodes whose outbound was built in runLocked reach this list, so the value is taken
    // without a check; the tag matches the user each worker sends.
    outbounds.push_back({"n" + std::to_string(index), std::move(*outbound)});
  }
  const std::string document = singbox::marshalConfig(
      singbox::buildLatencyTestConfig(outbounds, entry.port, entry.password));

  std::error_code ec;
  // Failures here are ignored; a folder that still cannot be written makes WritePrivateFile fail
  // below.
  fs::create_directories(runtimeDir_, ec);
  fs::permissions(runtimeDir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  const std::string file = (fs::path(runtimeDir_) / kDocumentName).string();
  if (auto s = base::WritePrivateFile(file, document); !s.ok()) {
    return base::Wrap("写入测速配置失败", s.error());
  }
  // The document holds every node's secret: it lives only as long as the run.
  const OnExit removeFile([&file] {
    std::error_code ignored;
    fs::remove(file, ignored);
  });

  // Pipes let the readers see the started line and the last line for errors.
  platform::LaunchOptions launch{
      core, {"run", "-c", file}, runtimeDir_, platform::OutputMode::kPipes};
  hideCommandWindow(launch);
  // Should the core carry capabilities after all, it still ends with the client.
  launch.guarded = true;
  auto launched = launcher_->Launch(launch);
  if (!launched.ok()) {
    return base::Error("启动测速内核失败: " + redact::sanitizeRuntimeText(launched.error().text()));
  }
  std::unique_ptr<platform::Child> child = std::move(launched.value());
  {
    std::lock_guard lock(mu_);
    // Set under mu_ for CorePid; runLocked resets it to 0 when the run ends.
    corePid_ = child->pid();
  }
  Signal started;
  std::mutex lastMu;
  std::string lastLine;
  std::vector<std::thread> readers;
  std::unique_ptr<platform::PipeReader> pipes[] = {child->TakeStdout(), child->TakeStderr()};
  for (auto& pipe : pipes) {
    // A missing pipe gets no reader. With neither pipe the started signal can only time out or see
    // the core exit.
    if (!pipe) continue;
    readers.emplace_back([&started, &lastMu, &lastLine, reader = pipe.get()] {
      drain(*reader, started, lastMu, lastLine);
    });
  }
  // Stops the core and collects its readers however the run ends.
  const OnExit stopCore([&child, &readers] {
    const auto bounded = base::Context::Background().WithTimeout(kCoreStopWait);
    if (!child->Terminate() || !child->Wait(bounded).ok()) {
      (void)child->Kill();
      (void)child->Wait(base::Context::Background().WithTimeout(kCoreStopWait));
    }
    for (std::thread& t : readers) t.join();
  });

  const auto startBy = Clock::now() + kCoreStartWait;
  // Polls in 50 ms slices and ends early when ctx is cancelled, when the core has exited, or once
  // kCoreStartWait has passed.
  while (!started.WaitFor(std::chrono::milliseconds(50), &ctx)) {
    if (auto err = ctx.Err()) return *err;
    if (child->Exited() ||
        child->Wait(base::Context::Background().WithTimeout(std::chrono::milliseconds(1))).ok()) {
      std::lock_guard lock(lastMu);
      // Carries the core's last redacted line, if it printed any.
      return base::Error("测速内核启动后已退出" + (lastLine.empty() ? "" : ": " + lastLine));
    }
    if (Clock::now() >= startBy) return base::Error("测速内核未在 10 秒内完成启动");
  }

  std::atomic<size_t> next{0};
  const auto worker = [&] {
    // fetch_add hands each index to exactly one worker; a worker stops at the first index past the
    // end.
    for (size_t i; (i = next.fetch_add(1)) < testable.size();) {
      const profile::Node& node = testable[i].second;
      Route route = entry;
      route.user = "n" + std::to_string(testable[i].first);
      // Each node's deadline starts when a worker takes it, so nodes late in the queue still get
      // their full kLatencyNodeDeadline.
      NodeLatency r = timeThroughNode(ctx, options_.connectivityCheckURL, route,
                                      options_.extraCAFile, Clock::now() + kLatencyNodeDeadline);
      r.ID = node.ID;
      // A result finished after cancellation is not recorded; the run ends with the context's
      // error below.
      if (ctx.Done()) return;
      record(run, std::move(r));
    }
  };
  std::vector<std::thread> workers;
  // At most kLatencyParallel threads and never more than there are nodes. For example, 40 nodes
  // give 16 threads and 3 nodes give 3.
  const size_t count = std::min<size_t>(kLatencyParallel, testable.size());
  workers.reserve(count);
  for (size_t i = 0; i < count; ++i) workers.emplace_back(worker);
  for (std::thread& t : workers) t.join();
  // A cancelled run fails as a whole even if every node was recorded.
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

}  // namespace zantrivola::runner
