#include "cmd/morvane/watchdog.hpp"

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
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane {
namespace {

using namespace std::chrono_literals;

// The process's threads, as the kernel counts them.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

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
    setenv("WATCHDOG_USEC", "40000", 1);  // looks every 10 ms
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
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

// A receive task that beats on its own, and an event loop on its own thread that runs
// probes only while `loopRuns` is set.
struct FakeTasks {
  std::atomic<std::uint64_t> beats{0};
  std::atomic<bool> receiveRuns{true};
  std::atomic<bool> loopRuns{true};
  std::atomic<int> probesPosted{0};
  std::mutex mutex;
  std::vector<std::function<void()>> queue;

  WatchdogTasks Tasks(const std::shared_ptr<FakeTasks>& self) {
    return {[self] { return self->receiveRuns ? ++self->beats : self->beats.load(); },
            [self](std::function<void()> probe) {
              ++self->probesPosted;
              std::lock_guard lock(self->mutex);
              self->queue.push_back(std::move(probe));
              return true;
            }};
  }

  // Runs the queued probes while the loop is meant to run, until Stop (at most 10 s).
  void Run() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < end) {
      if (loopRuns) {
        std::vector<std::function<void()>> run;
        {
          std::lock_guard lock(mutex);
          run.swap(queue);
        }
        for (auto& f : run) f();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::atomic<bool> done{false};
};

// The fake event loop on a thread of its own for the life of one test.
class LoopThread {
 public:
  explicit LoopThread(FakeTasks& t) : tasks(t), thread([&t] { t.Run(); }) {}
  ~LoopThread() {
    tasks.done = true;
    thread.join();
  }

 private:
  FakeTasks& tasks;
  std::thread thread;
};

TEST_F(WatchdogThreadTest, PingsWhileEveryTaskMakesProgress) {
  auto tasks = std::make_shared<FakeTasks>();
  ASSERT_TRUE(StartWatchdog(newStop(), tasks->Tasks(tasks)));
  LoopThread loop(*tasks);
  auto msg = first(5000ms);
  ASSERT_TRUE(msg.has_value()) << "no WATCHDOG=1 while both tasks made progress";
  EXPECT_EQ(*msg, "WATCHDOG=1");
}

TEST_F(WatchdogThreadTest, NoPingWhileTheReceiveTaskHangs) {
  auto tasks = std::make_shared<FakeTasks>();
  tasks->receiveRuns = false;
  ASSERT_TRUE(StartWatchdog(newStop(), tasks->Tasks(tasks)));
  LoopThread loop(*tasks);
  auto msgs = received(300ms);
  EXPECT_TRUE(msgs.empty()) << msgs.size() << " pings from a service whose receive task hangs";
  EXPECT_GT(tasks->probesPosted, 1) << "the event loop was not probed again and again";
}

TEST_F(WatchdogThreadTest, NoPingWhileTheEventLoopHangsAndOnlyOneProbeWaits) {
  auto tasks = std::make_shared<FakeTasks>();
  tasks->loopRuns = false;
  ASSERT_TRUE(StartWatchdog(newStop(), tasks->Tasks(tasks)));
  LoopThread loop(*tasks);
  auto msgs = received(300ms);
  EXPECT_TRUE(msgs.empty()) << msgs.size() << " pings from a service whose event loop hangs";
  EXPECT_EQ(tasks->probesPosted, 1);

  // The loop comes back: the waiting probe runs, and the pings start again.
  tasks->loopRuns = true;
  auto msg = first(5000ms);
  EXPECT_EQ(msg.value_or("(none)"), "WATCHDOG=1");
}

TEST_F(WatchdogThreadTest, NothingAfterTheStop) {
  auto tasks = std::make_shared<FakeTasks>();
  sync::StopContext& stop = newStop();
  ASSERT_TRUE(StartWatchdog(stop, tasks->Tasks(tasks)));
  stop.Cancel();
  LoopThread loop(*tasks);
  auto msgs = received(200ms);
  EXPECT_TRUE(msgs.empty()) << msgs.size() << " pings after the stop";
}

TEST_F(WatchdogThreadTest, NoThreadWithoutTheVariable) {
  unsetenv("WATCHDOG_USEC");
  auto tasks = std::make_shared<FakeTasks>();
  const int threads = threadCount();
  EXPECT_FALSE(StartWatchdog(newStop(), tasks->Tasks(tasks)));
  EXPECT_EQ(threadCount(), threads);
  EXPECT_TRUE(received(100ms).empty());
  EXPECT_EQ(tasks->probesPosted, 0);
}

}  // namespace
}  // namespace morvane
