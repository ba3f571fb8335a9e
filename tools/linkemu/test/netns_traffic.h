// Small traffic tools for the namespaced emulator tests: ICMP echo, a UDP sender and a counting
// sink, and a TCP bulk transfer with a goodput meter. Sockets are opened inside a namespace with
// RunIn and then used from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "tools/netns_fixture/netns.h"

namespace linkemu::testing {

using Clock = std::chrono::steady_clock;
using common::Fail;
using common::Result;

// Port 0 asks bind for a port chosen by the system, which LocalPort can read back afterwards.
inline sockaddr_in Ipv4(const std::string& ip, uint16_t port = 0) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// A socket of `type` opened in `ns` and bound to ip:0 (or ip:port).
inline Result<int> SocketIn(const tools::netns::Namespace& ns, int type, int protocol, const std::string& ip,
                            uint16_t port = 0) {
  // `fd` and `err` carry the outcome out of the callback: `r` only tells whether RunIn worked, a
  // negative `fd` that a socket call failed.
  int fd = -1;
  std::string err;
  auto r = tools::netns::RunIn(ns, [&] {
    // Linux ties a socket to the network namespace of the thread that creates it, so this call has
    // to run inside RunIn.
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
      err = std::string("socket: ") + std::strerror(errno);
      return;
    }
    // 16 MiB. The FORCE option may pass the system's limit but needs privilege; if it is refused,
    // the socket keeps its former buffer.
    const int big = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in sa = Ipv4(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      err = std::string("bind ") + ip + ": " + std::strerror(errno);
      ::close(fd);
      // Back to -1, so that the check after RunIn returns `err` and not a closed descriptor.
      fd = -1;
    }
  });
  if (!r) return Fail(r.error());
  if (fd < 0) return Fail(err);
  return fd;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// False on timeout and on a poll error alike. True can also mean an error condition on the socket,
// so the read that follows may still fail.
inline bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(limit.count())) > 0;
}

