/*
 * Implements Context as one shared State per scope. Each derived child gets its own State,
 * registered as a weak pointer with its parent so that cancellation can walk down the tree without
 * keeping dead children alive. Err and Sleep read the flag and the deadline under the State's
 * mutex, and the condition variable wakes sleepers when the context is cancelled.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zantrivola::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;

  // NOLINTNEXTLINE(misc-no-recursion): as deep as the program derives contexts
  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      // The children are taken out under the lock and cancelled after it is released, so no two
      // States' mutexes are ever held at once. The early return above makes a repeated Cancel do
      // nothing.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->CancelTree();
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

// The maximum time point stands for "no deadline of its own", so WithDeadline keeps only the
// parent's deadline.
Context Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

Context Context::WithTimeout(Clock::duration timeout) const {
  auto now = Clock::now();
  // Saturate instead of overflowing for absurdly long time-outs.
  if (timeout > Clock::time_point::max() - now) return WithCancel();
  return WithDeadline(now + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  bool parent_canceled;
  {
    std::lock_guard lock(state_->mu);
    parent_canceled = state_->canceled;
    if (!parent_canceled) {
      // Drop registrations of children that are gone, so long-lived parents stay small.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
    child->deadline = state_->deadline;
  }
  if (deadline != Clock::time_point::max()) {
    // For example, a parent due in 5 s and WithTimeout(10 s) give a child due in 5 s.
    child->deadline = child->deadline ? std::min(*child->deadline, deadline) : deadline;
  }
  // A child of an already cancelled parent starts out cancelled, because it was never registered
  // to hear the parent's Cancel.
  child->canceled = parent_canceled;
  return Context(child);
}

void Context::Cancel() const { state_->CancelTree(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->canceled) return Error::Canceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::DeadlineExceeded();
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  return std::max(Clock::duration::zero(), *deadline - Clock::now());
}

bool Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  auto limit = state_->deadline ? std::min(until, *state_->deadline) : until;
  state_->cv.wait_until(lock, limit, [&] { return state_->canceled; });
  if (state_->canceled) return false;
  // Waking at the deadline before `until` returns false: with d = 3 s and 1 s left, the wait ends
  // after 1 s and now is still short of until.
  return Clock::now() >= until;
}

}  // namespace zantrivola::base
