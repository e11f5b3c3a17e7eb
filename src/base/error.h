// Errors as values: a text, an optional wrapped cause, and an optional typed detail.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>

namespace zantrivola::base {

// Kinds that callers look for through any number of wrapping layers.
enum class ErrorKind {
  kGeneric,
  kCanceled,          // the Context was cancelled
  kDeadlineExceeded,  // the Context's deadline passed
  kTimeout,           // a network or process time-out that is not the Context's own
  kNotFound,          // a file or thing that does not exist
};

// An error: `text()` is the whole message ("prefix: cause"); the chain of causes stays
// inspectable with `Is` and `As`: a caller asks whether a deadline, a cancellation or a
// typed detail lies anywhere in the chain.
class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric);

  // A plain error that carries a typed detail (for example an API error record).
  template <class T>
  static Error WithDetail(std::string text, T detail, ErrorKind kind = ErrorKind::kGeneric) {
    Error e(std::move(text), kind);
    e.detail_ = std::move(detail);
    return e;
  }

  // "prefix: cause", with cause kept as the wrapped error.
  static Error Wrap(const std::string& prefix, const Error& cause);

  static Error Canceled();          // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"

  // The full message.
  const std::string& text() const { return text_; }
  // The kind of this error itself (not of its causes).
  ErrorKind kind() const { return kind_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any wrapped cause has the kind.
  bool Is(ErrorKind kind) const;

  // The first detail of type T in the chain, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->detail_)) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
};

// Shorthand for Error::Wrap.
inline Error Wrap(const std::string& prefix, const Error& cause) {
  return Error::Wrap(prefix, cause);
}

}  // namespace zantrivola::base
