#include <gtest/gtest.h>

#include <string>

#include "http/http.hpp"

namespace morvane::http {
namespace {

// Header fields as a handler asks for them: by name in any case, lines of one name
// joined, blanks around values dropped, folded lines continued, the body never read.
TEST(HeaderValue, ByNameFromTheHeadAsSent) {
  const std::string head =
      "GET /v1/status-bits HTTP/1.1\r\n"
      "Host: a\r\n"
      "If-None-Match: \"r-1\", W/\"r-2\"  \r\n"
      "X-Other: if-none-match: no\r\n"
      "if-none-match:\t\"r-3\"\r\n"
      "Last-Event-ID: r-9\r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "\r\n"
      "Last-Event-ID: in the body\r\n";
  Request r;
  r.Head = head;
  const struct {
    const char* name;
    std::string value;
  } rows[] = {
      {"If-None-Match", "\"r-1\", W/\"r-2\", \"r-3\""},
      {"last-event-id", "r-9"},
      {"X-Folded", "one two"},
      {"Host", "a"},
      {"Missing", ""},
      {"GET /v1/status-bits HTTP/1.1", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(HeaderValue(r, row.name), row.value) << row.name;
  r.Head = "GET / HTTP/1.0\n\n";
  EXPECT_EQ(HeaderValue(r, "Host"), "");
}

}  // namespace
}  // namespace morvane::http
