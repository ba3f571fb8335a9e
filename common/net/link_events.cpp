/*
 * Receives the kernel's link and address notifications over a non-blocking netlink socket and
 * splits them into messages. A caller opens the socket, calls ReadLinkDatagram until it reports
 * kWouldBlock, and hands each datagram to ParseLinkMessages. The parser keeps no state and adds to
 * the caller's counts without resetting them.
 */
#include "common/net/link_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace common::net {
namespace {

constexpr size_t kMinReadBytes = 8192;

// Copies instead of casting, so `p` needs no alignment. Netlink fields are in host byte order and
// need no swap.
template <typename T>
T ReadHost(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::vector<LinkMessage> ParseLinkMessages(std::span<const uint8_t> datagram, LinkParseCounts& counts) {
  std::vector<LinkMessage> out;
  size_t off = 0;
  // `off` never passes the end, so the unsigned subtraction cannot wrap.
  while (datagram.size() - off >= sizeof(nlmsghdr)) {
    const uint8_t* p = datagram.data() + off;
    const auto len = ReadHost<uint32_t>(p);
    const auto type = ReadHost<uint16_t>(p + 4);
    // `len` includes the header. A smaller value would make the payload size wrap, and 0 would
    // never advance. Messages found before the bad one are still returned.
    if (len < sizeof(nlmsghdr) || len > datagram.size() - off) {
      ++counts.malformed;
      return out;
    }
    const size_t payload = len - sizeof(nlmsghdr);
    const uint8_t* body = p + sizeof(nlmsghdr);
    if (type == kNewLink) {
      // An ifinfomsg is 16 bytes with the interface index at offset 4.
      if (payload < 16) {
        ++counts.short_heads;
      } else {
        out.push_back({type, ReadHost<int32_t>(body + 4)});
      }
    } else if (type == kNewAddr || type == kDelAddr) {
      // An ifaddrmsg is 8 bytes, its index also at offset 4 but unsigned.
      if (payload < 8) {
        ++counts.short_heads;
      } else {
        out.push_back({type, static_cast<int32_t>(ReadHost<uint32_t>(body + 4))});
      }
    } else {
      ++counts.skipped_types;
    }
    // Messages start on 4-byte boundaries, so a length of 30 steps 32. The last one may lack its
    // padding: with 30 bytes left, stepping 32 would pass the end, hence the break.
    const size_t step = NLMSG_ALIGN(len);
    if (step >= datagram.size() - off) break;
    off += step;
  }
  return out;
}

Result<int> OpenLinkEventSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_pid = 0;
  sa.nl_groups = kLinkEventGroups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(std::string("bind: ") + std::strerror(e));
  }
  return fd;
}

LinkReadStatus ReadLinkDatagram(int fd, std::vector<uint8_t>& out, Error* error) {
  // The size of the waiting datagram, without taking it.
  uint8_t probe = 0;
  // MSG_TRUNC returns the full length although the buffer holds one byte, and MSG_PEEK leaves the
  // datagram queued.
  const ssize_t want = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (want < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return LinkReadStatus::kWouldBlock;
    // The receive buffer overflowed and notifications were lost; the socket itself remains usable,
    // so this is kept apart from kError.
    if (e == ENOBUFS) return LinkReadStatus::kOverrun;
    if (error) *error = Error(std::string("read: ") + std::strerror(e));
    return LinkReadStatus::kError;
  }
  out.resize(std::max(kMinReadBytes, static_cast<size_t>(want)));
  const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return LinkReadStatus::kWouldBlock;
    if (e == ENOBUFS) return LinkReadStatus::kOverrun;
    if (error) *error = Error(std::string("read: ") + std::strerror(e));
    return LinkReadStatus::kError;
  }
  // MSG_TRUNC reports the real length here too, so a cut-off datagram is detected and not parsed
  // as if complete.
  if (static_cast<size_t>(n) > out.size()) {
    if (error) *error = Error("read: datagram grew between peek and read");
    return LinkReadStatus::kError;
  }
  out.resize(static_cast<size_t>(n));
  return LinkReadStatus::kOk;
}

}  // namespace common::net
