/*
 * Checks the line rendering by comparing whole strings, byte for byte, with no logger or output
 * descriptor involved. The tests go from the parts to the whole: the quoting of a value, the time
 * text, the plain line, a plain line whose message comes from Format, and the terminal line. Most
 * are tables of cases run in a loop, with SCOPED_TRACE naming the case that failed. The time zone
 * is state of the whole process, so tests that depend on it set TZ through ScopedTimeZone before
 * they render.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace morvane::log::detail {
namespace {

// 2024-03-05T13:07:09Z and 2024-07-01T12:00:00Z: one instant in northern winter, one
// in northern summer.
constexpr std::time_t kMarch = 1709644029;
// The second instant lets one zone show two offsets: Europe/Berlin is at +01:00 in March and at
// +02:00 here.
constexpr std::time_t kJuly = 1719835200;

// Sets TZ for the duration of a test and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old = old;
    hadOld = std::getenv("TZ") != nullptr;
    Set(zone);
  }
  ~ScopedTimeZone() {
    if (hadOld) {
      setenv("TZ", old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // tzset makes the C library read TZ again. localtime_r is not required to do so itself, so
  // without this call a case could be rendered in the zone of the one before.
  void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::string old;
  bool hadOld = false;
};

// The plain line of an entry at `seconds`.
void renderPlainAt(std::string& out, Level level, std::time_t seconds, std::string_view message,
                   std::span<const KeyValue> fields) {
  // Takes the same two steps as a caller that keeps the time text. `verbatim` stays at its default
  // of false, so the message is scanned and escaped where needed.
  std::string timeText;
  AppendTimeText(timeText, seconds);
  RenderPlain(out, level, timeText, message, fields);
}

// The quoting rule: bare when every character is safe, else quoted with escapes (whose
// rules the text module's tests cover).
TEST(Quoting, ValuesAreBareOrQuoted) {
  struct Case {
    const char* label;
    std::string value;
    std::string want;
  };
  // One case holds all the safe punctuation at once, and several after it show a single byte that
  // forces quotes. "Grüße" is quoted though nothing in it is escaped, because the safe table has
  // no byte above 0x7f.
  const std::vector<Case> cases = {
      {"empty value is bare", "", ""},
      {"safe letters", "EOF", "EOF"},
      {"every safe punctuation", "a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"level name", "warning", "warning"},
      {"space", "http: Server closed", "\"http: Server closed\""},
      {"colon alone", "a:b", "\"a:b\""},
      {"equals sign", "a=b", "\"a=b\""},
      {"tilde is not safe", "~", "\"~\""},
      {"comma is not safe", "a,b", "\"a,b\""},
      {"double quote escaped", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"non-ASCII letters kept", "Grüße", "\"Grüße\""},
      {"byte 0xFF", "\xff", "\"\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TimeText, FollowsTheLocalZone) {
  struct Case {
    const char* zone;
    std::time_t seconds;
    const char* want;
  };
  // In a POSIX-style TZ the sign is turned round: "<-03>3" lies three hours west of UTC, and
  // "<+0130>-1:30:45" lies 5445 seconds east. The latter moves 13:07:09 to 14:37:54, seconds
  // included, while the offset shows only the 90 whole minutes. An empty or unknown zone is
  // expected to read as UTC, and Kiritimati carries the date into the next day.
  const Case cases[] = {
      {"UTC", kMarch, "2024-03-05T13:07:09Z"},
      {"", kMarch, "2024-03-05T13:07:09Z"},
      {"Nowhere/Unknown_Zone", kMarch, "2024-03-05T13:07:09Z"},
      {"Europe/Berlin", kMarch, "2024-03-05T14:07:09+01:00"},
      {"Europe/Berlin", kJuly, "2024-07-01T14:00:00+02:00"},
      {"Asia/Kolkata", kMarch, "2024-03-05T18:37:09+05:30"},
      {"Asia/Kathmandu", kMarch, "2024-03-05T18:52:09+05:45"},
      {"America/Sao_Paulo", kMarch, "2024-03-05T10:07:09-03:00"},
      {"<-03>3", kJuly, "2024-07-01T09:00:00-03:00"},
      {"America/St_Johns", kMarch, "2024-03-05T09:37:09-03:30"},
      {"Pacific/Kiritimati", kMarch, "2024-03-06T03:07:09+14:00"},
      // An offset with seconds: the seconds are dropped, not rounded.
      {"<+0130>-1:30:45", kMarch, "2024-03-05T14:37:54+01:30"},
      {"UTC", 946684799, "1999-12-31T23:59:59Z"},
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      // Past the end of a 32-bit time_t (armhf builds with 64-bit time), and the zone's
      // rules still applied there.
      {"UTC", 2147483648, "2038-01-19T03:14:08Z"},
      {"Europe/Berlin", 2214129600, "2040-02-29T13:00:00+01:00"},
      {"Europe/Berlin", 2224756800, "2040-07-01T14:00:00+02:00"},
      {"UTC", 4294967296, "2106-02-07T06:28:16Z"},
  };
  // One object serves the whole loop; Set replaces this first "UTC" before any case is rendered.
  ScopedTimeZone zone("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TZ=") + c.zone);
    zone.Set(c.zone);
    std::string out;
    AppendTimeText(out, c.seconds);
    EXPECT_EQ(out, c.want);
  }
}

TEST(PlainForm, RendersKeysInOrderWithQuotedValues) {
  struct Case {
    const char* label;
    Level level;
    std::string message;
    std::vector<KeyValue> fields;
    std::string want;
  };
  // Order is by unsigned bytes of the written key: 'Z' comes before 'a', "a" before "ab", and 0xc3
  // after 'z'. With "msg", "fields.a" and "g", sorting by the given key would put "msg" last; as
  // "fields.msg" it belongs between the other two. Ten fields exceed the eight that SortedFields
  // holds inline, so that case covers the heap and std::stable_sort, while the smaller ones cover
  // the insertion sort.
  const std::vector<Case> cases = {
      {"start line", Level::Info, "starting morvane for halvik statusbits", {},
       "time=\"2024-03-05T13:07:09Z\" level=info msg=\"starting morvane for halvik statusbits\"\n"},
      {"error field", Level::Info, "http server stopped", {{"error", "http: Server closed"}},
       "time=\"2024-03-05T13:07:09Z\" level=info msg=\"http server stopped\" error=\"http: Server closed\"\n"},
      {"bare field value", Level::Debug, "failed to read", {{"error", "EOF"}},
       "time=\"2024-03-05T13:07:09Z\" level=debug msg=\"failed to read\" error=EOF\n"},
      {"empty field value", Level::Error, "x", {{"error", ""}},
       "time=\"2024-03-05T13:07:09Z\" level=error msg=x error=\n"},
      {"empty message leaves msg out", Level::Warning, "", {{"error", "EOF"}},
       "time=\"2024-03-05T13:07:09Z\" level=warning error=EOF\n"},
      {"empty message without fields", Level::Trace, "", {},
       "time=\"2024-03-05T13:07:09Z\" level=trace\n"},
      {"message ending in line feed keeps it", Level::Info, "done\n", {},
       "time=\"2024-03-05T13:07:09Z\" level=info msg=\"done\\n\"\n"},
      {"fields sorted by key bytes", Level::Fatal, "m", {{"b", "2"}, {"Z", "0"}, {"a", "1"}, {"ab", "3"}},
       "time=\"2024-03-05T13:07:09Z\" level=fatal msg=m Z=0 a=1 ab=3 b=2\n"},
      {"non-ASCII key sorts after ASCII", Level::Error, "m", {{"\xc3\xa9", "2"}, {"z", "1"}},
       "time=\"2024-03-05T13:07:09Z\" level=error msg=m z=1 \xc3\xa9=2\n"},
      {"fixed keys get the fields. prefix", Level::Info, "m",
       {{"time", "t"}, {"msg", "m2"}, {"level", "l"}, {"error", "e"}},
       "time=\"2024-03-05T13:07:09Z\" level=info msg=m error=e fields.level=l fields.msg=m2 "
       "fields.time=t\n"},
      {"prefixed key sorts by its written form", Level::Info, "m", {{"msg", "1"}, {"fields.a", "2"}, {"g", "3"}},
       "time=\"2024-03-05T13:07:09Z\" level=info msg=m fields.a=2 fields.msg=1 g=3\n"},
      {"same key twice: the last one wins", Level::Info, "m", {{"error", "first"}, {"error", "second"}},
       "time=\"2024-03-05T13:07:09Z\" level=info msg=m error=second\n"},
      {"ten fields given in reverse order", Level::Info, "m",
       {{"j", "9"}, {"i", "8"}, {"h", "7"}, {"g", "6"}, {"f", "5"}, {"e", "4"}, {"d", "3"}, {"c", "2"},
        {"b", "1"}, {"a", "0"}},
       "time=\"2024-03-05T13:07:09Z\" level=info msg=m a=0 b=1 c=2 d=3 e=4 f=5 g=6 h=7 i=8 j=9\n"},
      {"message with control characters", Level::Info, "a\tb\x1b", {},
       "time=\"2024-03-05T13:07:09Z\" level=info msg=\"a\\tb\\x1b\"\n"},
  };
  ScopedTimeZone zone("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Text already in the buffer must survive, which shows that the renderer appends and does not
    // replace.
    std::string out = "kept|";
    renderPlainAt(out, c.level, kMarch, c.message, c.fields);
    EXPECT_EQ(out, "kept|" + c.want);
  }
}

// A formatted call's message, made by Format and rendered: quoted as any message is,
// a record's text form ("%+v") taken as it is.
TEST(PlainForm, FormattedCallsRenderTheFilledInMessage) {
  struct Case {
    const char* label;
    std::string_view format;
    std::vector<std::string_view> args;
    std::string want;
  };
  // The cases cover both answers of Format. A quote, a control byte or an invalid byte in a "%s"
  // argument must end up escaped, while the "%+v" text is copied and gets quotes only if it is not
  // bare: "A1.5" goes without them, "&{A:1 B:-0.5}" needs them for its colons and space. The split
  // character is valid only once both arguments are joined, so checking them one at a time would
  // wrongly escape it.
  const std::vector<Case> cases = {
      {"request line", "Handling %s %s from %s", {"GET", "/v1/status-bits?x=1", "[::1]:40000"},
       "msg=\"Handling GET /v1/status-bits?x=1 from [::1]:40000\""},
      {"bare when every byte is safe", "%s/%s", {"a", "b"}, "msg=a/b"},
      {"record text form", "Received SensorbusStsM packet: %+v", {"&{A:1 B:-0.5}"},
       "msg=\"Received SensorbusStsM packet: &{A:1 B:-0.5}\""},
      {"record text form alone, bare", "%+v", {"A1.5"}, "msg=A1.5"},
      {"empty message leaves msg out", "%s", {""}, ""},
      {"quote and backslash in an argument", "Handling %s %s from %s", {"GET", "/a\"b\\", "1.2.3.4:5"},
       "msg=\"Handling GET /a\\\"b\\\\ from 1.2.3.4:5\""},
      {"control byte in an argument", "x %s", {"a\x01"}, "msg=\"x a\\x01\""},
      // Two halves of one character: the whole message is one valid sequence.
      {"a character split over two arguments", "%s%s", {"\xc3", "\xa9"}, "msg=\"\xc3\xa9\""},
      {"a byte outside UTF-8", "v %s", {"\xff"}, "msg=\"v \\xff\""},
      {"placeholder without argument", "a %s", {}, "msg=\"a %!s(MISSING)\""},
  };
  ScopedTimeZone zone("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "kept|";
    std::string message;
    // The flag goes straight into RenderPlain, so the two are tested together: a wrong true would
    // leave a byte unescaped and fail the comparison.
    const bool verbatim = Format(message, c.format, c.args);
    RenderPlain(out, Level::Info, "2024-03-05T13:07:09Z", message, {}, verbatim);
    // `want` holds only what follows the level. When it is empty the line has no msg at all, so
    // the space before it must be missing too.
    EXPECT_EQ(out, "kept|time=\"2024-03-05T13:07:09Z\" level=info" + (c.want.empty() ? "" : " " + c.want) + "\n");
  }
}

TEST(PlainForm, WritesTheLocalOffset) {
  ScopedTimeZone zone("Europe/Berlin");
  const KeyValue fields[] = {{"error", "listen tcp :9090: bind: address already in use"}};
  std::string out;
  // One second after kMarch is 13:07:10 in UTC, so the line must show 14:07:10 with Berlin's
  // winter offset.
  renderPlainAt(out, Level::Error, kMarch + 1, "http server stopped unexpectedly", fields);
  EXPECT_EQ(out,
            "time=\"2024-03-05T14:07:10+01:00\" level=error msg=\"http server stopped unexpectedly\" "
            "error=\"listen tcp :9090: bind: address already in use\"\n");
}

TEST(TerminalForm, RendersColouredPaddedLines) {
  struct Case {
    const char* label;
    Level level;
    std::int64_t seconds;
    std::string message;
    std::vector<KeyValue> fields;
    std::string want;
  };
  // The padding of an empty message. The wanted strings add one more space after it, the one
  // RenderTerminal writes whatever the message's length.
  const std::string pad44(44, ' ');
  // Spaces follow from 44 less the code points, plus that one: the start line has 38, so 6 + 1 = 7
  // spaces. A field adds its own leading space, hence the two before each first key. "done\n\n"
  // loses one line feed and counts as 5, leaving 39. "Grüße" has 5 code points in 7 bytes, so
  // counting bytes would give 37 spaces where 39 are wanted.
  const std::vector<Case> cases = {
      {"start line", Level::Info, 0, "starting morvane for halvik statusbits", {},
       "\x1b[36mINFO\x1b[0m[0000] starting morvane for halvik statusbits       \n"},
      {"error with field", Level::Error, 125, "http server stopped unexpectedly",
       {{"error", "listen tcp :9090: bind: address already in use"}},
       "\x1b[31mERRO\x1b[0m[0125] http server stopped unexpectedly              "
       "\x1b[31merror\x1b[0m=\"listen tcp :9090: bind: address already in use\"\n"},
      {"bare field value", Level::Debug, 7, "failed to read", {{"error", "EOF"}},
       "\x1b[37mDEBU\x1b[0m[0007] failed to read" + std::string(30, ' ') + "  \x1b[37merror\x1b[0m=EOF\n"},
      {"empty field value", Level::Warning, 42, "w", {{"error", ""}},
       "\x1b[33mWARN\x1b[0m[0042] w" + std::string(43, ' ') + "  \x1b[33merror\x1b[0m=\n"},
      {"empty message", Level::Info, 1, "", {}, "\x1b[36mINFO\x1b[0m[0001] " + pad44 + " \n"},
      {"one trailing line feed removed", Level::Info, 0, "done\n\n", {},
       "\x1b[36mINFO\x1b[0m[0000] done\n" + std::string(39, ' ') + " \n"},
      {"message of a line feed only", Level::Info, 0, "\n", {}, "\x1b[36mINFO\x1b[0m[0000] " + pad44 + " \n"},
      {"message written unquoted", Level::Info, 0, "a \"b\"\tc", {},
       "\x1b[36mINFO\x1b[0m[0000] a \"b\"\tc" + std::string(37, ' ') + " \n"},
      {"44 ASCII characters not padded", Level::Info, 0, std::string(44, 'x'), {},
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(44, 'x') + " \n"},
      {"longer message not cut", Level::Info, 0, std::string(50, 'y'), {{"k", "v"}},
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(50, 'y') + "  \x1b[36mk\x1b[0m=v\n"},
      {"44 code points in 88 bytes not padded", Level::Info, 0, [] {
         // Each of these characters takes two bytes in UTF-8. The count is already 44, so the
         // padding loop adds nothing.
         std::string s;
         for (int i = 0; i < 44; ++i) s += "\u00e9";
         return s;
       }(), {}, [] {
         // Built by a loop like the message above, so that both sides hold the same 88 bytes, and
         // then closed by the single space.
         std::string s = "\x1b[36mINFO\x1b[0m[0000] ";
         for (int i = 0; i < 44; ++i) s += "\u00e9";
         return s + " \n";
       }()},
      {"padding counts code points", Level::Info, 0, "Grüße", {},
       "\x1b[36mINFO\x1b[0m[0000] Grüße" + std::string(39, ' ') + " \n"},
      {"9999 seconds", Level::Info, 9999, "m", {}, "\x1b[36mINFO\x1b[0m[9999] m" + std::string(43, ' ') + " \n"},
      {"five digits never cut", Level::Info, 12345, "m", {},
       "\x1b[36mINFO\x1b[0m[12345] m" + std::string(43, ' ') + " \n"},
      {"fatal", Level::Fatal, 0, "f", {}, "\x1b[31mFATA\x1b[0m[0000] f" + std::string(43, ' ') + " \n"},
      {"trace", Level::Trace, 0, "t", {}, "\x1b[37mTRAC\x1b[0m[0000] t" + std::string(43, ' ') + " \n"},
      {"fields sorted, fixed keys prefixed, values quoted", Level::Info, 3, "m",
       {{"msg", "a b"}, {"b", "\xff"}, {"a", "1"}},
       "\x1b[36mINFO\x1b[0m[0003] m" + std::string(43, ' ') + "  \x1b[36ma\x1b[0m=1 \x1b[36mb\x1b[0m=\"\\xff\" " +
           "\x1b[36mfields.msg\x1b[0m=\"a b\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "kept|";
    // The elapsed seconds are passed in as a number, so this form depends on neither the clock nor
    // TZ and the test sets no zone.
    RenderTerminal(out, c.level, c.seconds, c.message, c.fields);
    EXPECT_EQ(out, "kept|" + c.want);
  }
}

}  // namespace
}  // namespace morvane::log::detail
