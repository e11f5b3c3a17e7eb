/*
 * Builds Error values: Wrap chains a copy of the cause under a generic outer error, and Is walks
 * that chain.
 */
#include "base/error.h"

namespace zantrivola::base {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::Wrap(const std::string& prefix, const Error& cause) {
  Error e(prefix + ": " + cause.text());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

Error Error::DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

bool Error::Is(ErrorKind kind) const {
  // Follows cause() to the end, so a deadline wrapped in several layers is still found.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace zantrivola::base
