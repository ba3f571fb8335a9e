// Errors as values: every fallible call returns Result<T> = std::expected<T, Error>.
//
// An Error carries its text and the kind of its root cause. Passing an error upwards wraps
// it as "context: inner" and keeps the root kind, so callers can still ask, say, whether a
// read ended at end of input or timed out. Inside rodudo an Error can also carry a protocol
// error code (see rodudo/qerr).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

enum class ErrorKind : uint8_t {
  kGeneric = 0,
  kEndOfInput,   // a reader ran out of bytes
  kTimeout,      // a deadline passed
  kCanceled,     // the operation was stopped by its owner
  kClosed,       // the object was closed
  kQuicCode,     // a bare protocol error code; the text is the code's name
  kQuicError,    // a protocol error code with a message
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, uint32_t code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  static Error EndOfInput() { return Error("EOF", ErrorKind::kEndOfInput); }
  static Error Timeout(std::string message = "i/o timeout") {
    return Error(std::move(message), ErrorKind::kTimeout);
  }

  // The full text, context first.
  const std::string& message() const { return message_; }
  const std::string& Text() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // True when the kind is that of the root cause, wrapped or not.
  bool Is(ErrorKind k) const { return kind_ == k; }
  // True once a caller has put its context in front.
  bool wrapped() const { return wrapped_; }
  // The protocol code of kQuicCode and kQuicError errors (0 otherwise).
  uint32_t code() const { return code_; }
  // The message of a kQuicError without the code's name (set by rodudo's qerr).
  const std::string& detail() const { return detail_; }
  Error& set_detail(std::string d) {
    detail_ = std::move(d);
    return *this;
  }

  // "context: inner". The root kind and code stay.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    e.wrapped_ = true;
    return e;
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::string detail_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  uint32_t code_ = 0;
  bool wrapped_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return Fail("bad thing");`
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Wraps the error of a failed result with context; passes a success through.
template <typename T>
Result<T> WrapResult(Result<T> r, std::string_view context) {
  if (!r) return std::unexpected(r.error().Wrap(context));
  return r;
}

}  // namespace common
