// The UDP connection of a path: one socket (possibly shared by several paths), the gateway
// addresses this connection may send to, the current one, single and batched writes, and a
// count of failed writes.
//
// Writes never wait. A socket whose send buffer is full reports "would block" apart from errors,
// so the caller (the path's send queue) waits until the socket is writable and sends the rest.
// System calls go through SocketOps so tests can fail them.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/ip/udp.hpp>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/read_ready.h"
#include "common/conn/conn.h"
#include "common/error.h"

namespace rodudo {

using common::conn::Endpoint;

// The socket calls the connection makes; each returns what the system call returns, with -errno
// in place of -1.
class SocketOps {
 public:
  virtual ~SocketOps() = default;
  virtual long SendTo(int fd, std::span<const uint8_t> data, const Endpoint& to) = 0;
  virtual int SendMmsg(int fd, std::span<mmsghdr> msgs) = 0;
  virtual long RecvFrom(int fd, std::span<uint8_t> buf, Endpoint* from) = 0;
  // Whether SendMmsg may be given segmented messages: several datagrams of one size (the last may
  // be shorter) to one address in one message, their size in a UDP_SEGMENT control message.
  virtual bool Segmentation() const { return false; }
  // The real calls, never waiting (MSG_DONTWAIT).
  static SocketOps& System();
};

// One datagram of a batch: its bytes and destination.
struct OutMessage {
  std::span<const uint8_t> data;
  Endpoint to;
};

// What a write did: `sent` bytes (Write) or datagrams (WriteBatch) went out; then either all was
// sent, or the socket would block (send the rest once it is writable), or a hard error stopped it.
struct SendOutcome {
  size_t sent = 0;
  bool would_block = false;
  std::optional<common::Error> error;
};

// The most datagrams one batched call sends.
inline constexpr size_t kMaxBatch = 64;
// A segmented message: at most this many datagrams and bytes.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 65000;

// Reads the datagrams waiting on a socket in batches, one system call per batch, into buffers of
// its own. A socket with coalescing on (EnableCoalescing) may hand over a run of datagrams of one
// sender as one message, with their size in a UDP_GRO control message; Read cuts such a message
// back into its datagrams (the last may be shorter), so callers always see single datagrams.
class UdpBatchReader {
 public:
  // Messages per system call, and the buffer of each: room for the largest UDP payload, so a
  // coalesced run (at most 64 KiB) always arrives whole. The buffers are mapped apart from the
  // heap and not cleared: their pages are only touched by what arrives, and all of them go back
  // to the system with the reader (a heap block of this size would stay with the process and
  // fragment its heap as sockets come and go).
  static constexpr size_t kBatch = 16;
  static constexpr size_t kSlotBytes = 65536;

  UdpBatchReader();
  UdpBatchReader(const UdpBatchReader&) = delete;
  UdpBatchReader& operator=(const UdpBatchReader&) = delete;

  // Asks the kernel to hand coalesced runs to this socket (UDP_GRO). Everything read from the
  // socket afterwards must go through a batch reader, which splits them. False when the kernel
  // refuses (the socket then keeps receiving single datagrams).
  static bool EnableCoalescing(int fd);

  // Reads what waits without waiting: the number of datagrams read (then Data and From of each),
  // or -errno (-EAGAIN when none waits).
  int Read(int fd);
  // The same with the system call made by `recv` (recvmmsg without waiting: the number of
  // messages, or -errno), so callers can route it through a seam of their own.
  using RecvMmsgCall = std::function<int(int fd, std::span<mmsghdr> msgs)>;
  int Read(int fd, const RecvMmsgCall& recv);
  std::span<const uint8_t> Data(size_t i) const;
  Endpoint From(size_t i) const;
  // Messages the last successful Read took from the socket (fewer than its datagrams when some
  // arrived coalesced).
  size_t Messages() const { return messages_; }
  // What a Read that returned `n` tells a wait on the socket (common/async/read_ready.h):
  // nothing yet on -EAGAIN; the socket emptied by a batch short of its messages; more may wait
  // after a full batch; an error completes the wait with `n` left for the caller to look at.
  common::async::ReadStep StepOf(int n) const {
    if (n == -EAGAIN || n == -EWOULDBLOCK) return common::async::ReadStep::kAgain;
    if (n >= 0 && messages_ < kBatch) return common::async::ReadStep::kDrained;
    return common::async::ReadStep::kMore;
  }

 private:
  struct Datagram {
    uint32_t offset;  // into bytes_
    uint32_t len;
    uint32_t slot;  // the message it came in (its sender)
  };
  static constexpr size_t kControlBytes = 64;

  struct Unmap {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Unmap> bytes_;
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<std::array<uint8_t, kControlBytes>> controls_;
  std::vector<Datagram> datagrams_;
  size_t messages_ = 0;
};

class UdpConn {
 public:
  // `addrs` must hold at least one address; `current` is one of them.
  UdpConn(std::shared_ptr<asio::ip::udp::socket> socket, std::vector<Endpoint> addrs, Endpoint current,
          SocketOps& ops = SocketOps::System());

  // Sends `data` as one datagram to the current address.
  SendOutcome Write(std::span<const uint8_t> data);
  // Sends the messages in order with as few system calls as the kernel allows (up to kMaxBatch
  // per call); stops at "would block" or at the first hard error. Where the socket calls allow
  // it, a run of datagrams of one size to one address goes down as one segmented message (the
  // kernel cuts it, so the network sees the same datagrams); when the socket's route cannot
  // segment (no checksum offload), the connection sends them one by one from then on.
  SendOutcome WriteBatch(std::span<const OutMessage> msgs);
  // Segmented messages are still tried.
  bool Segmenting() const { return segmentation_; }
  // Reads one waiting datagram; the error has kind kTimeout ("would block") when none waits.
  [[nodiscard]] common::Result<common::conn::PacketRead> Read(std::span<uint8_t> buf);

  void SetCurrentRemoteAddr(const Endpoint& addr);
  Endpoint RemoteAddr() const;
  std::vector<Endpoint> RemoteAddrs() const;
  // The socket's own address (the empty endpoint when the socket has none); read from the system
  // until the socket is bound to a port, then kept.
  Endpoint LocalAddr() const;
  // Failed writes so far.
  uint64_t SendErrStats() const;
  // Logs "Closing connection" and closes the socket.
  void Close();

  asio::ip::udp::socket& Socket() { return *socket_; }

 private:
  void CountFailure(const common::Error& e);

  std::shared_ptr<asio::ip::udp::socket> socket_;
  SocketOps& ops_;
  bool segmentation_;  // strand-confined, as writes are
  mutable std::mutex mu_;  // guards the fields below
  std::vector<Endpoint> addrs_;
  Endpoint current_;
  mutable std::optional<Endpoint> local_;  // the socket's address once it has a port
  uint64_t write_err_cnt_ = 0;
  std::optional<std::string> last_err_;
};

}  // namespace rodudo
