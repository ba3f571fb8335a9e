/*
 * Checks the PROXY header and the IP option against literal bytes, then dials for real. The Dial
 * helper runs DialTCPWithTOA to its end on the test's context, so the tests themselves stay plain
 * blocking code. Refusals are checked for leaked descriptors by comparing OpenFds before and
 * after, and the loopback test reads the option back from the connected socket.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/async/test/run.h"
#include "mpcore/plugin/toa/proxy_v2.h"
#include "mpcore/plugin/toa/toa.h"

namespace mpcore::plugin::toa {
namespace {

using common::conn::Endpoint;
using Bytes = std::vector<uint8_t>;

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

// Spaces may stand between bytes but not inside one: a space moves on by one character, a digit
// pair by two, which is why the loop head has no step.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Runs the dial to completion (its result is not default-constructible, hence the optional).
common::Result<asio::ip::tcp::socket> Dial(asio::io_context& io, Endpoint client, Endpoint target) {
  // The endpoints go in as parameters, so the coroutine frame holds its own copies of them.
  auto r = common::async::testing::RunCo(
      io, [](Endpoint c, Endpoint t) -> asio::awaitable<std::optional<common::Result<asio::ip::tcp::socket>>> {
        co_return co_await DialTCPWithTOA(c, t);
      }(client, target));
  return std::move(*r);
}

// The count includes the "." and ".." entries and the descriptor of the listing itself. They add
// the same amount each time, so only differences between two counts mean anything.
size_t OpenFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(ProxyV2Test, HeaderBytes) {
  const std::string sig = "0D0A0D0A000D0A515549540A";
  struct Case {
    const char* name;
    Endpoint src, dst;
    std::string hex;
  };
  const Case cases[] = {
      {"IPv4 pair", Ep("192.0.2.7", 40000), Ep("203.0.113.5", 80), sig + "21 11 000C C0000207 CB007105 9C40 0050"},
      {"IPv6 pair", Ep("2001:db8::7", 40000), Ep("2001:db8::5", 443),
       sig + "21 21 0024 20010DB8000000000000000000000007 20010DB8000000000000000000000005 9C40 01BB"},
      {"IPv4 source, IPv6 target: mapped source", Ep("192.0.2.7", 1), Ep("2001:db8::5", 2),
       sig + "21 21 0024 00000000000000000000FFFFC0000207 20010DB8000000000000000000000005 0001 0002"},
      {"mapped IPv6 pair is IPv4", Ep("::ffff:192.0.2.7", 40000), Ep("203.0.113.5", 80),
       sig + "21 11 000C C0000207 CB007105 9C40 0050"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxyV2Header(c.src, c.dst), Hex(c.hex));
  }
}

TEST(ToaTest, OptionBytes) {
  EXPECT_EQ(BuildOption(Ep("192.0.2.7", 40000)), (std::array<uint8_t, 8>{0xC8, 0x08, 0x9C, 0x40, 0xC0, 0x00, 0x02, 0x07}));
  EXPECT_EQ(BuildOption(Ep("::ffff:192.0.2.7", 40000)), BuildOption(Ep("192.0.2.7", 40000)));
  EXPECT_FALSE(BuildOption(Ep("2001:db8::7", 40000)).has_value());
}

TEST(ToaTest, RefusalsLeaveNoSocketOpen) {
  struct Case {
    const char* name;
    Endpoint client, target;
    std::string error;
  };
  // The two rows stop at different points: the IPv6 target is refused before a socket exists, the
  // IPv6 client after one is open. Only the second shows that the socket is closed again. Neither
  // gets as far as connecting.
  const Case cases[] = {
      {"IPv6 target", Ep("192.0.2.7", 40000), Ep("2001:db8::5", 80), "only IPv4 is supported"},
      {"IPv6 client", Ep("2001:db8::7", 40000), Ep("127.0.0.1", 9), "real client address must be IPv4"},
  };
  asio::io_context io;
  {
    // The context makes its own descriptors with its first socket; count after that.
    asio::ip::tcp::socket warm(io);
    warm.open(asio::ip::tcp::v4());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = OpenFds();
    auto r = Dial(io, c.client, c.target);
    EXPECT_FALSE(r.has_value());
    if (!r) { EXPECT_EQ(r.error().Text(), c.error); }
    EXPECT_EQ(OpenFds(), before);
  }
}

TEST(ToaTest, ConnectsOverLoopbackWithTheOption) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  auto r = Dial(io, Ep("192.0.2.7", 40000), Ep("127.0.0.1", port));
  // Setting this option takes a privilege that test runs may lack. Just this message skips the
  // test; other errors still fail below.
  if (!r && r.error().Text().starts_with("set IP_OPTIONS failed")) GTEST_SKIP() << "needs CAP_NET_RAW";
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The dial has already completed the handshake, so the connection is waiting and this blocking
  // call returns.
  asio::ip::tcp::socket peer = acceptor.accept();
  // The length 4 leaves out the literal's closing NUL.
  asio::write(*r, asio::buffer("ping", 4));
  char buf[4];
  asio::read(peer, asio::buffer(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The options the kernel applies to the socket's packets.
  uint8_t opts[40];
  socklen_t len = sizeof(opts);
  ASSERT_EQ(getsockopt(r->native_handle(), IPPROTO_IP, IP_OPTIONS, opts, &len), 0);
  // The kernel sets `len` to the bytes it wrote; with fewer than 8, the comparison below would
  // read uninitialised ones.
  ASSERT_GE(len, 8u);
  EXPECT_EQ(Bytes(opts, opts + 8), Hex("C8089C40C0000207"));
}

}  // namespace
}  // namespace mpcore::plugin::toa
