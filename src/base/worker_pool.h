// One small pool of worker threads for the program's short and long background tasks: bridge
// calls, tray clicks, keyring calls, timers and the helpers of a running core. Threads are made
// only when every existing one is busy, up to a bound, and then kept, so steady polling reuses
// the same few threads instead of making one per call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zantrivola::base {

class WorkerPool {
 public:
  // At most `maxThreads` workers (at least one).
  explicit WorkerPool(size_t maxThreads);
  // Drains the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. An idle worker takes it; when none is idle and fewer than the bound exist, a
  // new worker is made; otherwise it waits for the next free worker. False (and `task` is not
  // run) once draining has begun.
  bool Post(std::function<void()> task);

  // Takes no more tasks, waits for every queued and running one to finish, then joins the
  // workers. Safe to call more than once; must not be called from a task of this pool.
  void Drain();

  // Waits until nothing is queued and no worker is busy, and keeps the pool for later work: a
  // host that ends while its process goes on waits here for the tasks its app left behind (a
  // task those tasks post is waited for too). Returns at once once draining has begun; must not
  // be called from a task of this pool.
  void WaitIdle();

  // Workers made so far (they are kept until the pool drains).
  size_t Threads() const;

  // The program's pool: sized so the page's polls, a long Connect, keyring calls and a running
  // core's three helpers all proceed at once. Never destroyed; hosts drain it at shutdown.
  static WorkerPool& Shared();
  static constexpr size_t kSharedThreads = 16;

 private:
  void Work();

  const size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;  // a worker went idle
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool draining_ = false;
};

}  // namespace zantrivola::base
