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
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "prefix" followed by the cause's text, keeping the cause attached.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += cause.Text();
    return Error(std::move(text), std::move(cause));
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace morvane
