/*
 * Creates a kernel TUN interface and drives it as the device beneath an iobased::Endpoint. Open
 * sets up the descriptor, the wake eventfd, the MTU and the endpoint in that order; the endpoint's
 * loops then call back into Read, TryRead, Write and WriteSegmented. The descriptor is
 * non-blocking, so waiting happens in poll, which also watches wake_fd_. Close signals that
 * eventfd, waits for the loops and only then releases the descriptors. With vnet_ set, a virtio
 * header travels beside each packet in a separate iovec, so the endpoint sees bare IP packets.
 */
#include "tunstack/core/device/tun/tun.h"

#include "tunstack/core/device/tun/virtio.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

namespace tunstack::core::device::tun {

namespace {

// Reads errno, so call it before anything that may overwrite it, such as the ::close calls on the
// error paths.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Sets (mtu > 0) or reads the interface MTU through an ioctl socket.
::common::Result<uint32_t> InterfaceMTU(const std::string& name, uint32_t set_mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ::common::Fail(Errno("socket"));
  ifreq ifr{};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (set_mtu > 0) {
    ifr.ifr_mtu = static_cast<int>(set_mtu);
    if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) {
      auto e = Errno("set mtu");
      ::close(s);
      return ::common::Fail(e);
    }
  }
  if (::ioctl(s, SIOCGIFMTU, &ifr) < 0) {
    auto e = Errno("SIOCGIFMTU");
    ::close(s);
    return ::common::Fail(e);
  }
  ::close(s);
  return static_cast<uint32_t>(ifr.ifr_mtu);
}

// Opens "/dev/net/tun" as the interface `name`: with the virtio header and the checksum and TCP
// segmentation offloads when `offload`, else plain. Sets `*actual` to the interface's name.
::common::Result<int> OpenDescriptor(const std::string& name, bool offload, std::string* actual) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ::common::Fail(Errno("open /dev/net/tun"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = Errno("TUNSETIFF");
    ::close(fd);
    return ::common::Fail(e);
  }
  if (offload) {
    int header = static_cast<int>(kVirtioHeaderBytes);
    const unsigned long features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // The kernel must use the header size that ReadOnce strips and WriteWithHeader prepends, or
    // packet boundaries would shift.
    if (::ioctl(fd, TUNSETVNETHDRSZ, &header) < 0 || ::ioctl(fd, TUNSETOFFLOAD, features) < 0) {
      auto e = Errno("TUNSETOFFLOAD");
      ::close(fd);
      return ::common::Fail(e);
    }
  }
  *actual = ifr.ifr_name;
  return fd;
}

}  // namespace

::common::Result<std::unique_ptr<Device>> Open(const std::string& name, uint32_t mtu, bool offload) {
  try {
    if (name.size() >= IFNAMSIZ) return ::common::Fail("create tun: interface name too long");
    uint32_t apply = mtu == 0 ? kDefaultMTU : mtu;
    std::unique_ptr<TUN> t(new TUN());
    // The offloads are a speed-up only: a kernel that refuses them gets a plain device (the
    // failed attempt's descriptor is closed, which removes its interface again).
    auto fd = offload ? OpenDescriptor(name, true, &t->name_) : ::common::Result<int>(::common::Fail(""));
    // Recorded before the plain fallback, so a device opened by the second attempt keeps vnet_
    // false and does no header handling.
    t->vnet_ = fd.has_value();
    if (!fd) fd = OpenDescriptor(name, false, &t->name_);
    if (!fd) return ::common::Fail(fd.error().Wrap("create tun"));
    // From here `t` owns the descriptor, and each early return closes what was opened through
    // ~TUN.
    t->fd_ = *fd;
    t->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t->wake_fd_ < 0) return ::common::Fail("create tun: " + Errno("eventfd"));
    if (auto set = InterfaceMTU(t->name_, apply); !set) return ::common::Fail(set.error().Wrap("create tun"));
    auto got = InterfaceMTU(t->name_, 0);
    if (!got) return ::common::Fail(got.error().Wrap("get mtu"));
    // Uses the MTU read back from the kernel. The offset is 0 because the header has its own
    // buffer and needs no room before the packet.
    auto ep = iobased::Endpoint::New(*t, *got, 0);
    if (!ep) return ::common::Fail(ep.error().Wrap("create endpoint"));
    t->endpoint_ = std::move(*ep);
    return std::unique_ptr<Device>(std::move(t));
  } catch (const std::exception& e) {
    return ::common::Fail(std::string("open tun: ") + e.what());
  }
}

