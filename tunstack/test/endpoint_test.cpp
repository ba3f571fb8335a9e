/*
 * Runs the endpoint against fake devices and checks what its two loops do: one reads packets from
 * the device and hands them to the attached dispatcher, the other writes queued packets to the
 * device. Attach starts the loops, a failed read ends them and Wait returns once they are done, so
 * each fake device ends its reads with a failure. Fakes that can hold reads back let a test queue
 * packets, attach or await writes before the loops may end. Results the loops record without a
 * lock are looked at only after Wait.
 */
#include "tunstack/core/device/iobased/endpoint.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tunstack::core::device::iobased {
namespace {

// A device whose reads follow a script: each entry is the packet to return (its first byte) and
// the length to report. After the script, reads fail. Writes are recorded.
class ScriptedDevice final : public ReadWriter {
 public:
  // The reported length is independent of the bytes written, so a script can claim an empty read
  // or one above the MTU without supplying such a packet.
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
      // A loop stops at its first failed read, so this count also tells how many read loops were
      // running.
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
    // Read and WaitForWrites wait on the same condition variable for different things, so all
    // waiters are woken and each checks its own condition.
    cv_.notify_all();
    // The packet is recorded before the failure is returned, so failed writes count in
    // WaitForWrites and appear in writes().
    if (p.size() == 13) return ::common::Fail("write failed");
    // Reports 1 whatever the packet's length. The tests expect each packet written once, so this
    // count must not make the endpoint send the rest again.
    return size_t{1};
  }
  // Releases a held device: reads then go through the script and fail at its end.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Blocks without a timeout until n writes were tried. Call it before Release: a failed read ends
  // the loops, and queued packets might then not go out.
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
  // Filled on the endpoint's read loop under mu_. Tests read it without the lock, which is sound
  // only once Wait has returned.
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
    // The version is the upper half of this byte: 0x45 is version 4 and 0x60 is version 6.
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
  // All cases go through one device in a single run, so the test also shows that a dropped packet
  // does not disturb the ones after it. The expected list keeps only the cases with a protocol, in
  // the same order.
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
  // A second failed read would mean that the loop had tried again after the error.
  EXPECT_EQ(dev.failed_reads(), 1);
}

TEST(EndpointTest, AttachTwiceStartsOnePairOfLoops) {
  // Holding the reads keeps both packets back until the second Attach is done; otherwise the first
  // dispatcher could receive some of them.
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
  // The loop ran although no dispatcher was attached: it took the scripted packet, dropped it and
  // ended at the failed read after it.
  EXPECT_EQ(dev.failed_reads(), 1);
}

TEST(EndpointTest, OutboundWritesWithOffsetAndGoesOnAfterAFailedWrite) {
  ScriptedDevice dev({}, /*hold=*/true);
  Recorder rec;
  // The last argument is the offset, the number of zero bytes put in front of each packet. With 2,
  // the packet 45 01 02 leaves as 00 00 45 01 02.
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
  // The endpoint is not attached, so no loop drains the queue and exactly kOutboundQueuePackets
  // packets fit.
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

// A device that has packets ready in bursts: Read returns a burst's first packet, TryRead the
// rest of it and then "none ready". After the bursts reads fail; a burst may end in a failed
// TryRead instead. Packets are given by their length (first byte 0x45).
class BurstDevice final : public ReadWriter {
 public:
  // Needs at least one length, because Read takes the next length without checking that the burst
  // has one left. With fail_after set, the TryRead that follows the last packet fails instead of
  // reporting that none is ready.
  struct Burst {
    std::vector<size_t> lengths;
    bool fail_after = false;
  };
  BurstDevice(std::vector<Burst> bursts, size_t max_packet) : bursts_(std::move(bursts)), max_(max_packet) {}

  ::common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (next_ == bursts_.size()) return ::common::Fail("device closed");
    // Continues at the current position, so a burst longer than one batch goes on with its next
    // packet when the endpoint comes back to Read.
    return Give(buf);
  }
  ::common::Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override {
    const auto& b = bursts_[next_];
    if (pos_ < b.lengths.size()) return std::optional<size_t>(Give(buf));
    // Moves on to the next burst even when this call fails. If the endpoint wrongly kept reading,
    // the packets of that burst would show up in the recorder.
    ++next_;
    pos_ = 0;
    if (b.fail_after) return ::common::Fail("device gone");
    return std::optional<size_t>();
  }
  ::common::Result<size_t> Write(std::span<const uint8_t>) override { return size_t{1}; }
  // Lets packets above the MTU through. ScriptedDevice does not override this, and there a packet
  // of MTU + 1 is dropped.
  size_t MaxPacketBytes() const override { return max_; }
  size_t buffer_size = 0;  // the size of the buffer the last read was given

 private:
  size_t Give(std::span<uint8_t> buf) {
    buffer_size = buf.size();
    const size_t n = bursts_[next_].lengths[pos_++];
    // A length above the buffer is reported but nothing is written, which imitates a packet that
    // was cut to fit.
    if (n > 0 && n <= buf.size()) buf[0] = 0x45;
    return n;
  }
  std::vector<Burst> bursts_;
  size_t max_;
  // next_ is the current burst and pos_ the next packet within it. Neither has a lock, as the
  // device is read from a single loop.
  size_t next_ = 0, pos_ = 0;
};

