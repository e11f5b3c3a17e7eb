#include "base/worker_pool.h"

#include <algorithm>
#include <utility>

namespace zantrivola::base {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(std::max<size_t>(maxThreads, 1)) {}

WorkerPool::~WorkerPool() { Drain(); }

bool WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (draining_) return false;
  queue_.push_back(std::move(task));
  // Idle workers are already waiting for the queue; make one only when none can take it.
  if (idle_ < queue_.size() && workers_.size() < maxThreads_) {
    workers_.emplace_back([this] { Work(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    if (queue_.empty() && idle_ == workers_.size()) idleCv_.notify_all();
    cv_.wait(lock, [this] { return draining_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // draining and nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before taking the lock again
    lock.lock();
  }
}

void WorkerPool::Drain() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  idleCv_.notify_all();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idleCv_.wait(lock, [this] { return draining_ || (queue_.empty() && idle_ == workers_.size()); });
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

WorkerPool& WorkerPool::Shared() {
  // Leaked on purpose: a task still blocked at exit must not hold the process in a destructor.
  static WorkerPool* pool = new WorkerPool(kSharedThreads);
  return *pool;
}

}  // namespace zantrivola::base
