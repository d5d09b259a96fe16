#include "http/http1/exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane::http1 {
namespace {

using State = BodyState;

const char* stateName(State s) {
  switch (s) {
    case State::Reading: return "Reading";
    case State::Done: return "Done";
    case State::OverLimit: return "OverLimit";
    case State::Malformed: return "Malformed";
  }
  return "?";
}

struct BodyCase {
  const char* label;
  BodyKind kind;
  std::uint64_t length;
  std::uint64_t limit;
  std::string input;     // the body followed by the next request's first bytes
  State state;
  std::size_t consumed;  // bytes that belong to the body (when Done)
};

const BodyCase kCases[] = {
    {"no body", BodyKind::None, 0, 4096, "GET", State::Done, 0},
    {"length body", BodyKind::Length, 5, 4096, "helloGET", State::Done, 5},
    {"length body not all there", BodyKind::Length, 10, 4096, "hello", State::Reading, 5},
    {"length body at the limit", BodyKind::Length, 4096, 4096, std::string(4096, 'b') + "GET", State::Done, 4096},
    {"length body over the limit is not read", BodyKind::Length, 4097, 4096, std::string(4097, 'b'), State::OverLimit, 0},
    {"one chunk", BodyKind::Chunked, 0, 4096, "5\r\nhello\r\n0\r\n\r\nGET", State::Done, 15},
    {"chunks with upper-case hex", BodyKind::Chunked, 0, 4096, "A\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n", State::Done, 26},
    {"chunk extension and blanks", BodyKind::Chunked, 0, 4096, "5 ;name=value\r\nhello\r\n0;x\r\n\r\nGET", State::Done, 29},
    {"trailer fields", BodyKind::Chunked, 0, 4096, "1\r\na\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\nGET", State::Done, 25},
    {"bare LF after sizes and trailer", BodyKind::Chunked, 0, 4096, "1\na\r\n0\n\nGET", State::Done, 8},
    {"data at the limit", BodyKind::Chunked, 0, 4, "4\r\nabcd\r\n0\r\n\r\n", State::Done, 14},
    {"data over the limit", BodyKind::Chunked, 0, 4, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", State::OverLimit, 0},
    {"not all chunks there", BodyKind::Chunked, 0, 4096, "5\r\nhel", State::Reading, 6},
    {"size not hex", BodyKind::Chunked, 0, 4096, "x\r\n", State::Malformed, 0},
    {"empty size", BodyKind::Chunked, 0, 4096, "\r\n", State::Malformed, 0},
    {"data not followed by CRLF", BodyKind::Chunked, 0, 4096, "1\r\nab\r\n", State::Malformed, 0},
    {"size of 17 hex digits", BodyKind::Chunked, 0, 4096, "10000000000000000\r\n", State::Malformed, 0},
    {"control byte in an extension", BodyKind::Chunked, 0, 4096, "1;\x01\r\na\r\n0\r\n\r\n", State::Malformed, 0},
    {"junk after the size", BodyKind::Chunked, 0, 4096, "1 x\r\na\r\n0\r\n\r\n", State::Malformed, 0},
    // Trailer field lines are dropped, but they must be field lines: anything else
    // leaves the end of the body in doubt.
    {"trailer field with an empty value", BodyKind::Chunked, 0, 4096, "0\r\nX-Empty:\r\n\r\nGET", State::Done, 15},
    {"trailer value with a tab and a high byte", BodyKind::Chunked, 0, 4096, "0\r\nX:\ta\xff\r\n\r\nGET", State::Done, 12},
    {"trailer line without a colon", BodyKind::Chunked, 0, 4096, "0\r\nE /1\r\n\r\nGET", State::Malformed, 0},
    {"trailer line without a colon, bare LF", BodyKind::Chunked, 0, 4096, "0\nE\n\n", State::Malformed, 0},
    {"blank inside a trailer name", BodyKind::Chunked, 0, 4096, "0\r\nX T: 1\r\n\r\n", State::Malformed, 0},
    {"blank before a trailer colon", BodyKind::Chunked, 0, 4096, "0\r\nX : 1\r\n\r\n", State::Malformed, 0},
    {"empty trailer name", BodyKind::Chunked, 0, 4096, "0\r\n: 1\r\n\r\n", State::Malformed, 0},
    {"folded trailer line", BodyKind::Chunked, 0, 4096, "0\r\nX: 1\r\n 2\r\n\r\n", State::Malformed, 0},
    {"control byte in a trailer value", BodyKind::Chunked, 0, 4096, "0\r\nX: a\x01\r\n\r\n", State::Malformed, 0},
    {"bare CR in a trailer value", BodyKind::Chunked, 0, 4096, "0\r\nX: a\rb\r\n\r\n", State::Malformed, 0},
    {"CR after the last chunk not followed by LF", BodyKind::Chunked, 0, 4096, "0\r\n\rX", State::Malformed, 0},
};

TEST(BodyDiscarder, ConsumesBodies) {
  for (const BodyCase& c : kCases) {
    SCOPED_TRACE(c.label);
    BodyDiscarder d;
    d.Reset(c.kind, c.length, c.limit);
    const std::size_t n = d.Feed(c.input);
    EXPECT_STREQ(stateName(d.State()), stateName(c.state));
    if (c.state == State::Done || c.state == State::Reading) {
      EXPECT_EQ(n, c.consumed);
    }
  }
}

// Byte by byte gives the same end as one piece: the state machine keeps its place.
TEST(BodyDiscarder, ConsumesBodiesByteByByte) {
  for (const BodyCase& c : kCases) {
    SCOPED_TRACE(c.label);
    BodyDiscarder d;
    d.Reset(c.kind, c.length, c.limit);
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < c.input.size() && d.State() == State::Reading; ++i)
      consumed += d.Feed(std::string_view(c.input).substr(i, 1));
    EXPECT_STREQ(stateName(d.State()), stateName(c.state));
    if (c.state == State::Done || c.state == State::Reading) {
      EXPECT_EQ(consumed, c.consumed);
    }
  }
}

TEST(BodyDiscarder, OversizedFramingIsRefused) {
  BodyDiscarder d;
  d.Reset(BodyKind::Chunked, 0, 256 << 10);
  std::string line = "1;" + std::string(5000, 'e') + "\r\n";
  d.Feed(line);
  EXPECT_EQ(d.State(), State::Malformed);

  d.Reset(BodyKind::Chunked, 0, 256 << 10);
  std::string trailer = "0\r\n";
  for (int i = 0; i < 100; ++i) trailer += "X-Trailer: " + std::string(1000, 't') + "\r\n";
  d.Feed(trailer);
  EXPECT_EQ(d.State(), State::Malformed);
}

}  // namespace
}  // namespace morvane::http1
