/*
 * Moves UDP datagrams between a socket and its callers, one at a time or in batches, and never
 * waits in a send or receive. Socket calls hand back -errno on failure, so a full buffer, a
 * refused segmentation and a hard error are told apart by value. WriteBatch packs runs of
 * datagrams into segmented messages, and UdpBatchReader does the reverse on the way in, cutting
 * coalesced messages into entries that index its own buffers. In UdpConn the mutex covers
 * addresses and error records, but not the socket or the segmentation flag.
 */
#include "rodudo/udp_conn.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/log.h"

namespace rodudo {
namespace {

using common::conn::FromSockaddr;
using common::conn::ToSockaddr;

// Takes a negated errno, not errno itself. Both names are tested because POSIX lets them differ.
bool WouldBlock(long rc) { return rc == -EAGAIN || rc == -EWOULDBLOCK; }

// `rc` must be a negated errno; it is turned positive again for strerror, so -ECONNREFUSED from
// "write" reads "write: Connection refused".
common::Error ErrnoError(const char* call, long rc) {
  return common::Error(std::string(call) + ": " + std::strerror(static_cast<int>(-rc)));
}

class SystemSocketOps final : public SocketOps {
 public:
  long SendTo(int fd, std::span<const uint8_t> data, const Endpoint& to) override {
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(to, ss);
    const long rc = ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&ss), len);
    return rc < 0 ? -errno : rc;
  }
  int SendMmsg(int fd, std::span<mmsghdr> msgs) override {
    const int rc = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    return rc < 0 ? -errno : rc;
  }
  bool Segmentation() const override { return true; }
  long RecvFrom(int fd, std::span<uint8_t> buf, Endpoint* from) override {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const long rc = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc < 0) return -errno;
    // `from` is written only after a successful receive; a failed one leaves the caller's value as
    // it was.
    if (from) *from = FromSockaddr(ss);
    return rc;
  }
};

