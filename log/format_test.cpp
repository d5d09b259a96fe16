/*
 * Table-driven checks of Format, which fills the placeholders of a log message. The first table
 * pins the text it produces, the second the flag it returns, which lets RenderPlain put a message
 * between quotes without escaping it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"

namespace morvane::log::detail {
namespace {

TEST(Format, FillsPlaceholdersInOrder) {
  struct Case {
    const char* label;
    std::string_view format;
    std::vector<std::string_view> args;
    std::string want;
  };
  // Arguments are copied without a second scan, so a "%s" inside one consumes nothing. A missing
  // argument is reported by the verb's last letter, so "%+v" also gives "%!v(MISSING)".
  const std::vector<Case> cases = {
      {"no placeholder", "starting morvane for halvik statusbits", {}, "starting morvane for halvik statusbits"},
      {"text", "Listening for TCMS packets on %s", {"239.34.0.68:12068"},
       "Listening for TCMS packets on 239.34.0.68:12068"},
      {"error value", "failed to initialise udp receiver: %v", {"bad address"},
       "failed to initialise udp receiver: bad address"},
      {"record with names", "Received SensorbusStsM packet: %+v", {"{A:1 B:2}"},
       "Received SensorbusStsM packet: {A:1 B:2}"},
      {"three in a row", "Handling %s %s from %s", {"GET", "/v1/status-bits", "127.0.0.1:4000"},
       "Handling GET /v1/status-bits from 127.0.0.1:4000"},
      {"arguments are not reinterpreted", "%s|%s", {"%s", "100%"}, "%s|100%"},
      {"percent sign", "100%% done %s", {"now"}, "100% done now"},
      {"trailing percent", "50%", {}, "50%"},
      {"other verbs copied", "%d %x %s", {"a"}, "%d %x a"},
      {"missing argument", "%s and %v and %+v", {"one"}, "one and %!v(MISSING) and %!v(MISSING)"},
      {"empty argument", "[%s]", {""}, "[]"},
  };
  // Starts non-empty and is shared by all cases, so appending instead of replacing would fail at
  // the first one.
  std::string out = "previous content";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Format(out, c.format, c.args);
    EXPECT_EQ(out, c.want);
  }
}

// Whether the text needs escaping: every byte is looked at but those of a record's
// text form.
TEST(Format, SaysWhetherTheTextNeedsNoEscaping) {
  struct Case {
    std::string_view format;
    std::vector<std::string_view> args;
    // The expected return value; literal text counts too, as the tab in the fourth format shows.
    bool verbatim;
  };
  // In the sixth row the bytes c3 a9 come in through "%s" and are checked before the "%+v"
  // argument is skipped, so the result is false.
  const std::vector<Case> cases = {
      {"Handling %s %s from %s", {"GET", "/", "[::1]:1"}, true},
      {"Handling %s %s from %s", {"GET", "/a\"b", "[::1]:1"}, false},
      {"failed: %v", {"bad\n"}, false},
      {"tab\there %s", {"x"}, false},
      {"Received SensorbusStsM packet: %+v", {"&{A:1 B:2}"}, true},
      {"%s %+v", {"\xc3\xa9", "&{A:1}"}, false},
      {"a %s", {}, true},
  };
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Format(out, c.format, c.args), c.verbatim);
  }
}

}  // namespace
}  // namespace morvane::log::detail
