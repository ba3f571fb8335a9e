// A kernel TUN interface as the user-space stack's link: raw IP packets, no packet information.
// Where the kernel allows it the device is opened with the virtio header and checksum and TCP
// segmentation offloads: a bulk TCP flow then arrives in packets of up to 64 KiB (one read per
// 64 KiB instead of per MTU), whose checksums the device completes before handing them on.
// Packets written get an empty header (complete packets, no segmentation).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunstack/core/device/device.h"
#include "tunstack/core/device/iobased/endpoint.h"

namespace tunstack::core::device::tun {

// The MTU applied when Open is given 0.
inline constexpr uint32_t kDefaultMTU = 1500;

class TUN final : public Device, private iobased::ReadWriter {
 public:
  ~TUN() override;

  uint32_t MTU() const override { return endpoint_->MTU(); }
  void Attach(NetworkDispatcher* d) override { endpoint_->Attach(d); }
  bool IsAttached() const override { return endpoint_->IsAttached(); }
  ::common::Result<void> WritePacket(std::vector<uint8_t> p) override {
    return endpoint_->WritePacket(std::move(p));
  }
  // The link's and the device's limit are one: 64 KiB with the offloads.
  size_t SegmentationLimit() const override { return vnet_ ? kMaxOffloadPacket : 0; }
  ::common::Result<void> WriteSegmented(std::vector<uint8_t> p, uint16_t segment_size) override {
    return endpoint_->WriteSegmented(std::move(p), segment_size);
  }
  void Wait() override { endpoint_->Wait(); }
  bool WaitSent(std::chrono::milliseconds limit) override { return endpoint_->WaitSent(limit); }
  // Makes pending and later device reads fail (ending the loops), closes the outbound queue,
  // waits for the loops and closes the descriptor, which removes the interface. Any thread but
  // the endpoint's own; later calls do nothing.
  ::common::Result<void> Close() override;
  std::string Name() const override { return name_; }
  std::string Type() const override { return "tun"; }
  // Whether the device runs with the virtio header and offloads.
  bool Offloads() const { return vnet_; }

 private:
  friend ::common::Result<std::unique_ptr<Device>> Open(const std::string&, uint32_t, bool);
  TUN() = default;
  ::common::Result<size_t> Read(std::span<uint8_t> buf) override;
  ::common::Result<size_t> Write(std::span<const uint8_t> packet) override;
  ::common::Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override;
  size_t MaxPacketBytes() const override { return vnet_ ? kMaxOffloadPacket : 0; }
  ::common::Result<size_t> WriteSegmented(std::span<uint8_t> packet, uint16_t segment_size) override;
  ::common::Result<size_t> WriteWithHeader(std::span<const uint8_t> header, std::span<const uint8_t> packet);
  // One read of the descriptor: nullopt when nothing is ready; the header, if any, handled.
  ::common::Result<std::optional<size_t>> ReadOnce(std::span<uint8_t> buf);

  // The largest IP packet (its 16-bit length field); larger offload packets are not asked for.
  static constexpr size_t kMaxOffloadPacket = 65535;

  int fd_ = -1;
  bool vnet_ = false;  // the virtio header precedes each packet
  int wake_fd_ = -1;  // eventfd that Close signals to end a pending read
  std::string name_;
  std::unique_ptr<iobased::Endpoint> endpoint_;
  std::mutex read_mu_, write_mu_, close_mu_;
  bool closed_ = false;
};

// Creates the TUN interface `name` with `mtu` (kDefaultMTU when 0), with the offloads unless
// `offload` is false or the kernel refuses them. Errors: "create tun: ...",
// "get mtu: ...", "create endpoint: ...", "open tun: ..." for an unexpected fault; nothing
// stays open on failure.
[[nodiscard]] ::common::Result<std::unique_ptr<Device>> Open(const std::string& name, uint32_t mtu,
                                                             bool offload = true);

}  // namespace tunstack::core::device::tun
