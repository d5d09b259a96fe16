/*
 * Checks how the text of the interface and sender settings becomes the fields of a Membership, and
 * the exact error text when it cannot. Each table row starts from a fresh Membership, makes one
 * call and compares the fields or the message. The sender cases only parse text, while the
 * interface cases ask the running kernel, so their results depend on the machine's interfaces. No
 * group is joined here.
 */
#include "internal/tcms/receiver/membership.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::tcms {
namespace {

std::string dotted(in_addr a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Keeps the stored order, so a comparison also checks that senders stay in the order in which they
// were first listed.
std::vector<std::string> sourcesOf(const Membership& m) {
  std::vector<std::string> out;
  for (in_addr s : m.sources) out.push_back(dotted(s));
  return out;
}

TEST(SetSourcesTest, ListsOfUnicastAddresses) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"169.254.1.2", {"169.254.1.2"}},
      {"10.0.0.1,192.0.2.7", {"10.0.0.1", "192.0.2.7"}},
      {"10.0.0.1,10.0.0.1", {"10.0.0.1"}},  // the kernel would refuse the second join
      {"127.0.0.1,223.255.255.254", {"127.0.0.1", "223.255.255.254"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Membership m;
    auto got = SetSources(m, c.value);
    // The message is built only when the assertion fails, so error() is never called on a result
    // that holds a value.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(sourcesOf(m), c.want);
  }
}

TEST(SetSourcesTest, AnythingElseNamesTheValueAndTheItem) {
  struct Case {
    const char* value;
    const char* item;
  };
  const Case cases[] = {
      {"x", "x"},
      {"10.0.0.1,", ""},
      {",10.0.0.1", ""},
      {"10.0.0.1,,10.0.0.2", ""},
      {"10.0.0.1, 10.0.0.2", " 10.0.0.2"},
      {"10.0.0.1;10.0.0.2", "10.0.0.1;10.0.0.2"},
      {"239.34.0.68", "239.34.0.68"},
      {"224.0.0.1", "224.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.256", "10.0.0.256"},
      {"010.0.0.1", "010.0.0.1"},
      {"10.1", "10.1"},
      {"tcms.local", "tcms.local"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Membership m;
    auto got = SetSources(m, c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              std::string("source '") + c.value + "': '" + c.item + "' is not a unicast IPv4 address");
    // A good address ahead of the bad item must not stay behind as half a list.
    EXPECT_TRUE(m.sources.empty());
  }
}

// Loopback is the one interface that every machine has, under this name and address.
TEST(SetInterfaceTest, ByNameOrByAddress) {
  // One Membership goes through all three calls, so each must clear the choice before it: the
  // address call has to drop "lo".
  Membership m;
  ASSERT_TRUE(SetInterface(m, "").has_value());
  EXPECT_EQ(m.interfaceName, "");
  EXPECT_EQ(m.interfaceAddress.s_addr, htonl(INADDR_ANY));

  auto byName = SetInterface(m, "lo");
  ASSERT_TRUE(byName.has_value()) << byName.error().Text();
  EXPECT_EQ(m.interfaceName, "lo");
  EXPECT_EQ(m.interfaceAddress.s_addr, htonl(INADDR_ANY));

  auto byAddress = SetInterface(m, "127.0.0.1");
  ASSERT_TRUE(byAddress.has_value()) << byAddress.error().Text();
  EXPECT_EQ(m.interfaceName, "");
  EXPECT_EQ(dotted(m.interfaceAddress), "127.0.0.1");
}

TEST(SetInterfaceTest, MissingInterfacesNameTheValue) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"no-such-if0", "interface 'no-such-if0': no such network interface"},
      {"a-name-much-too-long-for-an-interface", "interface 'a-name-much-too-long-for-an-interface': no such network interface"},
      {" lo", "interface ' lo': no such network interface"},
      // TEST-NET-2: documentation only, never configured.
      {"198.51.100.1", "interface '198.51.100.1': no local interface holds this address"},
      {"127.0.0.2", "interface '127.0.0.2': no local interface holds this address"},
      {"239.34.0.68", "interface '239.34.0.68': no local interface holds this address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Membership m;
    auto got = SetInterface(m, c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    // The name is stored before its lookup, so a failed lookup has to clear it again.
    EXPECT_EQ(m.interfaceName, "");
  }
}

}  // namespace
}  // namespace morvane::tcms
