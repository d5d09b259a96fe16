#include "server/connection.hpp"

#include <gtest/gtest.h>

namespace morvane::server {
namespace {

// A new connection's grace, in whole seconds: the seconds that lie between its
// accept's and the current one, whatever the fractions.
TEST(Connection, PastGrace) {
  using std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  const struct {
    const char* label;
    milliseconds accepted;
    milliseconds now;
    bool past;
  } rows[] = {
      {"just accepted", milliseconds(1000'000), milliseconds(1000'000), false},
      {"5 whole seconds later", milliseconds(1000'000), milliseconds(1005'999), false},
      {"6 whole seconds later", milliseconds(1000'000), milliseconds(1006'000), true},
      {"accepted late in its second: 5.001 s are 6 whole seconds", milliseconds(1000'999), milliseconds(1006'000), true},
      {"accepted late in its second: 5.9 s are 5 whole seconds", milliseconds(1000'999), milliseconds(1005'900), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(PastGrace(TimePoint(r.accepted), TimePoint(r.now)), r.past);
  }
}

}  // namespace
}  // namespace morvane::server
