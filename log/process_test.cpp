// The logger in a real process (log_probe): standard error on a pseudo-terminal, a
// pipe, a read-only descriptor or a pipe nobody reads; the fatal exit; threads.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// What a descriptor of the probe is connected to.
enum class Sink {
  None,          // left as the test's own (only for descriptor 3: closed)
  Pipe,          // a pipe read by the test
  Pty,           // a raw pseudo-terminal read by the test
  ReadOnlyNull,  // /dev/null opened read-only: every write fails
  BrokenPipe,    // a pipe whose reading end is already closed
  Closed,        // no descriptor at all
};

struct ProbeRun {
  std::string stdoutText;
  std::string stderrText;  // what descriptor 2 carried, for Pipe and Pty
  std::string fd3Text;     // what descriptor 3 carried, for Pipe and Pty
  int status = -1;         // exit status, or 128 + signal number
};

struct Options {
  Sink stderrSink = Sink::Pipe;
  Sink fd3Sink = Sink::None;
  const char* tz = "UTC";  // nullptr: TZ removed from the environment
  std::vector<std::string> args;
};

// Both ends of the connection for one descriptor of the child.
struct Endpoint {
  int parent = -1;  // read by the test
  int child = -1;   // handed to the child
};

Endpoint makeEndpoint(Sink sink) {
  Endpoint e;
  int fds[2];
  switch (sink) {
    case Sink::None:
    case Sink::Closed:
      break;
    case Sink::Pipe:
      if (pipe2(fds, O_CLOEXEC) == 0) e = {fds[0], fds[1]};
      break;
    case Sink::BrokenPipe:
      if (pipe2(fds, O_CLOEXEC) == 0) {
        close(fds[0]);
        e.child = fds[1];
      }
      break;
    case Sink::ReadOnlyNull:
      e.child = open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
    case Sink::Pty: {
      termios raw{};
      cfmakeraw(&raw);
      int master = -1;
      int slave = -1;
      if (openpty(&master, &slave, nullptr, &raw, nullptr) == 0) {
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        e = {master, slave};
      }
      break;
    }
  }
  return e;
}

// Runs the probe with `options`, reads its outputs until they end, and waits for it;
// kills it after 30 seconds.
ProbeRun runProbe(const Options& options) {
  ProbeRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  const Endpoint err = makeEndpoint(options.stderrSink);
  const Endpoint fd3 = makeEndpoint(options.fd3Sink);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  }
  if (options.tz != nullptr) env.push_back(std::string("TZ=") + options.tz);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.args;
  args.insert(args.begin(), LOG_PROBE_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], 1);
    if (err.child >= 0) dup2(err.child, 2);
    if (options.stderrSink == Sink::Closed) close(2);
    if (fd3.child >= 0) {
      dup2(fd3.child, 3);
    } else {
      close(3);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (err.child >= 0) close(err.child);
  if (fd3.child >= 0) close(fd3.child);

  struct Reader {
    int fd;
    std::string* text;
  };
  std::vector<Reader> readers = {{out[0], &run.stdoutText}};
  if (err.parent >= 0) readers.push_back({err.parent, &run.stderrText});
  if (fd3.parent >= 0) readers.push_back({fd3.parent, &run.fd3Text});

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<char> buffer(64 * 1024);
  while (!readers.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    for (const Reader& r : readers) polls.push_back({r.fd, POLLIN, 0});
    if (poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      const ssize_t n = read(readers[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        readers[i].text->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of a pipe, or EIO once the last holder of a pty's other side is gone.
        close(readers[i].fd);
        readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const Reader& r : readers) close(r.fd);
  if (!readers.empty()) kill(pid, SIGKILL);

  int status = 0;
  for (int i = 0; i < 300; ++i) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return run;
    }
    if (i == 200) kill(pid, SIGKILL);
    usleep(10000);
  }
  return run;
}

// Replaces every time text of the plain form in UTC by "<T>", after checking its
// shape: time="2024-03-05T13:07:09Z".
std::string maskTimes(const std::string& text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  static constexpr std::string_view kKey = "time=\"";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(kKey, at);
    if (found == std::string::npos) break;
    const std::size_t value = found + kKey.size();
    bool matches = value + kShape.size() < text.size() && text[value + kShape.size()] == '"';
    for (std::size_t i = 0; matches && i < kShape.size(); ++i) {
      const char c = text[value + i];
      matches = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    }
    out.append(text, at, found - at);
    if (matches) {
      out += "time=<T>";
      at = value + kShape.size() + 1;
    } else {
      out += kKey;
      at = value;
    }
  }
  out.append(text, at);
  return out;
}