TUN::~TUN() { (void)Close(); }

::common::Result<std::optional<size_t>> TUN::ReadOnce(std::span<uint8_t> buf) {
  ssize_t r;
  if (!vnet_) {
    r = ::read(fd_, buf.data(), buf.size());
  } else {
    std::array<uint8_t, kVirtioHeaderBytes> header{};
    iovec iov[2] = {{header.data(), header.size()}, {buf.data(), buf.size()}};
    r = ::readv(fd_, iov, 2);
    if (r >= 0) {
      // Length 0 tells the endpoint to skip this read, whereas nullopt would mean that nothing was
      // ready and end its batch.
      if (static_cast<size_t>(r) < kVirtioHeaderBytes) return std::optional<size_t>(0);
      const size_t n = static_cast<size_t>(r) - kVirtioHeaderBytes;
      // A cut packet is reported at its full length and dropped by the endpoint as it is.
      if (n <= buf.size() && !FinishPacket(ParseVirtioHeader(header), buf.first(n))) return std::optional<size_t>(0);
      return std::optional<size_t>(n);
    }
  }
  if (r >= 0) return std::optional<size_t>(static_cast<size_t>(r));
  // Neither case is a failure: Read goes back to poll, and TryRead reports nothing ready.
  if (errno == EAGAIN || errno == EINTR) return std::optional<size_t>();
  return ::common::Fail(Errno("read"));
}

::common::Result<size_t> TUN::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ::common::Fail(Errno("poll"));
    }
    // Checked before the device, so closing wins even while packets are still waiting to be read.
    if (fds[1].revents != 0) return ::common::Fail("device closed", ::common::ErrorKind::kClosed);
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return ::common::Fail("device read failed");
    auto r = ReadOnce(buf);
    if (!r) return ::common::Fail(r.error());
    if (*r) return **r;
  }
}

::common::Result<std::optional<size_t>> TUN::TryRead(std::span<uint8_t> buf) {
  // Does not look at wake_fd_; a close is noticed by the next Read.
  std::lock_guard lock(read_mu_);
  return ReadOnce(buf);
}

::common::Result<size_t> TUN::Write(std::span<const uint8_t> packet) {
  // Packets leave complete: an all-zero header asks for no checksum and no segmentation.
  static constexpr std::array<uint8_t, kVirtioHeaderBytes> kNoOffload{};
  return WriteWithHeader(vnet_ ? std::span<const uint8_t>(kNoOffload) : std::span<const uint8_t>(), packet);
}

::common::Result<size_t> TUN::WriteSegmented(std::span<uint8_t> packet, uint16_t segment_size) {
  if (!vnet_) return Write(packet);
  auto header = PrepareSegmentation(packet, segment_size);
  // Without a header for segmentation, the packet goes out whole.
  if (!header) return Write(packet);
  return WriteWithHeader(*header, packet);
}

::common::Result<size_t> TUN::WriteWithHeader(std::span<const uint8_t> header, std::span<const uint8_t> packet) {
  std::lock_guard lock(write_mu_);
  // iovec has no const form; writev only reads these buffers.
  iovec iov[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                  {const_cast<uint8_t*>(packet.data()), packet.size()}};
  // A plain device skips the header entry: writev then gets one iovec, starting at iov[1].
  const int first = header.empty() ? 1 : 0;
  for (;;) {
    ssize_t r = ::writev(fd_, iov + first, 2 - first);
    // Success counts one packet, not its bytes.
    if (r >= 0) return size_t{1};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      // After EINTR the revents fields still hold their initial 0, so the code falls through and
      // retries the write.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return ::common::Fail(Errno("poll"));
      if (fds[1].revents != 0) return ::common::Fail("device closed", ::common::ErrorKind::kClosed);
      continue;
    }
    return ::common::Fail(Errno("write"));
  }
}

::common::Result<void> TUN::Close() {
  // Held through the whole teardown, so a concurrent second call returns only once the device is
  // closed.
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  // The counter is never read back, so wake_fd_ stays readable and ends later polls as well as a
  // pending one.
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Both loops must be gone before the descriptors close; otherwise a loop could use a descriptor
  // number the system has already reused.
  if (endpoint_) {
    endpoint_->Close();
    endpoint_->Wait();
  }
  ::common::Result<void> result;
  if (fd_ >= 0 && ::close(fd_) < 0) result = ::common::Fail(Errno("close"));
  fd_ = -1;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  return result;
}

}  // namespace tunstack::core::device::tun
