#include "tunstack/core/device/iobased/endpoint.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tunstack::core::device::iobased {
namespace {

// A device whose reads follow a script: each entry is the packet to return (its first byte) and
// the length to report. After the script, reads fail. Writes are recorded.
class ScriptedDevice final : public ReadWriter {
 public:
  struct ReadStep {
    uint8_t first_byte;
    size_t reported;
  };
  explicit ScriptedDevice(std::vector<ReadStep> steps, bool hold = false)
      : steps_(steps.begin(), steps.end()), hold_(hold) {}

  ::common::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !hold_; });  // a held device reads nothing until released
    if (steps_.empty()) {
      ++failed_reads_;
      return ::common::Fail("device closed");
    }
    auto s = steps_.front();
    steps_.pop_front();
    if (!buf.empty()) buf[0] = s.first_byte;
    return s.reported;
  }
  ::common::Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
    if (p.size() == 13) return ::common::Fail("write failed");
    return size_t{1};
  }
  // Releases a held device: reads then go through the script and fail at its end.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void WaitForWrites(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
  }
  int failed_reads() {
    std::lock_guard lock(mu_);
    return failed_reads_;
  }
  std::vector<std::vector<uint8_t>> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReadStep> steps_;
  bool hold_;
  int failed_reads_ = 0;
  std::vector<std::vector<uint8_t>> writes_;
};

class Recorder final : public NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t protocol, std::vector<uint8_t> packet) override {
    std::lock_guard lock(mu_);
    got.push_back({protocol, packet.size()});
  }
  std::vector<std::pair<uint16_t, size_t>> got;
  std::mutex mu_;
};

TEST(EndpointTest, NewRefusesZeroMTU) {
  ScriptedDevice dev({});
  auto e = Endpoint::New(dev, 0, 0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "MTU size is zero");
  auto ok = Endpoint::New(dev, 1500, 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->MTU(), 1500u);
}

TEST(EndpointTest, DispatchInjectsByVersionAndSize) {
  constexpr uint32_t kMTU = 1500;
  struct Case {
    const char* name;
    uint8_t first_byte;
    size_t reported;
    std::optional<uint16_t> protocol;  // none: dropped
  } cases[] = {
      {"ipv4", 0x45, 60, kIPv4Protocol},
      {"ipv6", 0x60, 80, kIPv6Protocol},
      {"unknown version", 0x00, 60, std::nullopt},
      {"empty read", 0x45, 0, std::nullopt},
      {"over the mtu", 0x45, kMTU + 1, std::nullopt},
      {"exactly the mtu", 0x45, kMTU, kIPv4Protocol},
  };
  std::vector<ScriptedDevice::ReadStep> steps;
  std::vector<std::pair<uint16_t, size_t>> want;
  for (const auto& c : cases) {
    steps.push_back({c.first_byte, c.reported});
    if (c.protocol) want.push_back({*c.protocol, c.reported});
  }
  ScriptedDevice dev(steps);
  Recorder rec;
  auto e = Endpoint::New(dev, kMTU, 0);
  ASSERT_TRUE(e.has_value());
  (*e)->Attach(&rec);
  (*e)->Wait();  // the loop reads on after every dropped packet and ends at the failed read
  EXPECT_EQ(rec.got, want);
  EXPECT_EQ(dev.failed_reads(), 1);
}

TEST(EndpointTest, AttachTwiceStartsOnePairOfLoops) {
  ScriptedDevice dev({{0x45, 40}, {0x60, 40}}, /*hold=*/true);
  Recorder first, second;
  auto e = Endpoint::New(dev, 1500, 0);
  ASSERT_TRUE(e.has_value());
  (*e)->Attach(&first);
  (*e)->Attach(&second);  // only the dispatcher changes
  EXPECT_TRUE((*e)->IsAttached());
  dev.Release();
  (*e)->Wait();
  EXPECT_EQ(dev.failed_reads(), 1);  // one dispatch loop
  EXPECT_TRUE(first.got.empty());
  EXPECT_EQ(second.got.size(), 2u);
}

TEST(EndpointTest, DetachedPacketsAreDropped) {
  ScriptedDevice dev({{0x45, 40}}, true);
  auto e = Endpoint::New(dev, 1500, 0);
  ASSERT_TRUE(e.has_value());
  (*e)->Attach(nullptr);
  EXPECT_FALSE((*e)->IsAttached());
  dev.Release();
  (*e)->Wait();
  EXPECT_EQ(dev.failed_reads(), 1);
}

TEST(EndpointTest, OutboundWritesWithOffsetAndGoesOnAfterAFailedWrite) {
  ScriptedDevice dev({}, /*hold=*/true);
  Recorder rec;
  auto e = Endpoint::New(dev, 1500, 2);
  ASSERT_TRUE(e.has_value());
  // Queued before the loops start; the 11-byte packet becomes a failing 13-byte write.
  ASSERT_TRUE((*e)->WritePacket(std::vector<uint8_t>(11, 7)).has_value());
  ASSERT_TRUE((*e)->WritePacket(std::vector<uint8_t>{0x45, 1, 2}).has_value());
  (*e)->Attach(&rec);
  // End the loops once both packets went out.
  dev.WaitForWrites(2);
  dev.Release();
  (*e)->Wait();
  auto w = dev.writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].size(), 13u);
  EXPECT_EQ(w[1], (std::vector<uint8_t>{0, 0, 0x45, 1, 2}));
}

TEST(EndpointTest, QueueIsBoundedAndClosable) {
  ScriptedDevice dev({});
  auto e = Endpoint::New(dev, 1500, 0);
  ASSERT_TRUE(e.has_value());
  for (size_t i = 0; i < kOutboundQueuePackets; ++i) {
    ASSERT_TRUE((*e)->WritePacket({0x45}).has_value());
  }
  auto full = (*e)->WritePacket({0x45});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "outbound queue full");
  (*e)->Close();
  EXPECT_FALSE((*e)->WritePacket({0x45}).has_value());
  (*e)->Wait();  // never attached: returns at once
}

}  // namespace
}  // namespace tunstack::core::device::iobased
