// A kernel TUN interface as the user-space stack's link: raw IP packets, no packet information.
#pragma once

#include <memory>
#include <mutex>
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
  void Wait() override { endpoint_->Wait(); }
  // Makes pending and later device reads fail (ending the loops), closes the outbound queue,
  // waits for the loops and closes the descriptor, which removes the interface. Any thread but
  // the endpoint's own; later calls do nothing.
  ::common::Result<void> Close() override;
  std::string Name() const override { return name_; }
  std::string Type() const override { return "tun"; }

 private:
  friend ::common::Result<std::unique_ptr<Device>> Open(const std::string&, uint32_t);
  TUN() = default;
  ::common::Result<size_t> Read(std::span<uint8_t> buf) override;
  ::common::Result<size_t> Write(std::span<const uint8_t> packet) override;

  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that Close signals to end a pending read
  std::string name_;
  std::unique_ptr<iobased::Endpoint> endpoint_;
  std::mutex read_mu_, write_mu_, close_mu_;
  bool closed_ = false;
};

// Creates the TUN interface `name` with `mtu` (kDefaultMTU when 0). Errors: "create tun: ...",
// "get mtu: ...", "create endpoint: ...", "open tun: ..." for an unexpected fault; nothing
// stays open on failure.
[[nodiscard]] ::common::Result<std::unique_ptr<Device>> Open(const std::string& name, uint32_t mtu);

}  // namespace tunstack::core::device::tun
