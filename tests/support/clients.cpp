/*
 * Runs a client program as a child process and talks to it line by line. The constructor wires
 * pipes to its standard input and output and an unnamed temporary file to its standard error.
 * WriteLine feeds the input, and Next cuts the output into lines and parses each as a JSON object.
 * Wait reaps the child and keeps its status, which the destructor relies on when it decides
 * whether to kill.
 */
#include "tests/support/clients.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>  // Boost.JSON compiled into this library, header-only

namespace morvane::testing {

using Clock = std::chrono::steady_clock;

std::string ClientScript(std::string_view name) {
  return std::string(MORVANE_CLIENTS_DIR) + "/" + std::string(name);
}

ClientProcess::ClientProcess(std::vector<std::string> args) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; a write end of its own input left
  // open there would hide the end of input. The copies dup2 makes do not carry the flag.
  if (args.empty() || pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  err = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // The pointers borrow from args, and the array is ready before the fork, so the child allocates
  // nothing.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    if (err >= 0) dup2(err, 2);
    // Its own process group, so that the kill reaches what it starts (a browser).
    setpgid(0, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // as the child does, whichever runs first
  close(toChild[0]);
  close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
  if (pid < 0) {
    close(in);
    close(out);
    in = out = -1;
  }
}

ClientProcess::~ClientProcess() {
  CloseInput();
  // Closed input gives the client two seconds to end by itself before its whole group is killed.
  if (pid > 0 && !Wait(std::chrono::milliseconds(2000))) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
}

std::optional<boost::json::object> ClientProcess::Next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the clock or the pipe is looked at, so one read holding
    // three lines satisfies three calls.
    if (const std::size_t nl = pending.find('\n'); nl != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      recent.push_back(line);
      if (recent.size() > 20) recent.pop_front();
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) {
        unreadable += line + "\n";
        return std::nullopt;
      }
      return std::move(v.as_object());
    }
    if (out < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return std::nullopt;
    pollfd p{out, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = read(out, buf, sizeof buf);
    // At the end or on an error the loop runs once more and returns nothing; an unfinished last
    // line stays in pending.
    if (n <= 0) {
      close(out);
      out = -1;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

bool ClientProcess::WriteLine(std::string_view line) {
  if (in < 0) return false;
  std::string text(line);
  text += '\n';
  return write(in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ClientProcess::CloseInput() {
  if (in >= 0) close(in);
  in = -1;
}

std::optional<int> ClientProcess::Wait(std::chrono::milliseconds timeout) {
  // A reaped pid cannot be waited for again, so later calls return the stored status.
  if (status || pid <= 0) return status;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int s = 0;
    const pid_t got = waitpid(pid, &s, WNOHANG);
    if (got == pid) {
      // An end by SIGKILL (9) gives 137.
      status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
      return status;
    }
    if (got < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ClientProcess::Stderr() const {
  std::string text;
  if (err >= 0) {
    char buf[4096];
    for (off_t at = 0;;) {
      // pread leaves alone the file offset shared with the child, whose next write would otherwise
      // land elsewhere.
      const ssize_t n = pread(err, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  if (!unreadable.empty()) text += "unreadable lines:\n" + unreadable;
  if (!recent.empty()) text += "its last lines:\n";
  for (const std::string& line : recent) text += line + "\n";
  return text;
}

std::string Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

long long Integer(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return -1;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<long long>(v->as_uint64());
  return -1;
}

}  // namespace morvane::testing
