// Context: cancellation plus an optional deadline, passed to every operation that waits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zantrivola::base {

// A cancellable scope with an optional deadline. Copies share state; children derived from a
// context end when it ends, and never outlive its deadline. Cheap to copy, safe across threads.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that ends when this ends or when Cancel() is called on the child.
  Context WithCancel() const;
  // A child whose deadline is now + timeout (or this context's, if earlier).
  Context WithTimeout(Clock::duration timeout) const;
  // A child with the given deadline (or this context's, if earlier).
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context and all contexts derived from it. Idempotent.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context ended: Error::Canceled or Error::DeadlineExceeded; nullopt while live.
  std::optional<Error> Err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (zero when past), or nullopt without deadline.
  std::optional<Clock::duration> Remaining() const;

  // Waits up to `d`; returns true when the full time passed, false when the context ended first.
  bool Sleep(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zantrivola::base
