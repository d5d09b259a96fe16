/*
 * Checks the bytes of the server's own error answers, streamed body pieces and HTTP dates against
 * literal text, with no socket or Response object involved. Each test walks a table of inputs and
 * exact outputs, and SCOPED_TRACE names the row in a failure message.
 */
#include "http/http1/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane::http1 {
namespace {

TEST(Response, Refusals) {
  // The leading CRLF ends the status line and the trailing blank line ends the head. There is no
  // Content-Length, so the body runs until the connection closes.
  const std::string fields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Row {
    HeadError error;
    int status;
    // The body repeats the status line after "HTTP/1.1 ", reason included, except for the 501 row,
    // whose refusal has its own body text.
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

// The pieces of a long-lived answer: chunks with their size in hex over HTTP/1.1, the
// bytes as they are over HTTP/1.0, and nothing for an empty piece, whose chunk would end
// the body.
TEST(Response, StreamPieces) {
  const struct {
    std::string piece;
    bool chunked;
    std::string out;
  } rows[] = {
      {"data: 1\n\n", true, "9\r\ndata: 1\n\n\r\n"},
      {std::string(255, 'x'), true, "ff\r\n" + std::string(255, 'x') + "\r\n"},
      {std::string(4096, 'y'), true, "1000\r\n" + std::string(4096, 'y') + "\r\n"},
      {"", true, ""},
      {"data: 1\n\n", false, "data: 1\n\n"},
      {"", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.piece.substr(0, 12) + (r.chunked ? " chunked" : ""));
    // The text already there must survive, and an empty piece must leave exactly "before:".
    std::string out = "before:";
    AppendPiece(out, r.piece, r.chunked);
    EXPECT_EQ(out, "before:" + r.out);
  }
}

// The rows include 29 Feb 2000, a leap day because 2000 is divisible by 400 although also by 100.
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
    // Room for 29 characters and the NUL that EXPECT_STREQ relies on.
    char out[30];
    FormatHTTPDate(r.t, out);
    EXPECT_STREQ(out, r.text);
  }
  // The current time has no fixed text to compare with, so only its shape is checked: 29
  // characters, the last four of them " GMT" from offset 25.
  char now[30];
  FormatHTTPDate(std::time(nullptr), now);
  EXPECT_EQ(std::string_view(now).size(), 29u);
  EXPECT_EQ(std::string_view(now).substr(25), " GMT");
}

}  // namespace
}  // namespace morvane::http1