uint8_t* MapReadSlots(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null, so a null check would miss it.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace

// munmap needs the length again and the pointer does not carry it, so this product must stay equal
// to the one mapped in the constructor.
void UdpBatchReader::Unmap::operator()(uint8_t* p) const { ::munmap(p, kBatch * kSlotBytes); }

UdpBatchReader::UdpBatchReader()
    : bytes_(MapReadSlots(kBatch * kSlotBytes)), hdrs_(kBatch), iovs_(kBatch), addrs_(kBatch), controls_(kBatch) {
  // Room for 64 datagrams per message, the usual largest run; a longer one grows the list.
  datagrams_.reserve(kBatch * 64);
}

bool UdpBatchReader::EnableCoalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

namespace {

// The datagram size of a coalesced message, from its UDP_GRO control message; 0 when it has none.
size_t SegmentSizeOf(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    // The length test makes sure a whole int is present before it is copied out.
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      // A size of zero or less counts as none, so Read never steps by it.
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace

int UdpBatchReader::Read(int fd) {
  return Read(fd, [](int f, std::span<mmsghdr> msgs) {
    const int n = ::recvmmsg(f, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
    return n < 0 ? -errno : n;
  });
}

int UdpBatchReader::Read(int fd, const RecvMmsgCall& recv) {
  // Every header is rebuilt before each call, because the kernel overwrites the name length,
  // control length and flags with what it received. Left alone, they would limit the next call to
  // the sizes of the last one.
  for (size_t i = 0; i < kBatch; ++i) {
    iovs_[i] = iovec{bytes_.get() + i * kSlotBytes, kSlotBytes};
    std::memset(&hdrs_[i], 0, sizeof(mmsghdr));
    hdrs_[i].msg_hdr.msg_iov = &iovs_[i];
    hdrs_[i].msg_hdr.msg_iovlen = 1;
    hdrs_[i].msg_hdr.msg_name = &addrs_[i];
    hdrs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    hdrs_[i].msg_hdr.msg_control = controls_[i].data();
    hdrs_[i].msg_hdr.msg_controllen = kControlBytes;
  }
  const int n = recv(fd, std::span<mmsghdr>(hdrs_.data(), kBatch));
  // A failed call leaves the datagram list and message count of the previous Read in place.
  if (n < 0) return n;
  datagrams_.clear();
  messages_ = std::min(static_cast<size_t>(n), kBatch);
  for (size_t i = 0; i < messages_; ++i) {
    const size_t len = std::min<size_t>(hdrs_[i].msg_len, kSlotBytes);
    const size_t segment = SegmentSizeOf(hdrs_[i].msg_hdr);
    // Without a segment size the whole message is one datagram. With one, 3000 bytes at 1200
    // become pieces of 1200, 1200 and 600.
    const size_t step = segment == 0 ? std::max<size_t>(len, 1) : segment;
    size_t off = 0;
    // The body runs at least once, so an empty datagram still gets an entry, of length 0.
    do {
      const size_t piece = std::min(step, len - off);
      datagrams_.push_back({static_cast<uint32_t>(i * kSlotBytes + off), static_cast<uint32_t>(piece),
                            static_cast<uint32_t>(i)});
      off += piece;
    } while (off < len);
  }
  // Counts datagrams, not messages: a plain message and one cut into three give 4 here, while
  // Messages() gives 2.
  return static_cast<int>(datagrams_.size());
}

// The view points into the reader's buffers, which the next Read fills again, so use or copy it
// before then. `i` must be below the count Read returned.
std::span<const uint8_t> UdpBatchReader::Data(size_t i) const {
  const Datagram& d = datagrams_[i];
  return {bytes_.get() + d.offset, d.len};
}

// All pieces of one coalesced message share a slot, and so the sender address stored for it.
Endpoint UdpBatchReader::From(size_t i) const { return FromSockaddr(addrs_[datagrams_[i].slot]); }

SocketOps& SocketOps::System() {
  // A function-local static is built once, even under concurrent first calls, and lasts until
  // exit, so connections can hold a reference to it.
  static SystemSocketOps ops;
  return ops;
}

// `ops` is kept by reference and must outlive the connection. Its segmentation answer is read once
// here; afterwards only WriteBatch changes the flag.
UdpConn::UdpConn(std::shared_ptr<asio::ip::udp::socket> socket, std::vector<Endpoint> addrs, Endpoint current,
                 SocketOps& ops)
    : socket_(std::move(socket)), ops_(ops), segmentation_(ops.Segmentation()), addrs_(std::move(addrs)),
      current_(current) {}

void UdpConn::CountFailure(const common::Error& e) {
  std::lock_guard lock(mu_);
  // Only a change of error text is logged, so a repeating failure gives one line while the count
  // keeps rising. A successful write does not reset the text.
  if (!last_err_ || *last_err_ != e.message()) LOG_ERROR("Conn write err: {}", e.message());
  last_err_ = e.message();
  ++write_err_cnt_;
}

SendOutcome UdpConn::Write(std::span<const uint8_t> data) {
  // RemoteAddr copies the address under the lock and releases it, so the system call runs unlocked
  // and a concurrent address change affects only later writes.
  const Endpoint to = RemoteAddr();
  const long rc = ops_.SendTo(socket_->native_handle(), data, to);
  // A full buffer is not a failure, so it is neither counted nor logged.
  if (WouldBlock(rc)) return {0, true, std::nullopt};
  if (rc < 0) {
    auto e = ErrnoError("write", rc);
    CountFailure(e);
    return {0, false, e};
  }
  LOG_TRACE("Write {} total:{} from {} to {}", rc, data.size(), LocalAddr().ToString(), to.ToString());
  return {static_cast<size_t>(rc), false, std::nullopt};
}

namespace {

// Errors of a segmented message that mean the route cannot segment (the device has no checksum
// offload, or the kernel no segmentation), not that the datagrams cannot be sent.
bool SegmentationRefused(long rc) { return rc == -EIO || rc == -EINVAL || rc == -ENOPROTOOPT || rc == -EOPNOTSUPP; }

// Datagrams of msgs[from..] that go into one segmented message: the run of one size to one
// address (the last may be shorter, and ends the run), within the segment and byte limits.
size_t SegmentRun(std::span<const OutMessage> msgs, size_t from) {
  const OutMessage& first = msgs[from];
  const size_t size = first.data.size();
  // An empty datagram goes alone, since a segment size of zero could not describe it.
  if (size == 0) return 1;
  size_t n = 1, bytes = size;
  while (from + n < msgs.size() && n < kMaxSegments) {
    const OutMessage& m = msgs[from + n];
    // A larger datagram ends the run before itself, a shorter one joins and then ends it: sizes
    // 1200, 1200, 800, 1200 give 3, and 1200, 1200, 1300 give 2. At 1200 bytes each the byte limit
    // stops a run at 54, as 55 would make 66000.
    if (m.data.empty() || m.data.size() > size || !(m.to == first.to) || bytes + m.data.size() > kMaxSegmentedBytes) break;
    bytes += m.data.size();
    ++n;
    if (m.data.size() < size) break;
  }
  return n;
}

}  // namespace

SendOutcome UdpConn::WriteBatch(std::span<const OutMessage> msgs) {
  std::array<mmsghdr, kMaxBatch> hdrs;
  std::array<iovec, kMaxBatch> iovs;
  std::array<sockaddr_storage, kMaxBatch> addrs;
  std::array<size_t, kMaxBatch> counts;  // datagrams in each message
  // One UDP_SEGMENT control message per segmented message.
  union Control {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<Control, kMaxBatch> controls;
  // `done` counts datagrams the kernel has taken and moves only after a call succeeds, so it is
  // always the right place to resume. `next` runs ahead of it while a call is being prepared.
  size_t done = 0;
  while (done < msgs.size()) {
    // Messages of this call: each one datagram, or a segmented run sharing one address.
    size_t n = 0, next = done;
    while (next < msgs.size() && n < kMaxBatch) {
      // Headers are indexed by message but iovecs by datagram, so a run is also cut to the iovec
      // slots left: after a run of 50, the next may hold at most 14.
      const size_t run = std::min(segmentation_ ? SegmentRun(msgs, next) : size_t{1}, kMaxBatch - (next - done));
      std::memset(&hdrs[n], 0, sizeof(mmsghdr));
      for (size_t k = 0; k < run; ++k) {
        const OutMessage& m = msgs[next + k];
        // iovec has no const form; sending only reads the bytes.
        iovs[next - done + k] = iovec{const_cast<uint8_t*>(m.data.data()), m.data.size()};
      }
      hdrs[n].msg_hdr.msg_iov = &iovs[next - done];
      hdrs[n].msg_hdr.msg_iovlen = run;
      hdrs[n].msg_hdr.msg_name = &addrs[n];
      hdrs[n].msg_hdr.msg_namelen = ToSockaddr(msgs[next].to, addrs[n]);
      if (run > 1) {
        std::memset(&controls[n], 0, sizeof(Control));
        hdrs[n].msg_hdr.msg_control = controls[n].buf;
        // The control length must be set before CMSG_FIRSTHDR, which returns null when it is too
        // short for a header.
        hdrs[n].msg_hdr.msg_controllen = sizeof(controls[n].buf);
        cmsghdr* cm = CMSG_FIRSTHDR(&hdrs[n].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The size fits 16 bits: a run of two or more stays within kMaxSegmentedBytes, so its
        // first datagram is smaller than that.
        const uint16_t segment = static_cast<uint16_t>(msgs[next].data.size());
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      }
      counts[n] = run;
      next += run;
      ++n;
      if (next - done >= kMaxBatch) break;  // the iovec slots are used up
    }
    const int rc = ops_.SendMmsg(socket_->native_handle(), std::span(hdrs.data(), n));
    if (WouldBlock(rc)) return {done, true, std::nullopt};
    // sendmmsg returns an error only when its first message fails, so only that message decides.
    // If it was a single datagram, the error is not about segmentation.
    if (rc < 0 && counts[0] > 1 && SegmentationRefused(rc)) {
      // The route cannot segment: from now on every datagram is a message of its own.
      LOG_INFO("Segmented UDP send refused ({}): sending datagrams one by one", std::strerror(static_cast<int>(-rc)));
      segmentation_ = false;
      // Nothing of this round was sent, so the same datagrams are prepared again from `done`. With
      // the flag off each run is 1, so this branch cannot be taken twice in a row.
      continue;
    }
    if (rc < 0) {
      auto e = ErrnoError("sendmmsg", rc);
      CountFailure(e);
      return {done, false, e};
    }
    // The result counts messages: with counts of 3, 1 and 2 and a result of 2, `done` grows by 4.
    for (int i = 0; i < rc; ++i) done += counts[static_cast<size_t>(i)];
    // The kernel took fewer than offered: the socket is full, the rest waits for writability.
    if (static_cast<size_t>(rc) < n) return {done, true, std::nullopt};
  }
  LOG_TRACE("Write {} total:{} from {} to {}", done, msgs.size(), LocalAddr().ToString(), RemoteAddr().ToString());
  return {done, false, std::nullopt};
}

common::Result<common::conn::PacketRead> UdpConn::Read(std::span<uint8_t> buf) {
  common::conn::PacketRead r;
  const long rc = ops_.RecvFrom(socket_->native_handle(), buf, &r.from);
  if (WouldBlock(rc)) return common::Fail(common::Error("would block", common::ErrorKind::kTimeout));
  // Read errors go to the caller only; the failure count is for writes.
  if (rc < 0) return common::Fail(ErrnoError("read", rc));
  r.bytes = static_cast<size_t>(rc);
  return r;
}

void UdpConn::SetCurrentRemoteAddr(const Endpoint& addr) {
  std::lock_guard lock(mu_);
  current_ = addr;
}

Endpoint UdpConn::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<Endpoint> UdpConn::RemoteAddrs() const {
  std::lock_guard lock(mu_);
  return addrs_;
}

Endpoint UdpConn::LocalAddr() const {
  {
    std::lock_guard lock(mu_);
    if (local_) return *local_;
  }
  // The lock is not held during the system query, so two first callers may both ask and store the
  // answer.
  asio::error_code ec;
  auto ep = socket_->local_endpoint(ec);
  if (ec) return Endpoint{};
  Endpoint local(ep);
  // A bound socket keeps its address and port: ask the system only until it has a port.
  if (local.port != 0) {
    std::lock_guard lock(mu_);
    local_ = local;
  }
  return local;
}

uint64_t UdpConn::SendErrStats() const {
  std::lock_guard lock(mu_);
  return write_err_cnt_;
}

void UdpConn::Close() {
  LOG_INFO("Closing connection");
  asio::error_code ec;
  // The error_code overload keeps a failed close from throwing, and the code is dropped. The
  // socket is shared, so it closes for every holder.
  socket_->close(ec);
}

}  // namespace rodudo