class BatchRecorder final : public NetworkDispatcher {
 public:
  // Even a single ready packet has to arrive as a batch of one, so a call here fails the test.
  void DeliverNetworkPacket(uint16_t, std::vector<uint8_t>) override { ADD_FAILURE() << "delivered alone"; }
  void DeliverNetworkPackets(std::span<InboundPacket> batch) override {
    std::vector<size_t> sizes;
    for (auto& p : batch) sizes.push_back(p.packet.size());
    batches.push_back(sizes);
  }
  std::vector<std::vector<size_t>> batches;
};

TEST(EndpointTest, ReadyPacketsAreDeliveredAsOneBatch) {
  constexpr size_t kMTU = 1500, kMax = 65535;
  // Three more than a batch holds, so it must arrive as one full batch and a second one of 3.
  std::vector<size_t> long_burst(kReadBatchPackets + 3, 100);
  struct Case {
    const char* name;
    std::vector<BurstDevice::Burst> bursts;
    // One inner list for each delivery. Dropped packets leave no gap in their batch, and a burst
    // with nothing left to deliver makes no batch at all.
    std::vector<std::vector<size_t>> want;
  } cases[] = {
      {"one burst, one batch", {{{100, 200, 300}}}, {{100, 200, 300}}},
      {"bursts apart, batches apart", {{{100}}, {{200, 300}}}, {{100}, {200, 300}}},
      // Offload packets above the MTU pass up to the device's largest; beyond it they are cut.
      {"above the mtu", {{{kMTU + 1, kMax, kMax + 1, 0}}}, {{kMTU + 1, kMax}}},
      {"nothing to deliver", {{{0, kMax + 1}}, {{40}}}, {{40}}},
      {"a batch holds at most kReadBatchPackets",
       {{long_burst}},
       {std::vector<size_t>(kReadBatchPackets, 100), std::vector<size_t>(3, 100)}},
      // What was read before a failing read is still delivered; the loop then ends.
      {"failed read ends the loop", {{{100, 200}, true}, {{300}}}, {{100, 200}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurstDevice dev(c.bursts, kMax);
    BatchRecorder rec;
    auto e = Endpoint::New(dev, kMTU, 0);
    ASSERT_TRUE(e.has_value());
    (*e)->Attach(&rec);
    (*e)->Wait();
    EXPECT_EQ(rec.batches, c.want);
    // The read buffer is sized by the device's largest packet, 65535, and not by the MTU of 1500.
    EXPECT_EQ(dev.buffer_size, kMax);
  }
}

TEST(EndpointTest, WritePacketsQueuesWhatFits) {
  ScriptedDevice dev({});
  auto e = Endpoint::New(dev, 1500, 0);
  ASSERT_TRUE(e.has_value());
  // Stops two short of the limit, so that the batch of five below fits only in part. Nothing is
  // attached that could drain the queue meanwhile.
  for (size_t i = 0; i + 2 < kOutboundQueuePackets; ++i) ASSERT_TRUE((*e)->WritePacket({0x45}).has_value());
  std::vector<std::vector<uint8_t>> five(5, std::vector<uint8_t>{0x45, 1});
  EXPECT_EQ((*e)->WritePackets(five), 2u) << "two places were left";
  EXPECT_EQ((*e)->WritePackets(five), 0u);
  (*e)->Close();
  std::vector<std::vector<uint8_t>> one(1, std::vector<uint8_t>{0x45});
  EXPECT_EQ((*e)->WritePackets(one), 0u) << "closed";
}

TEST(EndpointTest, BatchedWritesLeaveInOrder) {
  ScriptedDevice dev({}, /*hold=*/true);
  Recorder rec;
  auto e = Endpoint::New(dev, 1500, 0);
  ASSERT_TRUE(e.has_value());
  std::vector<std::vector<uint8_t>> batch;
  // The second byte is the packet's number, by which the last loop checks the order over both
  // batches.
  for (uint8_t i = 0; i < 10; ++i) batch.push_back({0x45, i});
  ASSERT_EQ((*e)->WritePackets(batch), 10u);
  (*e)->Attach(&rec);
  ASSERT_EQ((*e)->WritePackets(std::span(batch).first(0)), 0u);
  std::vector<std::vector<uint8_t>> more{{0x45, 10}, {0x45, 11}};
  // The second batch is queued only after the first has gone out, so the write loop must notice
  // new packets after it has emptied the queue.
  dev.WaitForWrites(10);
  ASSERT_EQ((*e)->WritePackets(more), 2u);
  dev.WaitForWrites(12);
  dev.Release();
  (*e)->Wait();
  auto w = dev.writes();
  ASSERT_EQ(w.size(), 12u);
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(w[i], (std::vector<uint8_t>{0x45, i}));
}

// A device that segments TCP: records each write with its segment size (0: a plain write).
class SegmentingDevice final : public ReadWriter {
 public:
  ::common::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
    return ::common::Fail("device closed");
  }
  ::common::Result<size_t> Write(std::span<const uint8_t> p) override { return Record(p.size(), 0); }
  ::common::Result<size_t> WriteSegmented(std::span<uint8_t> p, uint16_t segment_size) override {
    return Record(p.size(), segment_size);
  }
  size_t SegmentationLimit() const override { return 65535; }
  // Also releases the blocked Read, which ends the loops. Call it once, with the full number of
  // writes expected.
  std::vector<std::pair<size_t, uint16_t>> WaitForWrites(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
    released_ = true;
    cv_.notify_all();
    return writes_;
  }

 private:
  // Shared by both kinds of write; a segment size of 0 marks a plain one, so the test sees which
  // method the endpoint chose.
  size_t Record(size_t size, uint16_t segment_size) {
    std::lock_guard lock(mu_);
    writes_.push_back({size, segment_size});
    cv_.notify_all();
    return 1;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::pair<size_t, uint16_t>> writes_;
};

TEST(EndpointTest, SegmentedWritesReachTheDeviceWithTheirSize) {
  SegmentingDevice dev;
  auto e = Endpoint::New(dev, 1500, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->SegmentationLimit(), 65535u);
  // Plain and segmented packets are queued alternately before Attach, so the expected list checks
  // their order as well. The 30000 bytes are far above the MTU and must still reach the device as
  // one write.
  ASSERT_TRUE((*e)->WritePacket(std::vector<uint8_t>(100)).has_value());
  ASSERT_TRUE((*e)->WriteSegmented(std::vector<uint8_t>(30000), 1460).has_value());
  ASSERT_TRUE((*e)->WritePacket(std::vector<uint8_t>(60)).has_value());
  Recorder rec;
  (*e)->Attach(&rec);
  auto w = dev.WaitForWrites(3);
  (*e)->Wait();
  EXPECT_EQ(w, (std::vector<std::pair<size_t, uint16_t>>{{100, 0}, {30000, 1460}, {60, 0}}));
  (*e)->Close();
  EXPECT_FALSE((*e)->WriteSegmented(std::vector<uint8_t>(30000), 1460).has_value()) << "closed";
}

}  // namespace
}  // namespace tunstack::core::device::iobased
