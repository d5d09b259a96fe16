#include "log/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace morvane::log::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// What the watched write functions saw: the bytes of every call and what they did.
struct WriteCall {
  int fd;
  std::string bytes;
};
std::vector<WriteCall> gCalls;

// A script for the fake write function: each step is the result of one call. A step
// >= 0 takes that many bytes (at most what is offered); a step < 0 fails with -step as
// errno. Calls past the end of the script take everything.
std::vector<int> gScript;
std::size_t gStep = 0;

ssize_t recordingWrite(int fd, const void* data, std::size_t size) {
  gCalls.push_back({fd, std::string(static_cast<const char*>(data), size)});
  return ::write(fd, data, size);
}

ssize_t scriptedWrite(int fd, const void* data, std::size_t size) {
  gCalls.push_back({fd, std::string(static_cast<const char*>(data), size)});
  if (gStep >= gScript.size()) return static_cast<ssize_t>(size);
  const int step = gScript[gStep++];
  if (step < 0) {
    errno = -step;
    return -1;
  }
  return static_cast<ssize_t>(std::min<std::size_t>(size, static_cast<std::size_t>(step)));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gScript.clear();
    gStep = 0;
  }
};

// Reads one line from a non-blocking pipe or pty, waiting at most 5 seconds: a pty
// passes its bytes on a moment after the write.
std::string readLine(int fd) {
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!out.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

const char* const kPlainTime =
    R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})")re";

TEST_F(LoggerTest, FailedWriteIsReportedAndTheCallReturns) {
  // A read-only descriptor: the kernel refuses every write with EBADF.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Logger logger(fd, &recordingWrite);

  EXPECT_EQ(logger.WriteFailures(), 0u);
  logger.Log(Level::Info, "lost", {});
  logger.Log(Level::Error, "also lost", {});
  close(fd);
  // Each lost line counts once; the failed reports do not count again.
  EXPECT_EQ(logger.WriteFailures(), 2u);

  ASSERT_EQ(gCalls.size(), 4u);
  const std::string report = "Failed to write to log, write /dev/stderr: bad file descriptor\n";
  EXPECT_THAT(gCalls[0].bytes, MatchesRegex(std::string(kPlainTime) + " level=info msg=lost\n"));
  EXPECT_EQ(gCalls[1].bytes, report);
  // The next call tries again as usual rather than giving up on the descriptor.
  EXPECT_THAT(gCalls[2].bytes, EndsWith(" level=error msg=\"also lost\"\n"));
  EXPECT_EQ(gCalls[3].bytes, report);
  for (const WriteCall& call : gCalls) EXPECT_EQ(call.fd, fd);
}

TEST_F(LoggerTest, ReportNamesTheSystemError) {
  struct Case {
    const char* label;
    std::vector<int> script;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"bad descriptor at once", {-EBADF}, "Failed to write to log, write /dev/stderr: bad file descriptor\n"},
      {"disk full after a partial write", {10, -ENOSPC},
       "Failed to write to log, write /dev/stderr: no space left on device\n"},
      {"broken pipe with SIGPIPE not delivered", {-EPIPE}, "Failed to write to log, write /dev/stderr: broken pipe\n"},
      {"non-blocking descriptor full", {-EAGAIN},
       "Failed to write to log, write /dev/stderr: resource temporarily unavailable\n"},
      {"I/O error after interruptions", {-EINTR, -EINTR, -EIO},
       "Failed to write to log, write /dev/stderr: input/output error\n"},
      {"descriptor that takes nothing", {0}, "Failed to write to log, write /dev/stderr: input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    gCalls.clear();
    gScript = c.script;
    gStep = 0;
    Logger logger(99, &scriptedWrite);
    logger.Log(Level::Info, "m", {});
    ASSERT_FALSE(gCalls.empty());
    EXPECT_EQ(gCalls.back().bytes, c.report);
    EXPECT_EQ(gCalls.size(), c.script.size() + 1);
    EXPECT_EQ(logger.WriteFailures(), 1u);
  }
}

