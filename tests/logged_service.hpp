#pragma once

// The service for the hostile-client and stress tests: its standard error goes to a
// file, since those tests make it log far more than a pipe holds, and nothing has to
// keep draining it. Plus the raw-socket helpers those tests share. Everything is
// bounded in time.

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

using Clock = std::chrono::steady_clock;

// The body served before any frame has arrived: the all-zero record.
inline const std::string kZeroJSON =
    R"({"life_b":0,"mode_b":0,"station_code_1":0,"station_code_2":0,"station_code_3":0,"station_code_4":0,)"
    R"("station_code_5":0,"padding_1":0,"service_number":0,"time_date_seconds":0,"time_date_fractions":0,)"
    R"("gps_latitude":0,"gps_longitude":0,"gps_latitude_fd":0,"gps_longitude_fd":0,"gps_utc_time_date_seconds":0,)"
    R"("gps_utc_time_date_fractions":0,"gps_number_of_satellites":0,"hdop":0,"gps_speed_over_ground":0,)"
    R"("gps_directions":0,"fail_ccu_etd_w":0,"fail_disp_dw":0,"fail_wifi_ap_b":0,"padding_2":0,"fail_switch_w":0,)"
    R"("sw_ver_obis_bvar_1":0,"sw_ver_obis_bvar_2":0,"sw_ver_etd_a_1_var_1":0,"sw_ver_etd_a_1_var_2":0,)"
    R"("sw_ver_etd_a_2_var_1":0,"sw_ver_etd_a_2_var_2":0,"gps_latitude_dd":0,"gps_longitude_dd":0})"
    "\n";

// Answers as they arrive, with every Date value replaced by <date> (see MaskDates).
inline const std::string kDate = "Date: <date>\r\n";
inline const std::string kStatus200 = "HTTP/1.1 200 OK\r\n" + kDate +
                                      "Content-Length: 693\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                                      kZeroJSON;
inline const std::string kGet = "GET /v1/status-bits HTTP/1.1\r\nHost: localhost\r\n\r\n";

constexpr char kStopLine[] = R"(level=info msg="morvane for halvik statusbits shutdown")";
constexpr char kGroup[] = "239.34.0.68";

// Every "Date: " value of the HTTP date's shape replaced by <date>.
inline std::string MaskDates(std::string raw) {
  constexpr std::size_t kLength = 29;  // "Tue, 15 Dec 2026 05:33:27 GMT"
  for (std::size_t at = raw.find("Date: "); at != std::string::npos; at = raw.find("Date: ", at + 1)) {
    const std::size_t value = at + 6;
    if (raw.size() >= value + kLength + 2 && raw.compare(value + kLength - 4, 6, " GMT\r\n") == 0)
      raw.replace(value, kLength, "<date>");
  }
  return raw;
}

// Size on the wire of an answer written with masked dates.
inline std::size_t WireSize(const std::string& masked) {
  std::size_t n = masked.size();
  for (std::size_t at = masked.find(kDate); at != std::string::npos; at = masked.find(kDate, at + 1)) n += 29 - 6;
  return n;
}

inline int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Bytes from `fd` until `n` have arrived, the peer closes, or the time-out.
inline std::string Receive(int fd, std::size_t n, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) break;
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// True when the peer closes (or resets) within the time-out; bytes that arrive
// meanwhile are appended to `*got`.
inline bool ClosedWithin(int fd, std::chrono::milliseconds timeout, std::string* got = nullptr) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0 && got != nullptr) got->append(buf, static_cast<std::size_t>(n));
  }
}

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
    const auto start = Clock::now();
    process_->Signal(SIGTERM);
    auto status = process_->Wait(timeout);
    if (took != nullptr) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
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
