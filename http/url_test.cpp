/*
 * Table-driven tests of how an HTTP request target is turned into a URL and rendered back to text.
 * One table of accepted targets feeds two tests: the first compares the parsed fields and both
 * renderings, the second puts the URL into a Request and checks URLText with and without the
 * target's own bytes. A second table pairs rejected targets with the exact error text. Shorter
 * tests cover a URL object reused between targets, the authority form, which has its own entry
 * point, and case folding.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace morvane::http {
namespace {

using namespace std::string_view_literals;

// The parser's one entry, into a URL of its own.
std::expected<URL, Error> parse(std::string_view target) {
  URL u;
  // On failure whatever the parser left in u is dropped and only the error goes on, so a test sees
  // either a complete URL or an error.
  if (auto ok = ParseRequestURI(target, u); !ok) return std::unexpected(ok.error());
  return u;
}

// AppendString adds to its argument, so starting from an empty string gives the URL's text alone.
std::string text(const URL& u) {
  std::string out;
  u.AppendString(out);
  return out;
}

std::string escapedPath(const URL& u) {
  std::string out;
  u.AppendEscapedPath(out);
  return out;
}

// One accepted target and what it must become. The rows are filled by position and nearly all
// members are string views, so two swapped values still compile and show up only as a failing
// comparison.
struct ParseCase {
  std::string_view label;
  std::string_view target;
  std::string_view text;  // AppendString
  std::string_view escapedPath;
  std::string_view path;
  // Set only where escaping the decoded path in the standard way would not give back the path as
  // sent. "/caf%C3%A9" leaves it empty, while "/caf%c3%a9" keeps it because the standard form has
  // upper-case digits. It may also hold raw bytes that rendering escapes, as in "/a{b}".
  std::string_view rawPath;
  std::string_view rawQuery;
  // True when the target ends in a bare question mark. rawQuery is empty both for "/a" and for
  // "/a?", so this flag is what brings the mark back when the URL is rendered.
  bool forceQuery;
  std::string_view scheme;
  // The host as sent, with its port and letter case kept but any user info removed; empty for
  // targets that start with a slash and for the asterisk.
  std::string_view host;
};

// Both Forms and RequestURLText run over these rows, so a new row has to hold for each. The text
// differs from the target only where a raw byte had to be escaped, the scheme was lowered or user
// info was dropped.
constexpr ParseCase kParseCases[] = {
    {"plain path", "/v1/status-bits", "/v1/status-bits", "/v1/status-bits", "/v1/status-bits", "", "",
     false, "", ""},
    {"query", "/v1/status-bits?x=1", "/v1/status-bits?x=1", "/v1/status-bits", "/v1/status-bits", "",
     "x=1", false, "", ""},
    {"empty query keeps its question mark", "/v1/status-bits?", "/v1/status-bits?", "/v1/status-bits",
     "/v1/status-bits", "", "", true, "", ""},
    {"query holds a second question mark", "/a?b?c", "/a?b?c", "/a", "/a", "", "b?c", false, "", ""},
    {"query is kept as sent, escapes unchecked", "/x?q=a%zz&r=%", "/x?q=a%zz&r=%", "/x", "/x", "",
     "q=a%zz&r=%", false, "", ""},
    {"escaped hyphen is kept as sent", "/v1/status%2Dbits", "/v1/status%2Dbits", "/v1/status%2Dbits",
     "/v1/status-bits", "/v1/status%2Dbits", "", false, "", ""},
    {"escaped slash", "/a%2Fb", "/a%2Fb", "/a%2Fb", "/a/b", "/a%2Fb", "", false, "", ""},
    {"standard escapes need no raw path", "/caf%C3%A9", "/caf%C3%A9", "/caf%C3%A9", "/caf\xC3\xA9", "",
     "", false, "", ""},
    {"lower-case hex digits are kept as sent", "/caf%c3%a9", "/caf%c3%a9", "/caf%c3%a9",
     "/caf\xC3\xA9", "/caf%c3%a9", "", false, "", ""},
    {"escaped percent and question mark", "/%25/a%3Fb", "/%25/a%3Fb", "/%25/a%3Fb", "/%/a?b", "", "",
     false, "", ""},
    {"raw braces are escaped", "/a{b}", "/a%7Bb%7D", "/a%7Bb%7D", "/a{b}", "/a{b}", "", false, "", ""},
    {"raw non-ASCII bytes are escaped", "/caf\xC3\xA9", "/caf%C3%A9", "/caf%C3%A9", "/caf\xC3\xA9",
     "/caf\xC3\xA9", "", false, "", ""},
    {"a raw brace beside an escape: all from the decoded path", "/a%7Db{", "/a%7Db%7B", "/a%7Db%7B",
     "/a}b{", "/a%7Db{", "", false, "", ""},
    {"hash is part of the path", "/a#b", "/a%23b", "/a%23b", "/a#b", "/a#b", "", false, "", ""},
    {"sub-delimiters, colon and at sign stay", "/a!$&'()*+,;=:@b", "/a!$&'()*+,;=:@b",
     "/a!$&'()*+,;=:@b", "/a!$&'()*+,;=:@b", "", "", false, "", ""},
    {"doubled slash is not cleaned", "/v1//status-bits", "/v1//status-bits", "/v1//status-bits",
     "/v1//status-bits", "", "", false, "", ""},
    {"dot segments are not cleaned", "/v1/../status-bits", "/v1/../status-bits", "/v1/../status-bits",
     "/v1/../status-bits", "", "", false, "", ""},
    {"asterisk", "*", "*", "*", "*", "", "", false, "", ""},
    {"absolute form", "http://example.com/v1/status-bits?x=1", "http://example.com/v1/status-bits?x=1",
     "/v1/status-bits", "/v1/status-bits", "", "x=1", false, "http", "example.com"},
    {"absolute form without path, scheme lowered", "HTTP://Example.com:9090", "http://Example.com:9090",
     "", "", "", "", false, "http", "Example.com:9090"},
    {"absolute form with query and no path", "http://h?x", "http://h?x", "", "", "", "x", false, "http",
     "h"},
    {"absolute form drops user info", "http://user:pw@host/p", "http://host/p", "/p", "/p", "", "",
     false, "http", "host"},
    {"absolute form with IPv6 literal", "http://[::1]:9090/x%2D", "http://[::1]:9090/x%2D", "/x%2D",
     "/x-", "/x%2D", "", false, "http", "[::1]:9090"},
    {"IPv6 literal with an IPv4 tail and a zone", "http://[::ffff:192.0.2.1%25eth0]/", "http://[::ffff:192.0.2.1%25eth0]/",
     "/", "/", "", "", false, "http", "[::ffff:192.0.2.1%25eth0]"},
    {"future IP literal", "http://[v1.fe:x]/", "http://[v1.fe:x]/", "/", "/", "", "", false, "http", "[v1.fe:x]"},
    {"IPv4 host, empty port", "http://192.0.2.1:/", "http://192.0.2.1:/", "/", "/", "", "", false, "http",
     "192.0.2.1:"},
    {"registered name with escapes and sub-delimiters", "p://a%41!$&'()*+,;=b:08/", "p://a%41!$&'()*+,;=b:08/", "/",
     "/", "", "", false, "p", "a%41!$&'()*+,;=b:08"},
};

TEST(ParseRequestURITest, Forms) {
  for (const ParseCase& c : kParseCases) {
    // Adds the row's label to a failure message, since the line number is the same for the whole
    // table.
    SCOPED_TRACE(c.label);
    auto u = parse(c.target);
    // An ASSERT, because the lines below dereference u, which is undefined when it holds an error.
    // It also ends the test at the first row that does not parse. The streamed error is evaluated
    // only on failure, when there is one to read.
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(text(*u), c.text);
    EXPECT_EQ(escapedPath(*u), c.escapedPath);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.rawPath);
    EXPECT_EQ(u->RawQuery, c.rawQuery);
    EXPECT_EQ(u->ForceQuery, c.forceQuery);
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
  }
}

// The request's URL text is the target as sent wherever that is the same text, and
// the rendered URL elsewhere: either way, the text of every form above.
TEST(ParseRequestURITest, RequestURLText) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.label);
    auto u = parse(c.target);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    // Target and Url come from the same row, as they would for a request read from a connection.
    Request r{.Method = "GET", .Target = c.target, .Url = *u, .RemoteAddr = "192.0.2.1:1"};
    // Starts out filled so that old content leaking into the result would be noticed. The second
    // call below gets the string in whatever state the first one left it.
    std::string scratch = "left over";
    EXPECT_EQ(URLText(r, scratch), c.text);
    // A request made without its bytes has its URL rendered.
    r.Target = {};
    EXPECT_EQ(URLText(r, scratch), c.text);
  }
}

TEST(ParseRequestURITest, AppendStringAddsToWhatIsThere) {
  // Splits at the question mark into the path "/a{" and the query "b". The brace is escaped on
  // rendering, and the result must follow "GET " without replacing it.
  auto u = parse("/a{?b");
  ASSERT_TRUE(u.has_value());
  std::string out = "GET ";
  u->AppendString(out);
  EXPECT_EQ(out, "GET /a%7B?b");
}

// One URL reused from target to target, as the parser does per connection: nothing of
// the one before stays.
TEST(ParseRequestURITest, ReusedURLKeepsNothingOfTheLastTarget) {
  URL u;
  // Fills Scheme, Host, RawPath and RawQuery, so that each check after the next parse has an old
  // value that must have gone.
  ASSERT_TRUE(ParseRequestURI("http://example.com/a%2Fb?q", u).has_value());
  ASSERT_TRUE(ParseRequestURI("/c", u).has_value());
  EXPECT_EQ(text(u), "/c");
  EXPECT_EQ(u.Scheme, "");
  EXPECT_EQ(u.Host, "");
  EXPECT_EQ(u.RawPath, "");
  EXPECT_EQ(u.RawQuery, "");
  // Sets ForceQuery, which the first target did not. Were it to survive the next parse, the
  // asterisk would be rendered as "*?".
  ASSERT_TRUE(ParseRequestURI("/d?", u).has_value());
  ASSERT_TRUE(ParseRequestURI("*", u).has_value());
  EXPECT_EQ(text(u), "*");
  EXPECT_FALSE(u.ForceQuery);
}

// A rejected target and its complete error text; the tests compare the whole string, so rewording
// a message means changing the rows.
struct ErrorCase {
  std::string_view label;
  std::string_view target;
  std::string_view error;
};

constexpr ErrorCase kErrorCases[] = {
    {"empty", "", "empty request target"},
    {"space", "/a b", "invalid space in request target"},
    {"space in query", "/a?b c", "invalid space in request target"},
    {"tab", "/a\tb", "invalid control character in request target"},
    {"NUL", "/a\0b"sv, "invalid control character in request target"},
    {"DEL", "/a\x7F", "invalid control character in request target"},
    {"line feed in query", "/a?\n", "invalid control character in request target"},
    {"lone percent", "/a%", "malformed percent-escape \"%\" in request target"},
    {"one hex digit", "/a%2", "malformed percent-escape \"%2\" in request target"},
    {"non-hex digits", "/a%zz/b", "malformed percent-escape \"%zz\" in request target"},
    {"second digit not hex", "/a%2g", "malformed percent-escape \"%2g\" in request target"},
    {"relative path", "v1/status-bits", "invalid request target"},
    {"authority form", "example.com:443", "invalid request target"},
    {"scheme without slashes", "http:/x", "invalid request target"},
    {"scheme starting with a digit", "1http://h/", "invalid request target"},
    {"empty host", "http:///x", "missing host in request target"},
    {"only user info", "http://user@/x", "missing host in request target"},
    {"bad host byte", "http://a<b/", "invalid character in host of request target"},
    {"bad host escape", "http://a%zz/", "malformed percent-escape \"%zz\" in request target"},
    {"bad escape after absolute host", "http://h/%x", "malformed percent-escape \"%x\" in request target"},
    // The authority of an absolute-form target: an IP literal or a registered name, and
    // perhaps a port of digits.
    {"unclosed IP literal", "http://[::1/x", "missing ']' in host of request target"},
    {"no host, and a port that is no number", "p://:g", "missing host in request target"},
    {"port with a letter", "http://h:8o/", "invalid port \":8o\" after host in request target"},
    {"second colon", "http://h:80:81/", "invalid port \":80:81\" after host in request target"},
    {"text after an IP literal", "http://[::1]x/", "invalid port \"x\" after host in request target"},
    {"bad port after an IP literal", "http://[::1]:g", "invalid port \":g\" after host in request target"},
    {"IP literal not an address", "http://[::g]/", "invalid IP literal in host of request target"},
    {"empty IP literal", "http://[]/", "invalid IP literal in host of request target"},
    {"IPv4 address in brackets", "http://[192.0.2.1]/", "invalid IP literal in host of request target"},
    {"zone without its escaped percent", "http://[fe80::1%eth0]/", "invalid IP literal in host of request target"},
    {"empty zone", "http://[fe80::1%25]/", "invalid IP literal in host of request target"},
    {"future IP literal without a dot", "http://[v1]/", "invalid IP literal in host of request target"},
    {"bracket inside a name", "http://a]b/", "invalid character in host of request target"},
    {"port alone", "http://:80/", "missing host in request target"},
};

TEST(ParseRequestURITest, Errors) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.label);
    auto u = parse(c.target);
    // Rendering u is evaluated only when this assertion fails, which is just when u does hold a
    // URL.
    ASSERT_FALSE(u.has_value()) << text(*u);
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

// The whole target becomes Host and is rendered without scheme or slashes. The same text given to
// ParseRequestURI is refused as an "invalid request target", so the caller has to choose the entry
// point that suits the request.
TEST(ParseAuthorityFormTest, HostAndPort) {
  auto u = ParseAuthorityForm("example.com:443");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Host, "example.com:443");
  EXPECT_EQ(u->Path, "");
  EXPECT_EQ(text(*u), "example.com:443");
}

TEST(ParseAuthorityFormTest, Errors) {
  // A table of its own, because the rules differ from those above: "/v1/status-bits" parses as a
  // request URI, but here its first slash is already a byte no host may contain.
  constexpr ErrorCase kCases[] = {
      {"empty", "", "empty request target"},
      {"space", "a b:1", "invalid space in request target"},
      {"path", "/v1/status-bits", "invalid character in host of request target"},
      {"unclosed IP literal", "[::1:443", "missing ']' in host of request target"},
      {"bad port", "example.com:https", "invalid port \":https\" after host in request target"},
  };
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.label);
    auto u = ParseAuthorityForm(c.target);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

TEST(EqualFoldTest, ASCIIOnly) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  // The last bytes, 0xA9 and 0x89, differ only in bit 0x20, just like "a" and "A". Folding by that
  // bit without first checking for a letter would make them equal.
  EXPECT_FALSE(EqualFold("\xC3\xA9", "\xC3\x89"));  // é and É differ outside ASCII
}

}  // namespace
}  // namespace morvane::http