// Wall clock, because the kernel's SO_TIMESTAMPNS stamps use it too; Ping subtracts one from the
// other.
inline int64_t WallNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ICMP echo from `from_ip` in `ns` to `to_ip`: round-trip times of `count` echoes sent one after
// the other (nullopt for an echo without answer in `limit`). The answer's time is the kernel's
// receive time, so a late wake-up of the calling thread does not count.
inline Result<std::vector<std::optional<Clock::duration>>> Ping(const tools::netns::Namespace& ns,
                                                                const std::string& from_ip,
                                                                const std::string& to_ip, int count,
                                                                std::chrono::milliseconds limit) {
  auto fd = SocketIn(ns, SOCK_RAW, IPPROTO_ICMP, from_ip);
  if (!fd) return Fail(fd.error());
  const int one = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  std::vector<std::optional<Clock::duration>> rtts;
  // Raw ICMP sockets also see messages meant for others; this id and the sequence number pick out
  // our answers.
  const uint16_t id = uint16_t(::getpid() ^ 0x5a5a);
  const sockaddr_in to = Ipv4(to_ip);
  for (int seq = 1; seq <= count; ++seq) {
    uint8_t pkt[64] = {};
    icmphdr* h = reinterpret_cast<icmphdr*>(pkt);
    h->type = ICMP_ECHO;
    h->un.echo.id = htons(id);
    h->un.echo.sequence = htons(uint16_t(seq));
    // Internet checksum: add the big-endian 16-bit words, fold the carries back in, invert. The
    // checksum field must still be zero here. With id 0x1234 and sequence 1: 0x0800 + 0x1234 +
    // 0x0001 = 0x1a35, inverted 0xe5ca.
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof pkt; i += 2) sum += uint32_t(pkt[i] << 8 | pkt[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    h->checksum = htons(uint16_t(~sum));
    // Two clocks: the steady one drives the deadline, the wall one is compared with the kernel's
    // receive stamp.
    const auto sent = Clock::now();
    const int64_t sent_wall_ns = WallNs();
    ::sendto(*fd, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::optional<Clock::duration> rtt;
    const auto deadline = sent + limit;
    // Unrelated messages lead to another turn but don't move the deadline.
    while (!rtt && Clock::now() < deadline) {
      // The cast rounds down: with 0.4 ms left it gives 0, and poll would return at once and make
      // the loop spin. The extra millisecond prevents that.
      if (!WaitReadable(*fd, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) +
                                 std::chrono::milliseconds(1)))
        break;
      uint8_t buf[1500];
      alignas(cmsghdr) uint8_t control[64];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(*fd, &msg, 0);
      // Fallback for a message that carries no kernel stamp.
      int64_t rx_wall_ns = WallNs();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          rx_wall_ns = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
      // The int cast keeps the comparison signed, so a failed recvmsg (-1) is skipped here too.
      if (n < int(sizeof(iphdr) + sizeof(icmphdr))) continue;
      // A raw IPv4 socket delivers the IP header as well. Its low nibble counts 32-bit words: 0x45
      // gives 5 * 4 = 20 bytes.
      const size_t ihl = size_t(buf[0] & 0x0f) * 4;
      const icmphdr* r = reinterpret_cast<const icmphdr*>(buf + ihl);
      // A late answer to an earlier echo fails the sequence test and is not taken for the current
      // one.
      if (r->type == ICMP_ECHOREPLY && ntohs(r->un.echo.id) == id && ntohs(r->un.echo.sequence) == seq)
        rtt = std::chrono::nanoseconds(rx_wall_ns - sent_wall_ns);
    }
    rtts.push_back(rtt);
  }
  ::close(*fd);
  return rtts;
}

// Receives numbered datagrams (8-byte sequence number first) on its own thread and records the
// arrival time of each.
class UdpSink {
 public:
  // Takes over `fd`, which the destructor closes.
  explicit UdpSink(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
  ~UdpSink() {
    // Loop notices the flag within about 50 ms. Closing comes after the join, so the thread can't
    // touch a closed or reused descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return LocalPort(fd_); }
  // Waits until the datagram numbered `seq` has arrived.
  bool WaitFor(uint64_t seq, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The size test comes first because `seen_` reaches only to the highest number received so
    // far.
    return cv_.wait_for(lock, limit, [&] { return seen_.size() > seq && seen_[seq]; });
  }
  // Counts arrivals, so a duplicated datagram counts twice here, unlike in Distinct.
  bool WaitCount(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrivals_.size() >= n; });
  }
  // Distinct sequence numbers below `limit` that arrived.
  size_t Distinct(uint64_t limit) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // If 0, 1 and 3 arrived, a limit of 3 gives 2 and a limit of 10 gives 3.
    for (uint64_t s = 0; s < std::min<uint64_t>(limit, seen_.size()); ++s) n += seen_[s];
    return n;
  }
  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void Loop() {
    uint8_t buf[2048];
    while (!stop_) {
      if (!WaitReadable(fd_, std::chrono::milliseconds(50))) continue;
      // Linux may report a socket readable and then drop the datagram for a bad checksum; a
      // blocking recv could then hang the destructor's join.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 8) continue;
      uint64_t seq;
      std::memcpy(&seq, buf, 8);
      // Bounds the resize below, so that one stray datagram can't make `seen_` huge.
      if (seq > 10'000'000) continue;
      std::lock_guard lock(mu_);
      if (seen_.size() <= seq) seen_.resize(seq + 1);
      seen_[seq] = true;
      arrivals_.push_back(Clock::now());
      cv_.notify_all();
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> seen_;
  std::vector<Clock::time_point> arrivals_;
  // Declared last: the thread starts in the initializer list and uses the members above, which
  // must be constructed by then.
  std::thread thread_;
};

// The number goes out in host byte order, as Loop reads it. `bytes` should be at least 8, since
// Loop drops shorter datagrams; sizes above 2048 are cut.
inline void SendNumbered(int fd, const sockaddr_in& to, uint64_t seq, size_t bytes = 200) {
  uint8_t buf[2048] = {};
  std::memcpy(buf, &seq, 8);
  ::sendto(fd, buf, std::min(bytes, sizeof buf), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A TCP bulk transfer: the receiver in one namespace records its cumulative byte count over
// time; the sender writes as fast as it can until stopped.
class TcpTransfer {
 public:
  static Result<std::unique_ptr<TcpTransfer>> Start(const tools::netns::Namespace& sender_ns,
                                                    const std::string& sender_ip,
                                                    const tools::netns::Namespace& receiver_ns,
                                                    const std::string& receiver_ip) {
    auto lfd = SocketIn(receiver_ns, SOCK_STREAM, 0, receiver_ip);
    if (!lfd) return Fail(lfd.error());
    if (::listen(*lfd, 1) != 0) return Fail("listen");
    auto cfd = SocketIn(sender_ns, SOCK_STREAM, 0, sender_ip);
    if (!cfd) return Fail(cfd.error());
    const sockaddr_in to = Ipv4(receiver_ip, LocalPort(*lfd));
    // Connecting before accept works on one thread because the kernel completes the handshake into
    // the listen backlog.
    if (::connect(*cfd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      return Fail(std::string("connect: ") + std::strerror(errno));
    const int afd = ::accept4(*lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(*lfd);
    if (afd < 0) return Fail("accept");
    std::unique_ptr<TcpTransfer> t(new TcpTransfer(*cfd, afd));
    return t;
  }
  ~TcpTransfer() {
    // The shutdowns wake threads blocked in send or recv; only after both joins are the
    // descriptors closed.
    stop_ = true;
    ::shutdown(send_fd_, SHUT_RDWR);
    ::shutdown(recv_fd_, SHUT_RDWR);
    sender_.join();
    receiver_.join();
    ::close(send_fd_);
    ::close(recv_fd_);
  }
  // Bytes received between `from` and `to` after the first byte, in bits per second.
  double GoodputBps(Clock::duration from, Clock::duration to) {
    std::lock_guard lock(mu_);
    if (samples_.empty()) return 0;
    const auto t0 = samples_.front().first;
    // Running total at the last sample not later than `t`. With totals 1000, 5000 and 9000 at 0, 1
    // and 2 s, the range 1 s to 2 s gives 4000 bytes, or 32000 bit/s. `from` must be below `to`.
    auto at = [&](Clock::time_point t) {
      uint64_t bytes = 0;
      for (auto& [when, total] : samples_)
        if (when <= t) bytes = total;
      return bytes;
    };
    const uint64_t b = at(t0 + to) - at(t0 + from);
    return double(b) * 8 / std::chrono::duration<double>(to - from).count();
  }
  // Time of the first received byte.
  std::optional<Clock::time_point> FirstByte() {
    std::lock_guard lock(mu_);
    if (samples_.empty()) return std::nullopt;
    return samples_.front().first;
  }

 private:
  TcpTransfer(int send_fd, int recv_fd) : send_fd_(send_fd), recv_fd_(recv_fd) {
    sender_ = std::thread([this] {
      std::vector<char> buf(64 * 1024, 'x');
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the process.
      while (!stop_)
        if (::send(send_fd_, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
    });
    receiver_ = std::thread([this] {
      std::vector<char> buf(256 * 1024);
      uint64_t total = 0;
      while (!stop_) {
        const ssize_t n = ::recv(recv_fd_, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += uint64_t(n);
        // Taken after recv, so readers of the samples never wait for network data.
        std::lock_guard lock(mu_);
        samples_.emplace_back(Clock::now(), total);
      }
    });
  }
  int send_fd_, recv_fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, uint64_t>> samples_;
  std::thread sender_, receiver_;
};

}  // namespace linkemu::testing