const std::string kStart = "starting morvane for halvik statusbits";

TEST(ProbeProcess, WritesEachFormByteForByte) {
  struct Case {
    const char* label;
    Sink sink;
    std::vector<std::string> args;
    std::string wantStderr;
    std::string wantStdout;
    int wantStatus;
  };
  const std::string bindError = "listen tcp :9090: bind: address already in use";
  const std::vector<Case> cases = {
      {"plain start line", Sink::Pipe, {"info", kStart},
       "time=<T> level=info msg=\"starting morvane for halvik statusbits\"\n", "", 0},
      {"terminal start line: seven spaces", Sink::Pty, {"info", kStart},
       "\x1b[36mINFO\x1b[0m[0000] starting morvane for halvik statusbits       \n", "", 0},
      {"plain error field", Sink::Pipe, {"error", "http server stopped unexpectedly", bindError},
       "time=<T> level=error msg=\"http server stopped unexpectedly\" error=\"" + bindError + "\"\n", "", 0},
      {"terminal error field", Sink::Pty, {"error", "http server stopped unexpectedly", bindError},
       "\x1b[31mERRO\x1b[0m[0000] http server stopped unexpectedly              \x1b[31merror\x1b[0m=\"" +
           bindError + "\"\n",
       "", 0},
      {"plain empty message", Sink::Pipe, {"error", "", "EOF"}, "time=<T> level=error error=EOF\n", "", 0},
      {"terminal empty message", Sink::Pty, {"info", ""},
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(45, ' ') + "\n", "", 0},
      {"plain message ending in line feed", Sink::Pipe, {"info", "done\n"},
       "time=<T> level=info msg=\"done\\n\"\n", "", 0},
      {"terminal message ending in line feed", Sink::Pty, {"info", "done\n"},
       "\x1b[36mINFO\x1b[0m[0000] done" + std::string(41, ' ') + "\n", "", 0},
      {"debug entries write nothing", Sink::Pipe, {"debug", "read timed out", "debug-error", "failed to read", "EOF"},
       "", "", 0},
      {"debug entries write nothing on a terminal", Sink::Pty, {"debug", "x", "debug-error", "y", "z"}, "", "", 0},
      {"plain fatal is the last line, status 1", Sink::Pipe,
       {"info", "before", "fatal", "failed to initialise udp receiver: %v", "boom", "info", "after", "stdout",
        "after"},
       "time=<T> level=info msg=before\ntime=<T> level=fatal msg=\"failed to initialise udp receiver: boom\"\n", "",
       1},
      {"terminal fatal", Sink::Pty, {"fatal", "failed to initialise service config: %v", "bad port"},
       "\x1b[31mFATA\x1b[0m[0000] failed to initialise service config: bad port \n",
       "", 1},
      {"failed writes are survived", Sink::ReadOnlyNull,
       {"info", "lost", "stdout", "after", "error", "lost too", "EOF", "stdout", "end"}, "", "after\nend\n", 0},
      {"closed descriptor: failed writes are survived", Sink::Closed,
       {"info", "lost", "stdout", "after", "fatal", "failed: %v", "x"}, "", "after\n", 1},
      {"reader gone: SIGPIPE ends the process", Sink::BrokenPipe, {"stdout", "before", "info", "x", "stdout", "after"},
       "", "before\n", 128 + SIGPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProbeRun run = runProbe({.stderrSink = c.sink, .args = c.args});
    EXPECT_EQ(maskTimes(run.stderrText), c.wantStderr);
    EXPECT_EQ(run.stdoutText, c.wantStdout);
    EXPECT_EQ(run.status, c.wantStatus);
  }
}

TEST(ProbeProcess, LineFormIsFixedByTheFirstWrittenLine) {
  struct Case {
    const char* label;
    Sink first;   // standard error at the start
    Sink second;  // descriptor 3, made standard error half-way
    std::vector<std::string> args;
    std::string wantFirst;
    std::string wantSecond;
  };
  const std::vector<Case> cases = {
      {"debug entries do not make the terminal check", Sink::Pty, Sink::Pipe,
       {"debug", "hidden", "debug-error", "hidden", "EOF", "stderr-fd", "3", "info", "shown"}, "",
       "time=<T> level=info msg=shown\n"},
      {"plain stays plain on a terminal", Sink::Pipe, Sink::Pty, {"info", "one", "stderr-fd", "3", "info", "two"},
       "time=<T> level=info msg=one\n", "time=<T> level=info msg=two\n"},
      {"coloured stays coloured in a pipe", Sink::Pty, Sink::Pipe, {"info", "one", "stderr-fd", "3", "info", "two"},
       "\x1b[36mINFO\x1b[0m[0000] one" + std::string(42, ' ') + "\n",
       "\x1b[36mINFO\x1b[0m[0000] two" + std::string(42, ' ') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProbeRun run = runProbe({.stderrSink = c.first, .fd3Sink = c.second, .args = c.args});
    EXPECT_EQ(maskTimes(run.stderrText), c.wantFirst);
    EXPECT_EQ(maskTimes(run.fd3Text), c.wantSecond);
    EXPECT_EQ(run.status, 0);
  }
}

// The time text is the time of the call in the zone that TZ names.
TEST(ProbeProcess, PlainTimeIsNowInTheZoneOfTZ) {
  struct Case {
    const char* tz;
    long offset;  // seconds east of UTC
    const char* suffix;
  };
  const Case cases[] = {
      {"UTC", 0, "Z"},
      {"", 0, "Z"},
      {"Nowhere/Unknown_Zone", 0, "Z"},
      {"Asia/Kolkata", 5 * 3600 + 1800, "+05:30"},
      {"America/Sao_Paulo", -3 * 3600, "-03:00"},
      {"<-03>3", -3 * 3600, "-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz);
    // The precise clock, as the logger reads it: time() reads the coarse one, which at
    // a second's turn can still show the second before the line's.
    const auto seconds = [] { return std::chrono::system_clock::to_time_t(morvane::clock::WallNow()); };
    const std::time_t before = seconds();
    const ProbeRun run = runProbe({.tz = c.tz, .args = {"info", "now"}});
    const std::time_t after = seconds();
    std::vector<std::string> allowed;
    for (std::time_t t = before; t <= after; ++t) {
      const std::time_t shifted = t + c.offset;
      std::tm tm{};
      gmtime_r(&shifted, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
      allowed.push_back(std::string("time=\"") + text + c.suffix + "\" level=info msg=now\n");
    }
    EXPECT_THAT(allowed, ::testing::Contains(run.stderrText));
    EXPECT_EQ(run.status, 0);
  }
}

// Lines longer than a pipe's atomic write size, from two threads at once: without
// the lock around each write they would be cut into each other.
TEST(ProbeProcess, ThreadsWriteWholeLines) {
  constexpr int kThreads = 2;
  constexpr int kLines = 300;
  constexpr std::size_t kSize = 6000;
  const ProbeRun run = runProbe({.args = {"threads", std::to_string(kThreads), std::to_string(kLines),
                                     std::to_string(kSize)}});
  ASSERT_EQ(run.status, 0);

  const std::string text = maskTimes(run.stderrText);
  std::vector<int> nextLine(kThreads, 0);
  std::size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unfinished last line";
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lines;
    SCOPED_TRACE("line " + std::to_string(lines));
    const std::string prefix = "time=<T> level=info msg=\"thread ";
    ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 80);
    const int thread = line[prefix.size()] - '0';
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    std::string message = "thread " + std::to_string(thread) + " line " + std::to_string(nextLine[thread]++) + " ";
    message.append(kSize - message.size(), static_cast<char>('a' + thread));
    ASSERT_EQ(line, "time=<T> level=info msg=\"" + message + "\"");
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Other threads keep logging while the fatal line is written: nothing follows it.
TEST(ProbeProcess, FatalLineIsTheLastEvenWithOtherThreadsLogging) {
  const ProbeRun run = runProbe({.args = {"spam", "2", "sleep", "50", "fatal", "failed to initialise udp receiver: %v",
                                     "boom", "stdout", "after"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.stdoutText, "");
  const std::string text = maskTimes(run.stderrText);
  EXPECT_THAT(text, ::testing::EndsWith("\ntime=<T> level=fatal msg=\"failed to initialise udp receiver: boom\"\n"));
  EXPECT_NE(text.find("msg=\"thread 1 line 0 "), std::string::npos) << "the other threads never logged";
}

}  // namespace
