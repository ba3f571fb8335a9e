/*
 * Opens and configures a kernel TUN descriptor, then moves packets through it from coroutines or
 * by direct calls. OpenTunFd does the system setup and NativeTun::Open wraps the result. Read and
 * Write try the system call first and wait on the event loop only when it would block, which
 * relies on the non-blocking mode set at opening. ReadWithin and WriteNow bypass the event loop.
 * All four check closed_, which Close sets once and nothing clears.
 */
#include "mpcore/tun/device.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mpcore::tun {

namespace {
// Delivers a wait's error as a value instead of an exception, so Read and Write can look at
// closed_ before judging it.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// Probed once, on first use; later calls reuse the answer.
const char* DevicePath() {
  static const char* path = [] {
    struct stat st;
    return ::stat("/dev/tun", &st) == 0 ? "/dev/tun" : "/dev/net/tun";
  }();
  return path;
}

common::Error Errno(const std::string& what, int e) {
  return common::Error(what + ": " + std::strerror(e), common::ErrorKind::kGeneric, static_cast<uint32_t>(e));
}
}  // namespace

common::Result<int> OpenTunFd(const std::string& name, bool offload) {
  // IFNAMSIZ counts the terminating zero, so the longest name is one byte shorter; the memset
  // below supplies that zero.
  if (name.empty() || name.size() >= IFNAMSIZ) return common::Fail("invalid tun name " + name);
  const int fd = ::open(DevicePath(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return common::Fail(Errno(std::string("open ") + DevicePath(), errno));
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return common::Fail(Errno("TUNSETIFF " + name, e));
  }
  if (offload) {
    // The kernel's header size must equal what HeaderBytes reports, or packets would be parsed at
    // the wrong start. The size is passed by pointer, the feature bits by value.
    int hdr = static_cast<int>(kVnetHeaderBytes);
    const unsigned long features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0 || ::ioctl(fd, TUNSETOFFLOAD, features) < 0) {
      const int e = errno;
      ::close(fd);
      return common::Fail(Errno("TUNSETOFFLOAD " + name, e));
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int e = errno;
    ::close(fd);
    return common::Fail(Errno("set non-blocking", e));
  }
  return fd;
}

NativeTun::NativeTun(asio::any_io_executor ex, int fd, size_t header_bytes) : fd_(ex, fd), header_bytes_(header_bytes) {}

NativeTun::~NativeTun() { Close(); }

common::Result<std::unique_ptr<NativeTun>> NativeTun::Open(asio::any_io_executor ex, const std::string& name,
                                                            bool offload) {
  // Any failure here, not just refused offloads, leads to the plain attempt, whose error is the
  // one reported. Callers learn which mode they got from HeaderBytes.
  if (offload) {
    if (auto fd = OpenTunFd(name, true)) return std::make_unique<NativeTun>(ex, *fd, kVnetHeaderBytes);
  }
  auto fd = OpenTunFd(name, false);
  if (!fd) return common::Fail(fd.error());
  return std::make_unique<NativeTun>(ex, *fd, 0);
}

asio::awaitable<common::Result<size_t>> NativeTun::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) co_return common::Fail("file already closed", common::ErrorKind::kClosed);
    const ssize_t n = ::read(fd_.native_handle(), buf.data(), buf.size());
    if (n >= 0) co_return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EINTR) co_return common::Fail(Errno("read", errno));
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, kTok);
    // Closing the descriptor cancels the wait with an error, so closed_ is tested first and the
    // caller sees kClosed, not a cancelled wait. The object must still exist when the coroutine
    // resumes.
    if (closed_) co_return common::Fail("file already closed", common::ErrorKind::kClosed);
    if (ec) co_return common::Fail(Errno("wait", ec.value()));
  }
}

asio::awaitable<common::Result<size_t>> NativeTun::Write(std::span<const uint8_t> packet) {
  for (;;) {
    if (closed_) co_return common::Fail("file already closed", common::ErrorKind::kClosed);
    const ssize_t n = ::write(fd_.native_handle(), packet.data(), packet.size());
    if (n >= 0) co_return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EINTR) co_return common::Fail(Errno("write", errno));
    // A full device queue suspends the writer here and the same packet is tried again, so the
    // caller's bytes must stay valid until Write finishes.
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_write, kTok);
    if (closed_) co_return common::Fail("file already closed", common::ErrorKind::kClosed);
    if (ec) co_return common::Fail(Errno("wait", ec.value()));
  }
}

common::Result<size_t> NativeTun::ReadWithin(std::span<uint8_t> buf, std::chrono::milliseconds wait) {
  if (closed_) return common::Fail("file already closed", common::ErrorKind::kClosed);
  pollfd p{fd_.native_handle(), POLLIN, 0};
  // A negative timeout would make poll wait without limit, so it is raised to 0.
  const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
  if (r < 0 && errno != EINTR) return common::Fail(Errno("poll", errno));
  // An interrupted poll also counts as no packet, so 0 can come back before `wait` has passed.
  if (r <= 0) return size_t{0};
  const ssize_t n = ::read(fd_.native_handle(), buf.data(), buf.size());
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EINTR) return size_t{0};
  return common::Fail(Errno("read", errno));
}

common::Result<void> NativeTun::WriteNow(std::span<const uint8_t> packet) {
  if (closed_) return common::Fail("file already closed", common::ErrorKind::kClosed);
  for (;;) {
    if (::write(fd_.native_handle(), packet.data(), packet.size()) >= 0) return {};
    // Only an interrupted call is retried; a full queue (EAGAIN) is returned as an error because
    // nothing here waits.
    if (errno != EINTR) return common::Fail(Errno("write", errno));
  }
}

// Repeated calls do nothing, which lets the destructor call it after an explicit Close.
void NativeTun::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  fd_.close(ec);
}

}  // namespace mpcore::tun