TEST_F(LoggerTest, PartialWritesAndInterruptionsAreContinued) {
  // Seven bytes at a time, with an interrupted call between each.
  for (int i = 0; i < 40; ++i) {
    gScript.push_back(7);
    gScript.push_back(-EINTR);
  }
  const KeyValue fields[] = {{"error", "listen tcp :9090: bind: address already in use"}};
  Logger logger(99, &scriptedWrite);
  logger.Log(Level::Error, "http server stopped unexpectedly", fields);

  // Every call offers the rest of the line; taking the bytes each step took gives the
  // line back exactly once, with no report after it.
  std::string written;
  std::string remaining = gCalls.front().bytes;
  for (std::size_t i = 0; i < gCalls.size(); ++i) {
    ASSERT_EQ(gCalls[i].bytes, remaining) << "call " << i;
    const int step = i < gScript.size() ? gScript[i] : static_cast<int>(remaining.size());
    if (step > 0) {
      written += remaining.substr(0, static_cast<std::size_t>(step));
      remaining.erase(0, static_cast<std::size_t>(step));
    }
  }
  EXPECT_TRUE(remaining.empty());
  EXPECT_EQ(logger.WriteFailures(), 0u);
  EXPECT_THAT(written, MatchesRegex(std::string(kPlainTime) +
                                    R"( level=error msg="http server stopped unexpectedly" )"
                                    R"(error="listen tcp :9090: bind: address already in use")" "\n"));
}

TEST_F(LoggerTest, PipeGivesThePlainFormForGood) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Logger logger(fds[1]);
  EXPECT_EQ(logger.Form(), LineForm::Undecided);

  logger.Log(Level::Info, "one", {});
  EXPECT_EQ(logger.Form(), LineForm::Plain);
  EXPECT_THAT(readLine(fds[0]), MatchesRegex(std::string(kPlainTime) + " level=info msg=one\n"));
  // Formatted calls, rendered without their message being made first once the form
  // is known.
  const std::string_view args[] = {"GET", "/v1/status-bits", "127.0.0.1:40000"};
  logger.Logf(Level::Info, "Handling %s %s from %s", args);
  EXPECT_THAT(readLine(fds[0]), MatchesRegex(std::string(kPlainTime) +
                                             R"( level=info msg="Handling GET /v1/status-bits from 127\.0\.0\.1:40000")"
                                             "\n"));
  close(fds[0]);
  close(fds[1]);
}

class PseudoTerminal {
 public:
  PseudoTerminal() {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) master = slave = -1;
    if (master >= 0) fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~PseudoTerminal() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  int Master() const { return master; }
  int Slave() const { return slave; }

 private:
  int master = -1;
  int slave = -1;
};

TEST_F(LoggerTest, TerminalCountsSecondsFromTheStartOnTheMonotonicClock) {
  PseudoTerminal pty;
  ASSERT_GE(pty.Master(), 0) << std::strerror(errno);
  // 125.8 s ago: the counter truncates, and an emulated run has 0.2 s to reach the line.
  const auto start = std::chrono::steady_clock::now() - (125s + 800ms);
  Logger logger(pty.Slave(), &::write, start);

  const KeyValue fields[] = {{"error", "listen tcp :9090: bind: address already in use"}};
  logger.Log(Level::Error, "http server stopped unexpectedly", fields);
  EXPECT_EQ(logger.Form(), LineForm::Terminal);
  EXPECT_EQ(readLine(pty.Master()),
            "\x1b[31mERRO\x1b[0m[0125] http server stopped unexpectedly              "
            "\x1b[31merror\x1b[0m=\"listen tcp :9090: bind: address already in use\"\n");
  // A formatted call's message is padded like any other: 27 characters, 17 spaces to
  // 44 and the one that follows.
  const std::string_view args[] = {"GET", "/", "[::1]:1"};
  logger.Logf(Level::Info, "Handling %s %s from %s", args);
  const std::string line = readLine(pty.Master());
  EXPECT_THAT(line, StartsWith("\x1b[36mINFO\x1b[0m[012"));  // the second may have turned
  EXPECT_THAT(line, EndsWith("] Handling GET / from [::1]:1" + std::string(18, ' ') + "\n"));
}

}  // namespace
}  // namespace morvane::log::detail
