#pragma once

// Real clients for the end-to-end tests, written in Python over Debian's libraries
// (tests/support/*.py): the test drives each one through its standard input and reads
// what it reports, one JSON object a line, from its standard output.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace morvane::testing {

// The folder of the client scripts (tests/support in the source tree).
std::string ClientScript(std::string_view name);

// A client program with pipes on its standard input and output; its standard error is
// kept in a file for the messages of a failing test. Killed by the destructor if it
// still runs. Not thread-safe.
class ClientProcess {
 public:
  explicit ClientProcess(std::vector<std::string> args);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool Started() const { return pid > 0; }
  // The next line it wrote, parsed; nothing after `timeout`, at its end or on a line
  // that is no JSON object (then kept in Stderr()'s text).
  std::optional<boost::json::object> Next(std::chrono::milliseconds timeout);
  // The next line for which `match` holds, those before it dropped; nothing as Next.
  template <typename Match>
  std::optional<boost::json::object> NextWhere(Match match, std::chrono::milliseconds timeout);
  bool WriteLine(std::string_view line);
  void CloseInput();
  // Its exit status (128 + signal when a signal ended it), or nothing after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // What it wrote on standard error so far, any line Next could not read and the last
  // lines it read.
  std::string Stderr() const;

 private:
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  std::string pending;
  std::string unreadable;
  std::deque<std::string> recent;
  std::optional<int> status;
};

template <typename Match>
std::optional<boost::json::object> ClientProcess::NextWhere(Match match, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    auto line = Next(left);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

// A field of a reported line as text ("" when it is missing or no string) and as an
// integer (-1 when missing or no integer).
std::string Text(const boost::json::object& o, std::string_view key);
long long Integer(const boost::json::object& o, std::string_view key);

}  // namespace morvane::testing
