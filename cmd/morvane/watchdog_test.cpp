#include "cmd/morvane/watchdog.hpp"
#include "cmd/morvane/notify.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace morvane {
namespace {

using namespace std::chrono_literals;

TEST(ProgressCheckTest, PingsOnlyOnceEveryTaskHasMovedSinceTheLastPing) {
  struct Step {
    Progress now;
    bool ping;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // from Progress{0, 0}
  };
  const Case cases[] = {
      {"both tasks move", {{{1, 1}, true}, {{2, 2}, true}, {{9, 3}, true}}},
      {"nothing moved", {{{0, 0}, false}, {{0, 0}, false}}},
      {"receive task hangs", {{{0, 1}, false}, {{0, 2}, false}, {{0, 3}, false}}},
      {"event loop hangs", {{{1, 0}, false}, {{2, 0}, false}}},
      {"receive task hangs after a ping", {{{1, 1}, true}, {{1, 2}, false}, {{1, 3}, false}}},
      {"progress of one task is kept until the other moves too",
       {{{1, 0}, false}, {{1, 0}, false}, {{1, 1}, true}, {{1, 2}, false}, {{2, 2}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressCheck check(Progress{0, 0});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(check.ShouldPing(s.now), s.ping) << "step " << i;
    }
  }
}

TEST(WatchdogTimeTest, FromTheServiceManagersVariables) {
  constexpr pid_t self = 4242;
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {"10000000", nullptr, 10s},
      {"10000000", "4242", 10s},
      {"1", nullptr, 1us},
      {"10000000", "4243", std::nullopt},  // meant for another process
      {"10000000", "", std::nullopt},
      {"10000000", "pid", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "4242", std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-1", nullptr, std::nullopt},
      {" 100", nullptr, std::nullopt},
      {"100s", nullptr, std::nullopt},
      {"18446744073709551616", nullptr, std::nullopt},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("WATCHDOG_USEC=") + (c.usec ? c.usec : "(unset)") +
                 " WATCHDOG_PID=" + (c.pid ? c.pid : "(unset)"));
    EXPECT_EQ(WatchdogTime(c.usec, c.pid, self), c.want);
  }
}

// A service manager's notification socket in a scratch folder, and the watchdog's
// variables pointing at it.
class WatchdogThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/morvane-watchdog.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/notify";
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("WATCHDOG_USEC", "40000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    OpenServiceManagerSocket();
  }

  void TearDown() override {
    // The thread ends within one look after the cancel; its stop context stays alive
    // (stops) for the rest of the process, since the detached thread is never joined.
    for (auto& s : *stops) s->Cancel();
    std::this_thread::sleep_for(50ms);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }

  sync::StopContext& newStop() { return *stops->emplace_back(std::make_unique<sync::StopContext>()); }

  // The messages that arrive within `wait`.
  std::vector<std::string> received(std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 0) out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits up to `limit` for the first message.
  std::optional<std::string> first(std::chrono::milliseconds limit) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Never destroyed, not even at exit.
  static inline auto* stops = new std::deque<std::unique_ptr<sync::StopContext>>;
  std::string dir;
  std::string path;
  int fd = -1;
};

// Tasks that make progress while they run: the receive task beats each time the
// watchdog looks, the event loop each time it is asked.
struct FakeTasks {
  std::atomic<std::uint64_t> receive{0};
  std::atomic<std::uint64_t> loop{0};
  std::atomic<bool> receiveRuns{true};
  std::atomic<bool> loopRuns{true};
  std::atomic<int> looks{0};
  std::atomic<int> asks{0};

  WatchdogTasks Tasks(const std::shared_ptr<FakeTasks>& self) {
    return {[self] {
              ++self->looks;
              return self->receiveRuns ? ++self->receive : self->receive.load();
            },
            [self] { return self->loop.load(); },
            [self] {
              ++self->asks;
              if (self->loopRuns) ++self->loop;
            }};
  }
};

constexpr std::chrono::microseconds kLimit = 40ms;  // looks every 20 ms

TEST_F(WatchdogThreadTest, PingsWhileEveryTaskMakesProgress) {
  auto tasks = std::make_shared<FakeTasks>();
  StartWatchdog(kLimit, newStop(), tasks->Tasks(tasks));
  auto msg = first(5000ms);
  ASSERT_TRUE(msg.has_value()) << "no WATCHDOG=1 while both tasks made progress";
  EXPECT_EQ(*msg, "WATCHDOG=1");
}

TEST_F(WatchdogThreadTest, NoPingWhileOneTaskHangs) {
  for (const bool receiveHangs : {true, false}) {
    SCOPED_TRACE(receiveHangs ? "the receive task hangs" : "the event loop hangs");
    auto tasks = std::make_shared<FakeTasks>();
    (receiveHangs ? tasks->receiveRuns : tasks->loopRuns) = false;
    sync::StopContext& stop = newStop();
    StartWatchdog(kLimit, stop, tasks->Tasks(tasks));
    auto msgs = received(300ms);
    EXPECT_TRUE(msgs.empty()) << msgs.size() << " pings while a task hangs";
    EXPECT_GT(tasks->looks, 1) << "the watchdog did not look again and again";

    // The task comes back: the pings start again.
    (receiveHangs ? tasks->receiveRuns : tasks->loopRuns) = true;
    auto msg = first(5000ms);
    EXPECT_EQ(msg.value_or("(none)"), "WATCHDOG=1");
    stop.Cancel();
    received(50ms);  // whatever it sent before it saw the stop
  }
}

TEST_F(WatchdogThreadTest, PingsUntilTheStopAndNothingAfter) {
  auto tasks = std::make_shared<FakeTasks>();
  sync::StopContext& stop = newStop();
  StartWatchdog(kLimit, stop, tasks->Tasks(tasks));
  ASSERT_EQ(first(5000ms).value_or("(none)"), "WATCHDOG=1") << "no ping before the stop";

  stop.Cancel();
  received(50ms);  // whatever it sent before it saw the stop
  const int looks = tasks->looks;
  auto msgs = received(200ms);
  EXPECT_TRUE(msgs.empty()) << msgs.size() << " pings after the stop";
  EXPECT_EQ(tasks->looks, looks) << "the watchdog still looks at the tasks after the stop";
}

// The event loop is asked once per look, and not in between: at rest it wakes twice
// per watchdog time for the watchdog, not more.
TEST_F(WatchdogThreadTest, AsksTheEventLoopOncePerLook) {
  auto tasks = std::make_shared<FakeTasks>();
  sync::StopContext& stop = newStop();
  StartWatchdog(kLimit, stop, tasks->Tasks(tasks));
  const auto pings = received(500ms);
  stop.Cancel();
  received(50ms);
  EXPECT_GE(tasks->looks, 5);
  // One ask at the start, as the watchdog first reads the tasks, then one per look.
  EXPECT_EQ(tasks->asks, tasks->looks);
  EXPECT_LE(tasks->looks, 26) << "looks every 20 ms";
  EXPECT_GE(static_cast<int>(pings.size()), tasks->looks - 2) << "a ping at nearly every look";
}

TEST_F(WatchdogThreadTest, RequestedOnlyThroughTheVariable) {
  EXPECT_EQ(RequestedWatchdogTime(), std::chrono::microseconds(40ms));
  setenv("WATCHDOG_PID", "1", 1);  // meant for another process
  EXPECT_EQ(RequestedWatchdogTime(), std::nullopt);
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(RequestedWatchdogTime(), std::nullopt);
}

}  // namespace
}  // namespace morvane
