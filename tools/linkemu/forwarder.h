// One direction of a link: reads Ethernet frames from one device with an AF_PACKET socket in
// batches, lets a LinkCore decide their fate and release time, and writes them out on the other
// device. Run() is the direction's thread: it sleeps only until the next frame arrives or the
// next release time, never per frame. The control thread changes settings and reads counters
// through the DirectionPort side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/linkemu/controller.h"
#include "tools/linkemu/link_core.h"

namespace linkemu {

class Forwarder final : public DirectionPort {
 public:
  static constexpr size_t kFrameBytes = 2048;  // one frame buffer; longer frames are dropped
  static constexpr size_t kBatch = 64;         // frames per receive and send call
  static constexpr size_t kMaxFrames = 65536;  // frame buffers held at most (delay line + queue)

  // Opens the receiving socket on `from_if` and the sending socket on `to_if` (devices of the
  // caller's network namespace). Errors name the device and the failed call.
  [[nodiscard]] static common::Result<std::unique_ptr<Forwarder>> Open(const std::string& from_if,
                                                                       const std::string& to_if,
                                                                       uint64_t seed,
                                                                       const Settings& initial);
  ~Forwarder() override;

  // Runs the direction's thread at a real-time priority (SCHED_FIFO) when permitted.
  void set_realtime(bool on) { realtime_ = on; }
  // The direction's loop; returns after Stop().
  void Run();
  // Makes Run() return soon; callable from any thread.
  void Stop();

  bool Set(const Settings& settings) override;
  Counters Snapshot() override;

 private:
  Forwarder(uint64_t seed, const Settings& initial);
  uint8_t* Frame(uint32_t handle) {
    return chunks_[handle / kChunk].get() + size_t(handle % kChunk) * kFrameBytes;
  }
  bool TakeFrames(size_t n, std::vector<uint32_t>& out);
  size_t ReceiveBatch();
  void SendDue();
  void Wake();

  static constexpr size_t kChunk = 1024;

  int rx_fd_ = -1;
  int tx_fd_ = -1;
  int wake_fd_ = -1;
  int to_ifindex_ = 0;
  bool realtime_ = false;
  LinkCore core_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  std::vector<uint32_t> free_;
  std::vector<LinkCore::Released> released_;
  std::vector<uint32_t> batch_;

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  Settings pending_;
  uint64_t applied_ = 0;
  Counters counters_;
};

}  // namespace linkemu
