// The service on a wall clock past January 2038, where a 32-bit time_t has run out:
// its log lines and its HTTP Date read that clock's date. The clock is moved by a
// preloaded library that replaces only the 64-bit clock_gettime, so any other reading
// of the wall clock (a 32-bit call, std::time, gettimeofday) shows here as today's date.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::Each;
using ::testing::MatchesRegex;

TEST(WallClock, LogLinesAndHTTPDateAfter2038) {
  // Wed, 29 Feb 2040 12:00:00 UTC, in a zone whose rules still hold then.
  std::vector<std::string> env = {"LD_PRELOAD=" MORVANE_TEST_WALL_CLOCK_LIBRARY, "MORVANE_TEST_WALL_CLOCK=2214129600",
                                  "TZ=Europe/Berlin"};
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's runtime wants to be the first library; this one only passes the
  // call on to it.
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
  Service s({.env = env});
  ASSERT_TRUE(s.Started());
  TCPClient c("127.0.0.1", s.HTTPPort());
  ASSERT_TRUE(c.Send(kGet));
  const std::string answer = Receive(c.Fd(), WireSize(kStatus200));
  EXPECT_THAT(answer, ContainsRegex("\r\nDate: Wed, 29 Feb 2040 12:0[0-9]:[0-9][0-9] GMT\r\n"));
  ASSERT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();

  std::vector<std::string> lines;
  std::string text = s.Stderr();
  for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
    lines.push_back(text.substr(0, end));
  }
  ASSERT_GE(lines.size(), 4u) << s.Stderr();
  // Every line, the request's among them.
  EXPECT_THAT(lines, Each(MatchesRegex(R"(time="2040-02-29T13:0[0-9]:[0-9][0-9]\+01:00" level=info msg=.*)")));
  EXPECT_THAT(s.Stderr(), ContainsRegex(R"(msg="Handling GET /v1/status-bits from 127\.0\.0\.1:[0-9]+")"));
}

}  // namespace
}  // namespace morvane::testing
