#pragma once

// The service for the hostile-client and stress tests: its standard error goes to a
// file, since those tests make it log far more than a pipe holds, and nothing has to
// keep draining it. Everything is bounded in time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {

// Ends a connection with a reset instead of an orderly close.
inline void Reset(TCPClient& c) {
  linger l{1, 0};
  setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

// The service on a free HTTP port and the default group at a free UDP port, its
// standard error appended to a file of its own. `wrapper` runs in front of it (e.g.
// prlimit). The destructor kills a service that still runs and fails the test when a
// sanitizer reported anything.
class LoggedService {
 public:
  explicit LoggedService(std::vector<std::string> wrapper = {}, std::vector<std::string> env = {})
      : httpPort_(FreeTCPPort()), udpPort_(FreeUDPPort()) {
    char dir[] = "/tmp/morvane-e2e-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
    logPath_ = dir_ + "/stderr.log";
    ProcessOptions o;
    o.env = {"MORVANE_STATUS_BITS_UDP_ADDRESS=" + std::string(kGroup) + ":" + std::to_string(udpPort_),
             "MORVANE_HTTP_PORT=" + std::to_string(httpPort_), "TZ=UTC", notify_.EnvEntry()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    // sh: $1 is the log file, the rest the command; exec keeps the process id.
    o.args = {"-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"", "sh", logPath_};
    o.args.insert(o.args.end(), wrapper.begin(), wrapper.end());
    o.args.push_back(BinaryPath("morvane"));
    process_ = std::make_unique<Process>("/bin/sh", o);
  }

  ~LoggedService() {
    if (!stopped_) {
      process_->Signal(SIGKILL);
      process_->Wait(5s);
    }
    const std::string log = Log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log.substr(0, 20000);
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log.substr(0, 20000);
    std::remove(logPath_.c_str());
    rmdir(dir_.c_str());
  }
  LoggedService(const LoggedService&) = delete;
  LoggedService& operator=(const LoggedService&) = delete;

  // Waits until the service takes signals and its HTTP port accepts connections.
  ::testing::AssertionResult Ready() {
    if (dir_.empty()) return ::testing::AssertionFailure() << "no temporary directory for the log";
    if (notify_.Receive(10s) != "READY=1")
      return ::testing::AssertionFailure() << "no readiness notification:\n" << Log();
    if (!WaitForListening("127.0.0.1", httpPort_, 5s))
      return ::testing::AssertionFailure() << "not listening on " << httpPort_ << ":\n" << Log();
    return ::testing::AssertionSuccess();
  }

  // SIGTERM; the exit status (nullopt when it does not end in time) and the time taken.
  std::optional<int> Stop(std::chrono::milliseconds timeout, std::chrono::milliseconds* took = nullptr) {
    auto status = process_->Terminate(timeout, took);
    stopped_ = status.has_value();
    return status;
  }

  // True while the process has not ended.
  bool Running() { return !process_->Wait(0ms).has_value(); }

  std::string Log() const {
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until the log contains `needle`.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      if (Log().find(needle) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  const std::string& LogPath() const { return logPath_; }
  int HTTPPort() const { return httpPort_; }
  int UDPPort() const { return udpPort_; }

 private:
  int httpPort_;
  int udpPort_;
  std::string dir_;
  std::string logPath_;
  NotifySocket notify_;
  std::unique_ptr<Process> process_;
  bool stopped_ = false;
};

}  // namespace morvane::testing
