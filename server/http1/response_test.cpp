#include "server/http1/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane::http1 {
namespace {

TEST(Response, Refusals) {
  const std::string fields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Row {
    HeadError error;
    int status;
    std::string expected;
  } rows[] = {
      {HeadError::TooLarge, 431, "HTTP/1.1 431 Request Header Fields Too Large" + fields + "431 Request Header Fields Too Large"},
      {HeadError::UnsupportedTransferEncoding, 501, "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding"},
      {HeadError::MissingHost, 400,
       "HTTP/1.1 400 Bad Request: missing required Host header" + fields + "400 Bad Request: missing required Host header"},
      {HeadError::MalformedHost, 400, "HTTP/1.1 400 Bad Request: malformed Host header" + fields + "400 Bad Request: malformed Host header"},
      {HeadError::InvalidHeaderName, 400, "HTTP/1.1 400 Bad Request: invalid header name" + fields + "400 Bad Request: invalid header name"},
      {HeadError::InvalidHeaderValue, 400,
       "HTTP/1.1 400 Bad Request: invalid header value" + fields + "400 Bad Request: invalid header value"},
      {HeadError::UnsupportedVersion, 505,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {HeadError::BadRequest, 400, "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected.substr(0, 40));
    std::string out;
    AppendErrorAnswer(out, r.error);
    EXPECT_EQ(out, r.expected);
    EXPECT_EQ(ErrorAnswerStatus(r.error), r.status);
  }
}

TEST(Response, HTTPDate) {
  struct Row {
    std::time_t t;
    const char* text;
  } rows[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1798868007, "Sat, 02 Jan 2027 05:33:27 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      // Past the end of a 32-bit time_t.
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {2214129600, "Wed, 29 Feb 2040 12:00:00 GMT"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    char out[30];
    FormatHTTPDate(r.t, out);
    EXPECT_STREQ(out, r.text);
  }
  EXPECT_EQ(CurrentHTTPDate().size(), 29u);
  EXPECT_EQ(CurrentHTTPDate().substr(25), " GMT");
}

}  // namespace
}  // namespace morvane::http1
