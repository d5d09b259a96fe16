/*
 * Runs the diagnostic prefix over fixed instants under several values of TZ, a process-wide
 * setting, so each row sets its zone before formatting.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace morvane::log {
namespace {

TEST(Diagnostics, PrefixIsLocalDateAndTime) {
  struct Row {
    // POSIX offsets count westward, so "CET-1" is one hour ahead of UTC: 08:49:37 becomes
    // 09:49:37.
    const char* tz;
    std::time_t t;
    const char* prefix;
  } rows[] = {
      {"UTC0", 784111777, "1994/11/06 08:49:37 "},
      {"CET-1", 784111777, "1994/11/06 09:49:37 "},
      {"EST5", 0, "1969/12/31 19:00:00 "},
      {"UTC0", 2214129600, "2040/02/29 12:00:00 "},  // past the end of a 32-bit time_t
  };
  const char* saved = std::getenv("TZ");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tz);
    setenv("TZ", r.tz, 1);
    // localtime_r need not reread TZ by itself.
    tzset();
    EXPECT_EQ(detail::DiagnosticPrefix(r.t), r.prefix);
  }
  if (saved) setenv("TZ", saved, 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace morvane::log
