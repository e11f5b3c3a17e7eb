/*
 * Children are spawned by one long-lived thread. Launch queues a spawn job for that thread and
 * blocks until the job hands back its result through a promise. RunCommand forces combined output
 * and launches. CollectRun then drains the child's output on a helper thread while it waits, kills
 * the child if the context ends first, and builds the RunResult.
 */
#include "platform/process.h"

#include <future>

namespace zantrivola::platform {

// Implemented by the operating system's backend; always called on the launcher's thread.
base::Result<std::unique_ptr<Child>> spawnChild(const LaunchOptions& options);

std::string ExitStatus::Text() const {
  // Signal 9 reads "signal: killed"; any other signal reads by number, e.g. 15 gives "signal: 15".
  if (signal != 0) return signal == 9 ? "signal: killed" : "signal: " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

Launcher::Launcher() : thread_([this] { Loop(); }) {}

Launcher::~Launcher() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Launcher::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
    // After quit_ is set, queued jobs still run; the loop returns only once the queue is empty.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is released while the job runs so that other Launch calls can queue meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
}

base::Result<std::unique_ptr<Child>> Launcher::Launch(const LaunchOptions& options) {
  std::promise<base::Result<std::unique_ptr<Child>>> promise;
  auto future = promise.get_future();
  {
    std::lock_guard lock(mu_);
    // The job captures promise and options by reference; this holds because Launch does not return
    // until future.get() has the value.
    jobs_.emplace_back([&] { promise.set_value(spawnChild(options)); });
  }
  cv_.notify_one();
  return future.get();
}

RunResult RunCommand(Launcher& launcher, const base::Context& ctx, LaunchOptions options) {
  options.output = OutputMode::kCombined;
  auto child = launcher.Launch(options);
  if (!child.ok()) {
    RunResult result;
    result.error = child.error();
    return result;
  }
  return CollectRun(*child.value(), ctx);
}

RunResult CollectRun(Child& child, const base::Context& ctx) {
  // Read on a helper thread while this one waits: the pipe must be drained or a chatty child
  // blocks.
  std::string collected;
  std::thread reader;
  if (auto out = child.TakeStdout()) {
    reader = std::thread([&collected, pipe = std::move(out)] {
      char buf[16384];
      for (;;) {
        auto n = pipe->Read(buf, sizeof buf);
        if (!n.ok() || n.value() == 0) break;
        // Keep the output bounded: a runaway child must not exhaust memory.
        if (collected.size() < (4u << 20)) collected.append(buf, n.value());
      }
    });
  }
  auto status = child.Wait(ctx);
  // On a context end the child is killed and then reaped with no deadline, before the reader
  // thread is joined.
  if (!status.ok()) {
    (void)child.Kill();
    (void)child.Wait(base::Context::Background());
  }
  if (reader.joinable()) reader.join();
  RunResult result;
  result.output = std::move(collected);
  if (!status.ok()) {
    result.error = status.error();
  } else {
    result.status = status.value();
    // A signal leaves code at -1, so a killed child also yields an error.
    if (!status.value().ok()) result.error = base::Error(status.value().Text());
  }
  return result;
}

}  // namespace zantrivola::platform
