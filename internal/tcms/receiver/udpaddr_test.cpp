/*
 * Checks ResolveUDPAddr through two tables: addresses that must resolve, compared by the text
 * String gives back, and addresses that must fail, compared by their exact error text. The
 * localhost and ntp rows depend on the name and service lookups of the machine that runs the
 * tests.
 */
#include "internal/tcms/receiver/udpaddr.hpp"

#include <gtest/gtest.h>

namespace morvane::tcms {
namespace {

TEST(ResolveUDPAddrTest, Endpoints) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"239.34.0.68:12068", "239.34.0.68:12068"},
      {"239.34.0.68:", "239.34.0.68:0"},
      {"[239.34.0.68]:12068", "239.34.0.68:12068"},
      {":12068", ":12068"},
      {"", ":0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"localhost:12068", "127.0.0.1:12068"},
      {"239.34.0.68:ntp", "239.34.0.68:123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ResolveUDPAddr(c.address);
    // A failed row ends the test here, because the next line may only use `got` when it holds an
    // endpoint.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->String(), c.want);
  }
}

TEST(ResolveUDPAddrTest, Errors) {
  struct Case {
    const char* address;
    const char* want;
  };
  // 65536 is one more than 16 bits can hold and is reported as an invalid port, with the whole
  // address in the text. "-1" is not taken as a number but as a service name, so its error names
  // the lookup instead.
  const Case cases[] = {
      {"239.34.0.68", "address 239.34.0.68: missing port in address"},
      {"[ff02::1]:12068", "address ff02::1: no suitable address found"},
      {"[::1]:12068", "address ::1: no suitable address found"},
      {"ff02::1:12068", "address ff02::1:12068: too many colons in address"},
      {"[ff02::1:12068", "address [ff02::1:12068: missing ']' in address"},
      {"[ff02::1]", "address [ff02::1]: missing port in address"},
      {"239.34.0.68:65536", "address 239.34.0.68:65536: invalid port"},
      {"239.34.0.68:99999999999999999999", "address 239.34.0.68:99999999999999999999: invalid port"},
      {"239.34.0.68:-1", "lookup udp/-1: unknown port"},
      {"239.34.0.68:no-such-service", "lookup udp/no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ResolveUDPAddr(c.address);
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace morvane::tcms
