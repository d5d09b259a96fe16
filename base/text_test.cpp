/*
 * Checks the shared text helpers against exact expected strings and counts, mostly from tables
 * whose rows are labelled through SCOPED_TRACE so that a failure names its row. Quoting gets the
 * most cases: one table goes through the kinds of characters and malformed UTF-8, and a second
 * test moves each special byte through a long value to exercise the word-wise scan. The remaining
 * tests cover code point counts, system error texts, hexadecimal digits and endpoints. No test
 * shares state with another.
 */
#include "base/text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace morvane::text {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    const char* label;
    std::string value;
    std::string want;
  };
  // Values with a NUL are built with an explicit length, because a string made from a plain
  // literal would end at the NUL. "ab\xff" and "cd" are separate literals because a hex escape
  // takes in every hex digit that follows it. In the malformed rows each byte gets its own \xhh: a
  // rejected sequence is skipped one byte at a time, and its continuation bytes cannot start a new
  // one.
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"letters and digits", "EOF9", R"("EOF9")"},
      {"double quote escaped", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash escaped", "C:\\dir", R"("C:\\dir")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"other controls as hex", "\x01\x1b[0m\x1f", R"("\x01\x1b[0m\x1f")"},
      {"DEL as hex", "\x7f", R"("\x7f")"},
      {"ASCII printable kept", " !#$%&'()*,:;<=>?[]`{|}~", R"(" !#$%&'()*,:;<=>?[]`{|}~")"},
      {"non-ASCII letters kept", "Grüße", "\"Grüße\""},
      {"CJK letters kept", "日本語", "\"日本語\""},
      {"combining mark kept", "e\u0301", "\"e\u0301\""},
      {"currency symbol kept", "5€", "\"5€\""},
      {"number other kept", "½", "\"½\""},
      {"non-ASCII digit kept", "\xd9\xa9", "\"٩\""},
      {"quotation punctuation kept", "«x»", "\"«x»\""},
      {"emoji above U+FFFF kept", "\U0001F600", "\"\U0001F600\""},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"zero-width space", "a\u200bb", R"("a\u200bb")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"format character above U+FFFF", "\U000E0001", R"("\U000e0001")"},
      {"last code point", "\U0010FFFF", R"("\U0010ffff")"},
      {"byte 0xFF", "\xff", R"("\xff")"},
      {"0xFF among letters", "ab\xff" "cd", R"("ab\xffcd")"},
      {"cut-off sequence", "a\xc3", R"("a\xc3")"},
      {"cut-off three-byte sequence before ASCII", "\xe2\x82z", R"("\xe2\x82z")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"overlong two-byte", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"invalid then valid", "\xff\u00e9", "\"\\xff\u00e9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Quote(c.value), c.want);
    // Text already in the string must survive, since AppendQuoted adds to it and does not replace
    // it.
    std::string appended = "kept|";
    AppendQuoted(appended, c.value);
    EXPECT_EQ(appended, "kept|" + c.want);
  }
}

// Long values are scanned several bytes at a time: an escape is found wherever it
// stands, also at the edges of such a stretch.
TEST(Quote, EscapesAnywhereInALongValue) {
  struct Special {
    const char* label;
    std::string raw;
    std::string escaped;
  };
  // The accented letter is the one entry that needs no escape: the eight-byte check still stops at
  // it, so it shows that the scan resumes properly after a decoded character.
  const std::vector<Special> specials = {
      {"double quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"tab", "\t", "\\t"},
      {"NUL", std::string(1, '\0'), "\\x00"},
      {"unit separator", "\x1f", "\\x1f"},
      {"DEL", "\x7f", "\\x7f"},
      {"byte 0xFF", "\xff", "\\xff"},
      {"letter with accent", "\u00e9", "\u00e9"},
  };
  // Thirty bytes, so a one-byte special makes 31: three full eight-byte words and a tail of seven.
  // Positions 0 to 23 fall in the words of the first scan, 24 to 30 in its byte-by-byte tail.
  const std::string text = "a cdefghijklmnopqrstuvwxyz0123";
  for (const Special& s : specials) {
    // The bound is inclusive, so that the special also stands after the last character.
    for (std::size_t at = 0; at <= text.size(); ++at) {
      SCOPED_TRACE(std::string(s.label) + " at " + std::to_string(at));
      // Appended piece by piece: g++ 12 warns about a chain of + at -O3.
      std::string value(text, 0, at);
      value += s.raw;
      value.append(text, at);
      std::string want = "\"";
      want.append(text, 0, at);
      want += s.escaped;
      want.append(text, at);
      want += '"';
      EXPECT_EQ(Quote(value), want);
    }
  }
}

TEST(CodePoints, CountsInvalidBytesOneEach) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t want;
  };
  // A cut-off sequence counts its bytes, not one broken character: "\xe2\x82" gives 2, and the
  // three bytes of an encoded surrogate give 3.
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"two-byte letters", "Grüße", 5},
      {"four-byte", "\U0001F600x", 2},
      {"invalid bytes", "\xff\xfe" "a", 3},
      {"cut-off sequence", "\xe2\x82", 2},
      {"surrogate", "\xed\xa0\x80", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CountCodePoints(c.text), c.want);
  }
}

