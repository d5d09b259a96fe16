#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace morvane {

// An error value: its text, built to the byte, and the error it wraps, if any.
// Immutable and cheap to copy; safe to share between threads.
class Error {
 public:
  explicit Error(std::string message) : text(std::move(message)) {}
  Error(std::string message, Error wrapped)
      : text(std::move(message)), cause(std::make_shared<const Error>(std::move(wrapped))) {}

  // "prefix" followed by the cause's text, keeping the cause attached.
  static Error Wrap(std::string_view prefix, Error wrapped) {
    std::string message(prefix);
    message += wrapped.Text();
    return Error(std::move(message), std::move(wrapped));
  }

  const std::string& Text() const { return text; }
  const Error* Cause() const { return cause.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.text == b.text; }

 private:
  std::string text;
  std::shared_ptr<const Error> cause;
};

}  // namespace morvane
