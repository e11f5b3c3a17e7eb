#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

namespace zantrivola::base {
namespace {

using namespace std::chrono_literals;

// Threads of this process, as the kernel lists them.
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A gate tasks wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The page polls four status calls every few seconds: round after round, the same workers
// serve them and the process does not grow a thread per call.
TEST(WorkerPool, PollingReusesTheSameWorkers) {
  WorkerPool pool(WorkerPool::kSharedThreads);
  const size_t before = ProcessThreads();
  for (int round = 0; round < 500; ++round) {
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 4; ++i) {
      auto done = std::make_shared<std::promise<void>>();
      calls.push_back(done->get_future());
      ASSERT_TRUE(pool.Post([done] {
        std::this_thread::sleep_for(50us);
        done->set_value();
      }));
    }
    for (auto& c : calls) c.wait();
  }
  // Four run at once; a worker that has just answered may not be idle again when the next
  // round starts, so up to four more can be made once. Never one per call.
  EXPECT_LE(pool.Threads(), 8u) << "2000 calls in rounds of four";
  EXPECT_LE(ProcessThreads(), before + 8);
}

// Long calls (a Connect waits seconds) do not hold up short ones while workers are left, and
// the bound holds when they run out: the extra tasks wait for a free worker.
TEST(WorkerPool, LongCallsOverlapWithinTheBound) {
  WorkerPool pool(3);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      gate.Wait();
      ++ran;
    }));
  }
  std::promise<void> shortDone;
  ASSERT_TRUE(pool.Post([&] { shortDone.set_value(); }));
  EXPECT_EQ(shortDone.get_future().wait_for(5s), std::future_status::ready)
      << "a short call waited behind two long ones";

  // Three long calls now fill the pool; a fourth waits for one of them.
  ASSERT_TRUE(pool.Post([&] {
    gate.Wait();
    ++ran;
  }));
  std::promise<void> queued;
  ASSERT_TRUE(pool.Post([&] { queued.set_value(); }));
  auto queuedDone = queued.get_future();
  EXPECT_EQ(queuedDone.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Open();
  EXPECT_EQ(queuedDone.wait_for(5s), std::future_status::ready);
  pool.Drain();
  EXPECT_EQ(ran, 3);
}

// Draining runs what was queued, joins the workers and refuses new work.
TEST(WorkerPool, DrainFinishesQueuedWorkThenRefuses) {
  WorkerPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    }));
  }
  pool.Drain();
  EXPECT_EQ(ran, 20);
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  pool.Drain();
  EXPECT_EQ(ran, 20);
}

// Waiting for idle covers running tasks and what they post, and leaves the pool usable.
TEST(WorkerPool, WaitIdleWaitsForRunningAndChainedTasksAndKeepsThePool) {
  WorkerPool pool(2);
  pool.WaitIdle();  // nothing posted yet: returns at once

  std::atomic<bool> chainedRan{false};
  ASSERT_TRUE(pool.Post([&] {
    std::this_thread::sleep_for(100ms);
    // Posted before this task ends, so the pool is never idle in between.
    EXPECT_TRUE(pool.Post([&] {
      std::this_thread::sleep_for(100ms);
      chainedRan = true;
    }));
  }));
  pool.WaitIdle();
  EXPECT_TRUE(chainedRan.load());

  std::promise<void> ran;
  ASSERT_TRUE(pool.Post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  pool.WaitIdle();
  pool.Drain();
  pool.WaitIdle();  // a drained pool does not hold its caller
}

}  // namespace
}  // namespace zantrivola::base