TEST(SystemErrorText, StartsInLowerCase) {
  struct Case {
    int errnum;
    const char* want;
  };
  // The wording is glibc's own, with only the first letter changed. 99999 has no description and
  // takes the "errno N" fallback.
  const Case cases[] = {
      {EBADF, "bad file descriptor"},
      {EADDRINUSE, "address already in use"},
      {EACCES, "permission denied"},
      {EMFILE, "too many open files"},
      {EINVAL, "invalid argument"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {99999, "errno 99999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SystemErrorText(c.errnum), c.want);
  }
}

TEST(Hex, DigitValuesOfEitherCase) {
  const struct {
    unsigned char c;
    int value;
  } rows[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'\0', -1}, {0xB0, -1},
  };
  for (const auto& r : rows) {
    // The misses are the bytes just outside each accepted range, such as '/' and ':' around the
    // decimal digits. 0xB0 is '0' with the high bit set, which must not be taken for a digit.
    SCOPED_TRACE(r.c);
    EXPECT_EQ(HexDigitValue(r.c), r.value);
  }
}

TEST(Hex, LowerCaseDigitsOfTheGivenWidth) {
  std::string out = "kept|";
  // 0x0f needs its leading zero to fill the width of two.
  AppendHex(out, "\\x", 0x0f, 2);
  AppendHex(out, "\\u", 0xabcd, 4);
  AppendHex(out, "\\U", 0x10ffff, 8);
  EXPECT_EQ(out, R"(kept|\x0f\uabcd\U0010ffff)");
}

TEST(EndpointText, AsLogLinesWriteIt) {
  in_addr v4{};
  inet_pton(AF_INET, "192.0.2.1", &v4);
  EXPECT_EQ(EndpointText(v4, 8080), "192.0.2.1:8080");
  EXPECT_EQ(EndpointText(std::nullopt, 2262), ":2262");
  // An all-zero address is still a host and is written out; only nullopt leaves the host empty.
  EXPECT_EQ(EndpointText(in_addr{}, 65535), "0.0.0.0:65535");

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = v4;
  // The sockaddr overload expects the port in network byte order, unlike the overload above, which
  // takes it in host order.
  in.sin_port = htons(9190);
  EXPECT_EQ(EndpointText(reinterpret_cast<const sockaddr&>(in)), "192.0.2.1:9190");
  sockaddr_in6 in6{};
  // The family selects how the address is read, so it must be set before the cast; the brackets
  // keep the address's colons apart from the port's.
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr);
  in6.sin6_port = htons(1);
  EXPECT_EQ(EndpointText(reinterpret_cast<const sockaddr&>(in6)), "[2001:db8::7]:1");
}

}  // namespace
}  // namespace morvane::text
