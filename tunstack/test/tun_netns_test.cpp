// The TUN device in a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "mpcore/common/rawtcpip/packet.h"
#include "tools/netns_fixture/netns.h"
#include "tunstack/core/device/tun/tun.h"

namespace tunstack::core::device::tun {
namespace {

// Keeps the UDP packets the device delivers and ignores the rest, such as what the kernel sends by
// itself when the link comes up. Delivery comes from the device's own loop, so the mutex and
// condition variable hand the packets to the test thread.
class Recorder final : public NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t protocol, std::vector<uint8_t> packet) override {
    std::lock_guard lock(mu_);
    // The size is checked before byte 9, the protocol field, is read.
    if (protocol == kIPv4Protocol && packet.size() >= 20 && packet[9] == IPPROTO_UDP) {
      udp_first_bytes.push_back(packet[0]);
      udp_packets.push_back(packet);
      cv_.notify_all();
    }
  }
  void WaitForUdp() {
    std::unique_lock lock(mu_);
    // The predicate covers a packet that arrived before the wait began, whose notification would
    // otherwise be missed.
    cv_.wait(lock, [this] { return !udp_first_bytes.empty(); });
  }
  std::vector<uint8_t> udp_first_bytes;
  std::vector<std::vector<uint8_t>> udp_packets;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(TunNetnsTest, OpenAttachCloseWait) {
  auto ns = tools::netns::Namespace::Create("tunstack");
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  // A failed ASSERT inside the lambda leaves only the lambda, not the test.
  auto run = tools::netns::RunIn(*ns, [&] {
    struct Case {
      uint32_t mtu;
      uint32_t want;
    } cases[] = {{0, 1500}, {1400, 1400}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mtu);
      // An mtu of 0 selects 1500. Both rounds use the same name, so Close must have freed it
      // before the next Open.
      auto d = Open("tsu0", c.mtu);
      ASSERT_TRUE(d.has_value()) << d.error().message();
      EXPECT_EQ((*d)->MTU(), c.want);
      EXPECT_EQ((*d)->Type(), "tun");
      EXPECT_EQ((*d)->Name(), "tsu0");
      EXPECT_TRUE((*d)->Close().has_value());
    }

    auto d = Open("tsu0", 0);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // The device is given a plain pointer to this, so its loops must have ended before rec goes
    // out of scope; the Wait below sees to that.
    Recorder rec;
    (*d)->Attach(&rec);
    (*d)->Attach(&rec);
    ASSERT_TRUE(ns->Ip({"addr", "add", "10.77.0.1/24", "dev", "tsu0"}).has_value());
    ASSERT_TRUE(ns->Ip({"link", "set", "tsu0", "up"}).has_value());
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    const char msg[] = "hello";
    ASSERT_GT(::sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(s);
    rec.WaitForUdp();
    // The packet starts right at its IPv4 header, with no offload header left in front.
    EXPECT_EQ(rec.udp_first_bytes.front(), 0x45);
    // With the checksum offload the kernel leaves the UDP checksum partial; the device completes it.
    EXPECT_TRUE(dynamic_cast<TUN&>(**d).Offloads());
    auto& udp = rec.udp_packets.front();
    mpcore::rawtcpip::IPv4Packet ip(udp);
    // Zero means that the stored checksum matches the pseudo-header and payload.
    EXPECT_EQ(mpcore::rawtcpip::Checksum(ip.PseudoSum(), ip.Payload()), (std::array<uint8_t, 2>{0, 0}));
    EXPECT_TRUE((*d)->Close().has_value());
    (*d)->Wait();  // both loops have ended
    // Writing after Close must return an error.
    EXPECT_FALSE((*d)->WritePacket({0x45}).has_value());
    EXPECT_FALSE(ns->Ip({"link", "show", "tsu0"}).has_value());  // the interface is gone

    auto plain = Open("tsu0", 0, /*offload=*/false);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_FALSE(dynamic_cast<TUN&>(**plain).Offloads());
    EXPECT_TRUE((*plain)->Close().has_value());

    // Linux allows 15 characters in an interface name.
    auto bad = Open("a-name-that-is-too-long-for-linux", 0);
    ASSERT_FALSE(bad.has_value());
    // rfind from position 0 matches only at the start, so this is a prefix test that leaves the
    // system's own text open.
    EXPECT_EQ(bad.error().message().rfind("create tun: ", 0), 0u) << bad.error().message();
  });
  ASSERT_TRUE(run.has_value()) << run.error().message();
}

}  // namespace
}  // namespace tunstack::core::device::tun
