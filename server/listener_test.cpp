/*
 * Checks the listening socket, the accept-retry rules and the address texts through their public
 * functions, mostly as tables of inputs with exact expected texts. The socket tests open real
 * sockets on port 0, so that the system picks a free port, and close each descriptor themselves,
 * since ListeningSocket has no destructor that would. SCOPED_TRACE names the failing row.
 */
#include "server/listener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace morvane::server {
namespace {

using std::chrono::milliseconds;

// The lowest 64-bit port is spelled as a subtraction because 9223372036854775808 does not fit a
// long long, so it cannot be written and then negated.
TEST(Listener, InvalidPorts) {
  struct Row {
    const char* host;
    std::int64_t port;
    const char* error;
  } rows[] = {
      {"", -1, "listen tcp: address -1: invalid port"},
      {"", 65536, "listen tcp: address 65536: invalid port"},
      {"", -9223372036854775807LL - 1, "listen tcp: address -9223372036854775808: invalid port"},
      {"127.0.0.1", 70000, "listen tcp: address 127.0.0.1:70000: invalid port"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    auto got = ListenTCP(r.host, r.port);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), r.error);
  }
}

TEST(Listener, PortInUse) {
  auto first = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string port = first->localAddr.substr(first->localAddr.rfind(':') + 1);
  EXPECT_EQ(first->localAddr, "127.0.0.1:" + port);
  EXPECT_FALSE(first->v6);
  // The first socket must still be listening here, or this bind would succeed.
  auto second = ListenTCP("127.0.0.1", std::stoll(port));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  ::close(first->fd);
}

TEST(Listener, WildcardIsDualStack) {
  // Needs a system with IPv6: the checks below expect the dual-stack socket.
  auto l = ListenTCP("", 0);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_TRUE(l->v6);
  EXPECT_EQ(l->localAddr.substr(0, 5), "[::]:");
  ::close(l->fd);
}

TEST(Listener, Backlog) {
  struct Row {
    const char* label;
    const char* content;  // nullptr: no file
    int backlog;
  } rows[] = {
      {"system maximum", "4096\n", 4096},
      {"first number only", "  512 1024\n", 512},
      {"zero", "0\n", 128},
      {"not a number", "many\n", 128},
      {"empty", "", 128},
      {"unreadable", nullptr, 128},
  };
  const std::string path = ::testing::TempDir() + "somaxconn-" + std::to_string(getpid());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Clears the previous row's file, so that the nullptr row finds none.
    std::remove(path.c_str());
    if (r.content) std::ofstream(path) << r.content;
    EXPECT_EQ(ListenBacklog(path.c_str()), r.backlog);
  }
  std::remove(path.c_str());
}

TEST(Listener, AcceptRetryDelays) {
  const char* expected[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  // Starting from 0, each delay feeds the next: 5 ms doubled seven times is 640, then 1280 is cut
  // to 1000 and stays there.
  milliseconds d{0};
  for (const char* e : expected) {
    d = NextAcceptDelay(d);
    EXPECT_EQ(FormatDelay(d), e);
  }
  EXPECT_EQ(FormatDelay(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDelay(milliseconds(2000)), "2s");
}

TEST(Listener, ErrorTexts) {
  EXPECT_TRUE(IsTemporaryAcceptError(EMFILE));
  EXPECT_TRUE(IsTemporaryAcceptError(ENFILE));
  EXPECT_TRUE(IsTemporaryAcceptError(ENOBUFS));
  EXPECT_TRUE(IsTemporaryAcceptError(ENOMEM));
  EXPECT_TRUE(IsTemporaryAcceptError(ECONNABORTED));
  EXPECT_FALSE(IsTemporaryAcceptError(EBADF));
  EXPECT_FALSE(IsTemporaryAcceptError(EINVAL));
}

// The ::ffff: row is the IPv4-mapped form in which a dual-stack socket reports an IPv4 client.
TEST(Listener, PeerAddresses) {
  namespace ip = boost::asio::ip;
  struct Row {
    const char* address;
    unsigned short port;
    const char* text;
  } rows[] = {
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"::1", 54321, "[::1]:54321"},
      {"::ffff:127.0.0.1", 5, "127.0.0.1:5"},
      {"fe80::1", 1, "[fe80::1]:1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(PeerAddress(ip::tcp::endpoint(ip::make_address(r.address), r.port)), r.text);
  }
}

}  // namespace
}  // namespace morvane::server
