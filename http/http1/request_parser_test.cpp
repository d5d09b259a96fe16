/*
 * Feeds literal request bytes to RequestHeadParser and compares the status, the error and the
 * parsed head with what is expected. One table of heads drives two tests, the first giving each
 * head whole and the second giving it byte by byte, so both ways of arriving must meet the same
 * expectations. The other tests check the filled-in head, the body framing, the size limit and the
 * byte classes. Each parser is new and is Reset before its first Parse, so lastHead is empty and
 * each head is really parsed, not recognised as a repeat.
 */
#include "http/http1/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane::http1 {
namespace {

using Status = RequestHeadParser::Status;

// One row of the shared table: the bytes to parse and the exact result they must give. The label
// serves only to name the row when a check fails.
struct HeadCase {
  const char* label;
  // A std::string rather than a C string, because one row has a NUL inside a field value and a C
  // string would end there.
  std::string raw;
  Status status;
  // Stays None for Complete and for Incomplete; only fail() sets another value.
  HeadError error;
};

// Gives the error as text, so that a failed check prints a name such as MissingHost instead of a
// bare number. A new HeadError needs a case here, or it prints as "?" and two such errors would
// compare equal.
const char* errorName(HeadError e) {
  switch (e) {
    case HeadError::None: return "None";
    case HeadError::TooLarge: return "TooLarge";
    case HeadError::UnsupportedTransferEncoding: return "UnsupportedTransferEncoding";
    case HeadError::MissingHost: return "MissingHost";
    case HeadError::MalformedHost: return "MalformedHost";
    case HeadError::InvalidHeaderName: return "InvalidHeaderName";
    case HeadError::InvalidHeaderValue: return "InvalidHeaderValue";
    case HeadError::UnsupportedVersion: return "UnsupportedVersion";
    case HeadError::BadRequest: return "BadRequest";
  }
  // Reached only by a value that has no case above.
  return "?";
}

using std::string_literals::operator""s;

// Carries the two results out by value, since the parser that produced them ends with parseAtOnce.
// The head is left behind, so tests that read Head() keep a parser of their own.
struct Outcome {
  Status status;
  HeadError error;
};

// The whole parse over bytes that have all arrived.
Outcome parseAtOnce(std::string_view data) {
  RequestHeadParser parser;
  parser.Reset();
  // Parse must run before Error() is read, because Reset has just set the error to None.
  const Status status = parser.Parse(data);
  return Outcome{status, parser.Error()};
}

// Each refused row should hold a single fault, or have its fault met first, because parsing stops
// at the first error. That is why most HTTP/1.1 rows carry a Host: without it finish() would
// answer MissingHost before it looks at the body framing. The length limits sit at the edge of
// int64: 9223372036854775808 is 2^63, one more than the largest value accepted.
const HeadCase kHeadCases[] = {
    {"plain HTTP/1.1 GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Status::Complete, HeadError::None},
    {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", Status::Complete, HeadError::None},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", Status::Complete, HeadError::None},
    {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Status::Complete, HeadError::None},
    {"minor version 9 is still HTTP/1", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", Status::Complete, HeadError::None},
    {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Status::Complete, HeadError::None},
    {"IP literal Host with port", "GET / HTTP/1.1\r\nHost: [::1]:9090\r\n\r\n", Status::Complete, HeadError::None},
    {"absolute-form target", "GET http://a/v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", Status::Complete, HeadError::None},
    {"CONNECT needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", Status::Complete, HeadError::None},
    {"HTTP/2 preface goes on", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Status::Complete, HeadError::None},
    {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", Status::Complete, HeadError::None},
    {"chunked, any case", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", Status::Complete, HeadError::None},
    {"repeated equal Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", Status::Complete, HeadError::None},
    {"head not ended yet", "GET / HTTP/1.1\r\nHost: a\r\n", Status::Incomplete, HeadError::None},
    {"only empty lines so far", "\r\n\r\n", Status::Incomplete, HeadError::None},

    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", Status::Error, HeadError::MissingHost},
    {"HTTP/2 preface target alone is no exception", "PRI / HTTP/2.0\r\n\r\n", Status::Error, HeadError::UnsupportedVersion},
    {"HTTP/2.0 request", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Status::Error, HeadError::UnsupportedVersion},
    {"HTTP/0.9 request", "GET / HTTP/0.9\r\n\r\n", Status::Error, HeadError::UnsupportedVersion},
    {"blank inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Status::Error, HeadError::MalformedHost},
    {"userinfo in Host", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", Status::Error, HeadError::MalformedHost},
    {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Status::Error, HeadError::MalformedHost},
    {"blank inside a field name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", Status::Error, HeadError::InvalidHeaderName},
    {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Status::Error, HeadError::InvalidHeaderName},
    {"empty field name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", Status::Error, HeadError::InvalidHeaderName},
    {"control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", Status::Error, HeadError::InvalidHeaderValue},
    {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0z\r\n\r\n"s, Status::Error, HeadError::InvalidHeaderValue},
    {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", Status::Error, HeadError::InvalidHeaderValue},
    {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", Status::Error, HeadError::InvalidHeaderValue},
    {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", Status::Error, HeadError::UnsupportedTransferEncoding},
    {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Status::Error, HeadError::UnsupportedTransferEncoding},
    {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", Status::Error, HeadError::UnsupportedTransferEncoding},
    {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", Status::Error, HeadError::UnsupportedTransferEncoding},

    {"no blanks in the request line", "GET\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"no version", "GET /\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"text after the version", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"two blanks after the method", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"version name in lower case", "GET / http/1.1\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"two-digit major version", "GET / HTTP/10.0\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"malformed percent-escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"relative target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"absolute-form target with an unclosed IP literal", "GET http://[::1/x HTTP/1.1\r\nHost: x\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"absolute-form target with a bad port", "GET http://h:g/ HTTP/1.1\r\nHost: x\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"CONNECT target with a bad port", "CONNECT h:https HTTP/1.1\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"line without a colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"folded field line", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"blank before the first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"Content-Length and Transfer-Encoding", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"HTTP/1.0 with Transfer-Encoding", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"differing Content-Length values", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"Content-Length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"negative Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"signed Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"empty Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"Content-Length past 64 bits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"Content-Length past int64", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"Content-Length past int64 behind zeros", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0009223372036854775808\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"Content-Length of 20 digits behind zeros", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0010000000000000000000\r\n\r\n", Status::Error, HeadError::BadRequest},
    {"repeated Content-Length, one not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5x\r\n\r\n", Status::Error, HeadError::BadRequest},
    // Refused as soon as the bad line is complete, without waiting for the head's end.
    {"bad request line before the head ends", "BAD\r\nHost: a\r\n", Status::Error, HeadError::BadRequest},
    {"bad field before the head ends", "GET / HTTP/1.1\r\nX Y: 1\r\n", Status::Error, HeadError::InvalidHeaderName},
};

TEST(RequestHeadParser, AcceptsAndRefusesHeads) {
  for (const HeadCase& c : kHeadCases) {
    // Adds the row's label to the message of a failed check below, which would otherwise name only
    // this shared line.
    SCOPED_TRACE(c.label);
    const Outcome got = parseAtOnce(c.raw);
    EXPECT_EQ(got.status, c.status);
    // Compares the characters, not the pointers, of the two names.
    EXPECT_STREQ(errorName(got.error), errorName(c.error));
  }
}

// Bytes arriving one at a time give the same outcome as all at once, and a head that
// is complete in the end is never refused on the way.
TEST(RequestHeadParser, ResumesAcrossPieces) {
  for (const HeadCase& c : kHeadCases) {
    SCOPED_TRACE(c.label);
    // New for each row, since a parser that has reached Done keeps returning its old result until
    // Reset.
    RequestHeadParser parser;
    parser.Reset();
    Status status = Status::Incomplete;
    std::size_t fed = 0;
    // Each call gets the whole prefix received so far, not just the new byte, because the parser's
    // lineStart and scanned are offsets from the request's start. The loop ends at the first
    // result other than Incomplete, so a refusal that comes too early is kept and fails the check.
    // In the HTTP/2 preface row it ends after 18 bytes and the rest is not fed.
    while (fed < c.raw.size() && status == Status::Incomplete)
      status = parser.Parse(std::string_view(c.raw).substr(0, ++fed));
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(errorName(parser.Error()), errorName(c.error));
  }
}

TEST(RequestHeadParser, FillsTheHead) {
  // Mixes the forms that need normalising: a list with a capital in Close, blanks around a value
  // and leading zeros. X-Spaced has only to pass validation, as RequestHead keeps no such field.
  // The trailing NEXT stands for bytes after the head.
  const std::string raw =
      "GET /v1/status-bits?x=1 HTTP/1.1\r\nHost: example:9090\r\nConnection: keep-alive, Close\r\n"
      "X-Spaced: \t inner  value \t\r\nExpect: 100-continue\r\nContent-Length: 007\r\n\r\nNEXT";
  RequestHeadParser parser;
  parser.Reset();
  ASSERT_EQ(parser.Parse(raw), Status::Complete);
  // A reference into the parser, so the parser must outlive it and must not be reused while it is
  // read.
  const RequestHead& h = parser.Head();
  // The ranges hold only offsets, so they need the same bytes that were parsed. Here the method is
  // offset 0, length 3, and the target is offset 4, length 19.
  EXPECT_EQ(h.method.In(raw), "GET");
  EXPECT_EQ(h.target.In(raw), "/v1/status-bits?x=1");
  EXPECT_EQ(h.url.Path, "/v1/status-bits");
  EXPECT_EQ(h.url.RawQuery, "x=1");
  EXPECT_EQ(h.protoMajor, 1);
  EXPECT_EQ(h.protoMinor, 1);
  // Both flags are set from the one Connection value; the parser records each token and does not
  // choose between them.
  EXPECT_TRUE(h.connectionClose);
  EXPECT_TRUE(h.connectionKeepAlive);
  EXPECT_TRUE(h.expectContinue);
  EXPECT_EQ(h.body, BodyKind::Length);
  EXPECT_EQ(h.contentLength, 7u);
  // The length runs through the empty line, so the 4 bytes of NEXT are not counted.
  EXPECT_EQ(h.length, raw.size() - 4);
  EXPECT_FALSE(h.h2Preface);
}

// Covers how finish() turns the framing fields into a BodyKind. A length of 0 gives None, not
// Length, and leading zeros do not matter: 23 digits ending in 5 are still 5.
TEST(RequestHeadParser, FramingOfTheBody) {
  struct Row {
    const char* label;
    const char* raw;
    BodyKind body;
    // Expected contentLength, which stays at its default of 0 when the body is chunked or has no
    // framing field.
    std::uint64_t length;
  } rows[] = {
      {"no framing fields", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", BodyKind::None, 0},
      {"Content-Length 0", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", BodyKind::None, 0},
      {"Content-Length 12", "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 12\r\n\r\n", BodyKind::Length, 12},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", BodyKind::Chunked, 0},
      {"HTTP/1.0 with a length", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n", BodyKind::Length, 3},
      // Leading zeros do not count: only the value's size matters.
      {"Content-Length of 23 digits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 00000000000000000000005\r\n\r\n",
       BodyKind::Length, 5},
      {"Content-Length of zeros only",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0000000000000000000000000000000000000000\r\n\r\n",
       BodyKind::None, 0},
      {"largest Content-Length behind zeros",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0009223372036854775807\r\n\r\n", BodyKind::Length,
       9223372036854775807u},
      {"repeated Content-Length, same value written two ways",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 0005\r\n\r\n", BodyKind::Length, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    RequestHeadParser parser;
    parser.Reset();
    // Ends the whole test on failure, later rows included, since a head that was not accepted has
    // no framing worth checking.
    ASSERT_EQ(parser.Parse(r.raw), Status::Complete);
    EXPECT_EQ(parser.Head().body, r.body);
    EXPECT_EQ(parser.Head().contentLength, r.length);
  }
}

TEST(RequestHeadParser, MarksTheHTTP2Preface) {
  const std::string raw = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  RequestHeadParser parser;
  parser.Reset();
  // Completes without a Host field, because finish() exempts the preface from that rule.
  ASSERT_EQ(parser.Parse(raw), Status::Complete);
  EXPECT_TRUE(parser.Head().h2Preface);
  EXPECT_EQ(parser.Head().protoMajor, 2);
  // 14 bytes of request line, 2 for its CRLF and 2 for the empty line. The SM part stays unread
  // for whoever takes over the connection.
  EXPECT_EQ(parser.Head().length, 18u);
}

// A head of exactly kHeadLimit bytes, its final empty line included.
std::string headOfSize(std::size_t size) {
  // 33 bytes here and 4 in the end part, so size must be at least 37; below that the unsigned
  // subtraction would wrap.
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // The filler makes up the difference: for a size of 1000 it is 963 bytes, as 33 + 963 + 4 =
  // 1000.
  return start + std::string(size - start.size() - end.size(), 'f') + end;
}

TEST(RequestHeadParser, HeadSizeLimit) {
  // 1048576 + 4096. The rows below are built from kHeadLimit itself, so only this line notices
  // when the limit changes.
  ASSERT_EQ(kHeadLimit, 1052672u);
  // With one byte over, the final LF falls just outside the window, so no line end is found and
  // the head is TooLarge. The unfinished row has 19 bytes before its filler, so 19 + kHeadLimit -
  // 20 is one byte under the limit and the parser still waits.
  struct Row {
    const char* label;
    std::string raw;
    Status status;
    HeadError error;
  } rows[] = {
      {"head of exactly the limit", headOfSize(kHeadLimit), Status::Complete, HeadError::None},
      {"head one byte over", headOfSize(kHeadLimit + 1), Status::Error, HeadError::TooLarge},
      {"limit reached without an end", std::string("GET / HTTP/1.1\r\nX: ") + std::string(kHeadLimit, 'f'),
       Status::Error, HeadError::TooLarge},
      {"one byte short of the limit, no end yet",
       std::string("GET / HTTP/1.1\r\nX: ") + std::string(kHeadLimit - 20, 'f'), Status::Incomplete,
       HeadError::None},
      {"bytes past a complete head do not count",
       headOfSize(1000) + std::string(kHeadLimit, 'x'), Status::Complete, HeadError::None},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const Outcome got = parseAtOnce(r.raw);
    EXPECT_EQ(got.status, r.status);
    EXPECT_STREQ(errorName(got.error), errorName(r.error));
  }
}

// The big head arriving in 4 KiB reads must not be rescanned from its start each time.
TEST(RequestHeadParser, LargeHeadInPieces) {
  // The limit is 257 times 4096, so the head arrives in 257 calls. Searching from the start each
  // time would read about 136 MB in all, instead of about 1 MB. The checks see only the result;
  // the cost would show as run time.
  const std::string raw = headOfSize(kHeadLimit);
  RequestHeadParser parser;
  parser.Reset();
  Status status = Status::Incomplete;
  // Ends without a bound on n, because once all kHeadLimit bytes are given Parse returns Complete
  // or Error, never Incomplete.
  for (std::size_t n = 4096; status == Status::Incomplete; n += 4096)
    status = parser.Parse(std::string_view(raw).substr(0, std::min(n, raw.size())));
  EXPECT_EQ(status, Status::Complete);
  EXPECT_EQ(parser.Head().length, raw.size());
}

TEST(RequestHeadParser, ByteClasses) {
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~09azAZ")) EXPECT_TRUE(IsTokenChar(c)) << c;
  // Printed as a number, since tab and DEL would not be readable in a failure message.
  for (unsigned char c : std::string_view("\"(),/:;<=>?@[\\]{} \t\x7f")) EXPECT_FALSE(IsTokenChar(c)) << int(c);
  EXPECT_TRUE(IsFieldValueByte('\t'));
  EXPECT_TRUE(IsFieldValueByte(' '));
  // Bytes from 0x80 up are accepted as they are; the parser does not check them for any text
  // encoding.
  EXPECT_TRUE(IsFieldValueByte(0x80));
  EXPECT_TRUE(IsFieldValueByte(0xff));
  EXPECT_FALSE(IsFieldValueByte(0x00));
  // The CR of a CRLF is not affected, because Parse removes it from the line before the value is
  // checked. Only a CR elsewhere in the line gets this far.
  EXPECT_FALSE(IsFieldValueByte('\r'));
  EXPECT_FALSE(IsFieldValueByte(0x7f));
}

}  // namespace
}  // namespace morvane::http1
