/*
 * Checks how settings get from environment variables into Config, mostly through NewConfig and in
 * places through ReadSettings, LookupEnv and ParseDuration directly. Tests reach the environment
 * in two ways: the EnvironmentTest fixture clears the listed variables and uses setenv, while
 * ScopedEnvironment swaps the whole block for one that setenv could not produce, such as one with
 * repeated names. Most tests walk a table of cases and compare error texts whole, so rewording any
 * layer of a message shows up here.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/env.hpp"

namespace morvane::config {
namespace {

constexpr const char* kAddressVar = "MORVANE_STATUS_BITS_UDP_ADDRESS";
constexpr const char* kPortVar = "MORVANE_HTTP_PORT";
constexpr const char* kMetricsPortVar = "MORVANE_METRICS_PORT";

// Clears the variables the tests touch and puts the original values back afterwards.
class EnvironmentTest : public ::testing::Test {
 protected:
  // Each value is copied into a string before unsetenv, because the pointer from getenv need not
  // stay valid once the environment changes. Entries are pushed in kTouched order, which TearDown
  // relies on to pair them up by index.
  void SetUp() override {
    for (const char* name : kTouched) {
      const char* value = std::getenv(name);
      saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  // A variable that was unset before the test is removed again rather than set to an empty text.
  // The two differ for the reader: an empty value counts as present and suppresses the default.
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kTouched); ++i) {
      if (saved[i]) {
        setenv(kTouched[i], saved[i]->c_str(), 1);
      } else {
        unsetenv(kTouched[i]);
      }
    }
  }

  // With no value this does nothing and does not unset the variable. Loops that reuse a variable
  // must therefore call unsetenv first, or the previous row's value would carry over.
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
  }

 private:
  // A variable that a fixture test sets, or whose default it expects, has to be in this list.
  // Otherwise a value from the calling shell could change the result, or a value set here would
  // stay for later tests.
  static constexpr const char* kTouched[] = {
      "MORVANE_STATUS_BITS_UDP_ADDRESS", "MORVANE_HTTP_PORT", "MORVANE_METRICS_PORT",
      "MORVANE_STATUS_BITS_UDP_INTERFACE", "MORVANE_STATUS_BITS_UDP_SOURCE", "morvane_status_bits_udp_address",
      "morvane_http_port", "Morvane_Http_Port", "MORVANE_TEST_OPTIONAL", "MORVANE_STATUS_BITS_STALE_AFTER"};
  // Runs parallel to kTouched, with nothing standing for unset. GoogleTest makes a new fixture
  // object for each test, so it starts empty.
  std::vector<std::optional<std::string>> saved;
};

// The whole text of a port conversion failure, from the value as set, its quoted
// form and the reason.
std::string PortError(const std::string& raw, const std::string& quoted, const std::string& reason) {
  // The value appears twice in the message: as it stands between the single quotes, written by the
  // reader, and escaped between double quotes, written by the parser. That is why raw and quoted
  // are separate parameters.
  return "environment variable parse error: reading environment: assigning MORVANE_HTTP_PORT to "
         "HTTPPort: converting '" +
         raw + "' to type int. details: parse int: parsing " + quoted + ": " + reason;
}

TEST_F(EnvironmentTest, ConversionErrorTextIsBuiltFromItsPieces) {
  // The leading 0 selects base 8, so the first 9 is already an invalid digit. The text is the
  // default port with a zero in front, yet it is a syntax error and not 9090.
  setenv(kPortVar, "09090", 1);
  auto config = NewConfig();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(),
            "environment variable parse error: reading environment: assigning MORVANE_HTTP_PORT to "
            "HTTPPort: converting '09090' to type int. details: parse int: parsing \"09090\": "
            "invalid syntax");
  // The reader's error stays attached as the cause, and the parser's under it.
  ASSERT_NE(config.error().Cause(), nullptr);
  EXPECT_EQ(config.error().Cause()->Text(),
            "reading environment: assigning MORVANE_HTTP_PORT to HTTPPort: converting '09090' to "
            "type int. details: parse int: parsing \"09090\": invalid syntax");
  ASSERT_NE(config.error().Cause()->Cause(), nullptr);
  EXPECT_EQ(config.error().Cause()->Cause()->Text(), "parse int: parsing \"09090\": invalid syntax");
}

// One accepted combination of the two variables. The port is wanted as a 64-bit integer because
// the reader applies no port range.
struct SettingsCase {
  const char* label;
  std::optional<std::string> address;  // nothing: variable unset
  std::optional<std::string> port;
  std::string wantAddress;
  std::int64_t wantPort;
};

TEST_F(EnvironmentTest, AcceptedSettings) {
  // Spelled out instead of taken from kDefaultStatusBitsUDPAddress, so a change to that constant
  // makes these rows fail.
  const std::string defaultAddress = "239.34.0.68:12068";
  // The prefixed forms all reach the same number: 0x2382 is 8192 + 768 + 128 + 2 = 9090, and octal
  // 21602 is 8192 + 512 + 384 + 2 = 9090. In "0_7" the 0 is itself a digit, so the underscore may
  // follow it. The smallest value has magnitude 2^63, one more than a positive number may have;
  // the parser raises its limit by one after a minus sign.
  const SettingsCase cases[] = {
      {"neither set: defaults", std::nullopt, std::nullopt, defaultAddress, 9090},
      {"empty address is used, not the default", "", std::nullopt, "", 9090},
      {"address kept unchanged", " 'x' :1 ", std::nullopt, " 'x' :1 ", 9090},
      {"address with a port set too", "239.1.2.3:5000", "8080", "239.1.2.3:5000", 8080},
      {"hex prefix", std::nullopt, "0x2382", defaultAddress, 9090},
      {"hex prefix upper case", std::nullopt, "0X2382", defaultAddress, 9090},
      {"hex letters either case", std::nullopt, "0xaBcD", defaultAddress, 0xabcd},
      {"octal prefix", std::nullopt, "0o21602", defaultAddress, 9090},
      {"octal prefix upper case", std::nullopt, "0O21602", defaultAddress, 9090},
      {"binary prefix", std::nullopt, "0b10001110000010", defaultAddress, 9090},
      {"binary prefix upper case", std::nullopt, "0B10001110000010", defaultAddress, 9090},
      {"leading zero is octal", std::nullopt, "021602", defaultAddress, 9090},
      {"010 is eight", std::nullopt, "010", defaultAddress, 8},
      {"plus sign", std::nullopt, "+9090", defaultAddress, 9090},
      {"underscore between digits", std::nullopt, "9_090", defaultAddress, 9090},
      {"several single underscores", std::nullopt, "1_0_0", defaultAddress, 100},
      {"underscore after prefix", std::nullopt, "0x_23_82", defaultAddress, 9090},
      {"underscore after octal zero", std::nullopt, "0_7", defaultAddress, 7},
      {"negative hex", std::nullopt, "-0x2382", defaultAddress, -9090},
      {"minus one accepted", std::nullopt, "-1", defaultAddress, -1},
      {"zero accepted", std::nullopt, "0", defaultAddress, 0},
      {"minus zero", std::nullopt, "-0", defaultAddress, 0},
      {"double zero", std::nullopt, "00", defaultAddress, 0},
      {"above port range accepted", std::nullopt, "65536", defaultAddress, 65536},
      {"largest value", std::nullopt, "9223372036854775807", defaultAddress, INT64_MAX},
      {"largest value in hex", std::nullopt, "0x7FFFFFFFFFFFFFFF", defaultAddress, INT64_MAX},
      {"smallest value", std::nullopt, "-9223372036854775808", defaultAddress, INT64_MIN},
      {"smallest value in binary", std::nullopt,
       "-0b1000000000000000000000000000000000000000000000000000000000000000", defaultAddress,
       INT64_MIN},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Both variables are cleared for every row, since Set leaves a variable alone when the row has
    // no value for it.
    unsetenv(kAddressVar);
    unsetenv(kPortVar);
    Set(kAddressVar, c.address);
    Set(kPortVar, c.port);
    auto config = NewConfig();
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->StatusBitsUDPAddress, c.wantAddress);
    EXPECT_EQ(config->HTTPPort, c.wantPort);
  }
}

// One rejected port. The fields port and quoted differ only where quoting escapes something, and
// both go into the text that PortError builds.
struct PortFailureCase {
  const char* label;
  std::string port;    // the value as set
  std::string quoted;  // how the parser's message quotes it
  const char* reason;
};

TEST_F(EnvironmentTest, RejectedPorts) {
  // A bare "0x" is too short to count as a prefix, so it is read as octal and fails on the x.
  // "0x_" does pass as a prefix with its permitted underscore, but fails because the text must end
  // in a digit. 9223372036854775808 fits the unsigned sum and is caught by the final limit, while
  // 0x1_0000_0000_0000_0000 is 2^64 and is caught during the scan. An empty value is still a set
  // variable, so the default 9090 is not used.
  const PortFailureCase cases[] = {
      {"empty value: no default", "", R"("")", "invalid syntax"},
      {"nine is no octal digit", "09090", R"("09090")", "invalid syntax"},
      {"leading blank", " 9090", R"(" 9090")", "invalid syntax"},
      {"trailing blank", "9090 ", R"("9090 ")", "invalid syntax"},
      {"decimal point", "9090.0", R"("9090.0")", "invalid syntax"},
      {"unit", "9090ms", R"("9090ms")", "invalid syntax"},
      {"exponent", "1e3", R"("1e3")", "invalid syntax"},
      {"sign alone", "+", R"("+")", "invalid syntax"},
      {"second sign", "+-1", R"("+-1")", "invalid syntax"},
      {"double minus", "--1", R"("--1")", "invalid syntax"},
      {"underscore first", "_9090", R"("_9090")", "invalid syntax"},
      {"underscore after sign", "-_1", R"("-_1")", "invalid syntax"},
      {"underscore last", "9090_", R"("9090_")", "invalid syntax"},
      {"underscore doubled", "9__090", R"("9__090")", "invalid syntax"},
      {"underscore doubled after prefix", "0x__1", R"("0x__1")", "invalid syntax"},
      {"underscore only after prefix", "0x_", R"("0x_")", "invalid syntax"},
      {"hex prefix alone", "0x", R"("0x")", "invalid syntax"},
      {"binary prefix alone", "0b", R"("0b")", "invalid syntax"},
      {"octal prefix alone", "-0o", R"("-0o")", "invalid syntax"},
      {"not a hex digit", "0xg", R"("0xg")", "invalid syntax"},
      {"not a binary digit", "0b12", R"("0b12")", "invalid syntax"},
      {"not an octal digit", "0o8", R"("0o8")", "invalid syntax"},
      {"letter in decimal", "9a", R"("9a")", "invalid syntax"},
      {"non-ASCII digit", "\xd9\xa9", R"("٩")", "invalid syntax"},
      {"syntax fault wins over size", "99999999999999999999x", R"("99999999999999999999x")",
       "invalid syntax"},
      {"one above the largest", "9223372036854775808", R"("9223372036854775808")",
       "value out of range"},
      {"one below the smallest", "-9223372036854775809", R"("-9223372036854775809")",
       "value out of range"},
      {"hex above the largest", "0x8000000000000000", R"("0x8000000000000000")",
       "value out of range"},
      {"beyond 64 bits", "0x1_0000_0000_0000_0000", R"("0x1_0000_0000_0000_0000")",
       "value out of range"},
      {"far beyond 64 bits, negative", "-99999999999999999999999999",
       R"("-99999999999999999999999999")", "value out of range"},
      // The value in the message is quoted with escapes; a few of the quoting rule's
      // cases here, the whole rule in the text module's tests.
      {"control characters by name", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", "invalid syntax"},
      {"quote and backslash", "9\"9\\", R"("9\"9\\")", "invalid syntax"},
      {"printable non-ASCII kept", "9€é😀e\xcc\x81", "\"9€é😀e\xcc\x81\"", "invalid syntax"},
      {"invalid UTF-8 bytes", "9\xff\xfe", R"("9\xff\xfe")", "invalid syntax"},
      {"non-printable below U+10000", "\xc2\xa0\xc2\x85\xe2\x80\xa8\xef\xbb\xbf",
       R"("\u00a0\u0085\u2028\ufeff")", "invalid syntax"},
  };
  for (const PortFailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Every row sets the variable, and the last argument 1 makes setenv overwrite, so no unsetenv
    // is needed between rows.
    setenv(kPortVar, c.port.c_str(), 1);
    auto config = NewConfig();
    // If a port is accepted by mistake, the failure output shows the number it was read as.
    ASSERT_FALSE(config.has_value()) << config->HTTPPort;
    EXPECT_EQ(config.error().Text(), PortError(c.port, c.quoted, c.reason));
  }
}

// The metrics port: no default, the same integer rule and error form
// as the HTTP port, read after it.
TEST_F(EnvironmentTest, MetricsPort) {
  // A null error marks a row that must succeed; then an empty want means that the field stays
  // without a value. In failing rows want is not looked at.
  struct Case {
    const char* label;
    std::optional<std::string> port;  // nothing: variable unset
    std::optional<std::int64_t> want;
    const char* error;  // the whole error text when the reading fails
  };
  // 0x24_F8 is 8192 + 1024 + 240 + 8 = 9464, the same port as the decimal row.
  const Case cases[] = {
      {"unset: no metrics port", std::nullopt, std::nullopt, nullptr},
      {"decimal", "9464", 9464, nullptr},
      {"the integer rule's forms", "0x24_F8", 9464, nullptr},
      {"zero is a port", "0", 0, nullptr},
      {"out of the port range is still stored", "-1", -1, nullptr},
      {"empty value: no default to fall back on", "", std::nullopt,
       "environment variable parse error: reading environment: assigning MORVANE_METRICS_PORT to MetricsPort: "
       "converting '' to type int. details: parse int: parsing \"\": invalid syntax"},
      {"not an integer", "9464 ", std::nullopt,
       "environment variable parse error: reading environment: assigning MORVANE_METRICS_PORT to MetricsPort: "
       "converting '9464 ' to type int. details: parse int: parsing \"9464 \": invalid syntax"},
      {"beyond 64 bits", "99999999999999999999", std::nullopt,
       "environment variable parse error: reading environment: assigning MORVANE_METRICS_PORT to MetricsPort: "
       "converting '99999999999999999999' to type int. details: parse int: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unsetenv(kMetricsPortVar);
    Set(kMetricsPortVar, c.port);
    auto config = NewConfig();
    if (c.error != nullptr) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    // Compares the optionals themselves, so a port of 0 is told apart from no port at all.
    EXPECT_EQ(config->MetricsPort, c.want);
    // The metrics variable must not affect the HTTP port, which keeps its default in every
    // accepted row.
    EXPECT_EQ(config->HTTPPort, 9090);
  }

  // The HTTP port comes first: its fault is the one reported.
  setenv(kPortVar, "x", 1);
  setenv(kMetricsPortVar, "y", 1);
  auto config = NewConfig();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), PortError("x", "\"x\"", "invalid syntax"));
}

// Calls the parser directly and needs no fixture, as the environment is not involved. The bounds
// of a setting belong to ReadSettings, so zero and negative durations are accepted here.
TEST(Environment, DurationRule) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;  // nothing: fails
    const char* reason;
  };
  // For "1.5h" the whole part gives 3.6e12 ns and the fraction 5/10 of that, together 5.4e12 ns or
  // 90 minutes. The hour rows sit on either side of the signed 64-bit limit: 9223372036854775807
  // divided by 3.6e12 is about 2562047.8, so 2562047h fits and 2562048h does not. Only "0" may go
  // without a unit; "5" and the tail of "1s5" fail for lack of one. Everything up to the next
  // digit or point is taken as the unit, so "5 s" has the unknown unit " s".
  const Case cases[] = {
      {"5s", 5s, nullptr},
      {"500ms", 500ms, nullptr},
      {"1m30s", 90s, nullptr},
      {"1.5h", 90min, nullptr},
      {".5s", 500ms, nullptr},
      {"2.s", 2s, nullptr},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns, nullptr},
      {"3\u00b5s", 3us, nullptr},
      {"+7ns", 7ns, nullptr},
      {"-2s", -2s, nullptr},
      {"0", 0ns, nullptr},
      {"0.000000001s", 1ns, nullptr},
      {"2562047h", 2562047h, nullptr},
      {"", std::nullopt, "invalid syntax"},
      {"5", std::nullopt, "invalid syntax"},
      {"s", std::nullopt, "invalid syntax"},
      {".s", std::nullopt, "invalid syntax"},
      {"5 s", std::nullopt, "invalid syntax"},
      {" 5s", std::nullopt, "invalid syntax"},
      {"5S", std::nullopt, "invalid syntax"},
      {"5sec", std::nullopt, "invalid syntax"},
      {"5d", std::nullopt, "invalid syntax"},
      {"1s5", std::nullopt, "invalid syntax"},
      {"--1s", std::nullopt, "invalid syntax"},
      {"2562048h", std::nullopt, "value out of range"},
      {"99999999999999999999ns", std::nullopt, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->count();
      EXPECT_EQ(got.error().Text(), "parse duration: parsing \"" + std::string(c.text) + "\": " + c.reason);
    }
  }
}

// Covers what ReadSettings adds to the duration parser: the default, the bounds, and the
// conversion error around both kinds of failure.
TEST_F(EnvironmentTest, StaleAfter) {
  using namespace std::chrono_literals;
  // Also listed in kTouched, so the fixture restores whatever value it had.
  constexpr const char* kVar = "MORVANE_STATUS_BITS_STALE_AFTER";
  const std::string prefix =
      "environment variable parse error: reading environment: assigning MORVANE_STATUS_BITS_STALE_AFTER to "
      "StatusBitsStaleAfter: converting '";
  struct Case {
    std::optional<std::string> text;
    std::optional<std::chrono::nanoseconds> want;
    std::string error;
  };
  // Takes the place of the parser's own reason when the text is a valid duration but outside the
  // setting's bounds. The rest of the message keeps the same form.
  const std::string bounds = "out of range, must be more than 0 and at most 24h";
  // The upper bound is inclusive and the lower one is not: 24h and 1ns pass, while 0s fails. The
  // last row is 86400000000001 ns, a single nanosecond over 24 hours, and shows that the
  // comparison is made on exact nanoseconds.
  const Case cases[] = {
      {std::nullopt, 5s, ""},
      {"500ms", 500ms, ""},
      {"24h", 24h, ""},
      {"1ns", 1ns, ""},
      {"", std::nullopt, prefix + "' to type duration. details: parse duration: parsing \"\": invalid syntax"},
      {"5", std::nullopt, prefix + "5' to type duration. details: parse duration: parsing \"5\": invalid syntax"},
      {"0s", std::nullopt, prefix + "0s' to type duration. details: parse duration: parsing \"0s\": " + bounds},
      {"0", std::nullopt, prefix + "0' to type duration. details: parse duration: parsing \"0\": " + bounds},
      {"-1s", std::nullopt, prefix + "-1s' to type duration. details: parse duration: parsing \"-1s\": " + bounds},
      {"24h0m0.000000001s", std::nullopt,
       prefix + "24h0m0.000000001s' to type duration. details: parse duration: parsing \"24h0m0.000000001s\": " +
           bounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    unsetenv(kVar);
    Set(kVar, c.text);
    auto config = NewConfig();
    // An empty want marks a failing row; error then holds the whole expected text.
    if (!c.want) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->StatusBitsStaleAfter, *c.want);
  }
}

// The interface and the senders: texts without default, taken as they stand (the
// receiver checks them); unset and empty both mean "none chosen".
TEST_F(EnvironmentTest, InterfaceAndSources) {
  // SetUp has removed both variables and their rows have no fallback, so the reader skips them and
  // the strings keep their initial empty value.
  auto unset = NewConfig();
  ASSERT_TRUE(unset.has_value()) << unset.error().Text();
  EXPECT_EQ(unset->StatusBitsUDPInterface, "");
  EXPECT_EQ(unset->StatusBitsUDPSource, "");

  // The leading blank and the word that is no address must both come through. The reader copies
  // string settings without trimming or checking them.
  setenv("MORVANE_STATUS_BITS_UDP_INTERFACE", " eth1", 1);
  setenv("MORVANE_STATUS_BITS_UDP_SOURCE", "10.0.0.1,nonsense", 1);
  auto set = NewConfig();
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->StatusBitsUDPInterface, " eth1");
  EXPECT_EQ(set->StatusBitsUDPSource, "10.0.0.1,nonsense");
}

// LookupEnv compares names byte by byte, so these spellings are different variables and both
// settings fall back to their defaults. All three are in kTouched, which keeps them from outliving
// the test.
TEST_F(EnvironmentTest, NamesInOtherCasesAreNotSeen) {
  setenv("morvane_status_bits_udp_address", "10.0.0.1:1", 1);
  setenv("morvane_http_port", "1", 1);
  setenv("Morvane_Http_Port", "2", 1);
  auto config = NewConfig();
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->StatusBitsUDPAddress, "239.34.0.68:12068");
  EXPECT_EQ(config->HTTPPort, 9090);
}

// Swaps in a hand-made environment block for the duration of a test.
class ScopedEnvironment {
 public:
  // Keeps only pointers. The block must end in a null pointer, because LookupEnv walks until it
  // finds one, and both the block and its entries must outlive this object. The tests that use it
  // do not call setenv while the block is in place.
  explicit ScopedEnvironment(char** block) : saved(environ) { environ = block; }
  // Runs on every way out of the test, including the early return of a failed ASSERT.
  ~ScopedEnvironment() { environ = saved; }
  // A copy would put the saved pointer back a second time, possibly after another block had been
  // installed. Without copies there is one restore for each swap.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  char** saved;
};

// A hand-made block is needed here because setenv replaces an existing entry and so cannot create
// a repeated name.
TEST(Environment, FirstOfRepeatedNamesWinsAndOnlyExactNamesMatch) {
  // The entries are writable arrays because environ holds char pointers, to which string literals
  // do not convert. They are declared before the ScopedEnvironment, so on leaving the test environ
  // is restored before they go away.
  char e0[] = "NO_EQUALS_SIGN";
  // This name and the next are one letter longer and a few letters shorter than the wanted one.
  // Either would be picked up if the lookup matched prefixes instead of the full text before the
  // equals sign.
  char e1[] = "MORVANE_HTTP_PORTX=1";
  char e2[] = "MORVANE_HTTP=2";
  char e3[] = "MORVANE_HTTP_PORT=1234";
  char e4[] = "MORVANE_HTTP_PORT=5678";
  // The first entry is empty but present, so it wins over both the later address and the default.
  char e5[] = "MORVANE_STATUS_BITS_UDP_ADDRESS=";
  char e6[] = "MORVANE_STATUS_BITS_UDP_ADDRESS=239.1.1.1:1";
  char* block[] = {e0, e1, e2, e3, e4, e5, e6, nullptr};
  ScopedEnvironment scoped(block);
  auto config = NewConfig();
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->StatusBitsUDPAddress, "");
  EXPECT_EQ(config->HTTPPort, 1234);
  // This is the start of a name that is in the block, which must not be enough for a match.
  EXPECT_EQ(LookupEnv("MORVANE_HTTP_POR"), std::nullopt);
  // An entry without an equals sign is skipped, even when its whole text is the name asked for.
  EXPECT_EQ(LookupEnv("NO_EQUALS_SIGN"), std::nullopt);
}

// The entry is split at its first equals sign only; later ones belong to the value.
TEST(Environment, ValueMayContainEqualsSigns) {
  char e0[] = "MORVANE_STATUS_BITS_UDP_ADDRESS=a=b=";
  char* block[] = {e0, nullptr};
  ScopedEnvironment scoped(block);
  // The result is a view into e0 rather than a copy, so it is good only as long as that array is.
  EXPECT_EQ(LookupEnv("MORVANE_STATUS_BITS_UDP_ADDRESS"), "a=b=");
}

// The block exists but its first pointer is already the terminator. This differs from environ
// itself being null, which LookupEnv tests for separately.
TEST(Environment, EmptyBlockGivesDefaults) {
  char* block[] = {nullptr};
  ScopedEnvironment scoped(block);
  auto config = NewConfig();
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->StatusBitsUDPAddress, "239.34.0.68:12068");
  EXPECT_EQ(config->HTTPPort, 9090);
}

// Uses a table of its own, since in the service's table HTTPPort has a default. With no variable
// and no fallback the field keeps the 0 from Config's initialiser; 9090 comes from the other
// table, not from the struct.
TEST_F(EnvironmentTest, SettingWithoutDefaultLeavesItsFieldWhenUnset) {
  const Setting table[] = {
      {.field = "HTTPPort", .variable = "MORVANE_TEST_OPTIONAL", .fallback = std::nullopt, .target = &Config::HTTPPort},
  };
  Config unset;
  ASSERT_TRUE(ReadSettings(table, unset).has_value());
  EXPECT_EQ(unset.HTTPPort, 0);

  setenv("MORVANE_TEST_OPTIONAL", "7", 1);
  // A fresh Config, so the 7 can only come from this second reading.
  Config set;
  ASSERT_TRUE(ReadSettings(table, set).has_value());
  EXPECT_EQ(set.HTTPPort, 7);
}

TEST(Environment, StopsAtFirstFailingSetting) {
  // A failing setting ends the reading: later rows are not looked at.
  char e0[] = "MORVANE_HTTP_PORT=x";
  char* block[] = {e0, nullptr};
  ScopedEnvironment scoped(block);
  // The second variable is not in the block, so its fallback would fill the address if the loop
  // went on. The address still being empty at the end proves that the reader returned at the first
  // row.
  const Setting table[] = {
      {.field = "HTTPPort", .variable = "MORVANE_HTTP_PORT", .fallback = std::nullopt, .target = &Config::HTTPPort},
      {.field = "StatusBitsUDPAddress",
       .variable = "MORVANE_STATUS_BITS_UDP_ADDRESS",
       .fallback = "would be set",
       .target = &Config::StatusBitsUDPAddress},
  };
  Config config;
  auto read = ReadSettings(table, config);
  ASSERT_FALSE(read.has_value());
  // Without the "environment variable parse error: " prefix, which NewConfig adds and ReadSettings
  // does not.
  EXPECT_EQ(read.error().Text(),
            "reading environment: assigning MORVANE_HTTP_PORT to HTTPPort: converting 'x' to type "
            "int. details: parse int: parsing \"x\": invalid syntax");
  EXPECT_EQ(config.StatusBitsUDPAddress, "");
}

}  // namespace
}  // namespace morvane::config
