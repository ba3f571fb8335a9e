/*
 * Moves frames from one network device to another through a link model that decides when, and
 * whether, each one leaves. Run is the loop: it applies new settings, receives a batch, sends what
 * is due and sleeps until the next release, frame or wake-up. Frame bytes stay in pooled buffers
 * known by number, and the model is handed only those numbers. Other threads use Set, Snapshot and
 * Stop, which reach the loop through mutex-guarded copies, atomics and an eventfd and do not touch
 * the model.
 */
#include "tools/linkemu/forwarder.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace linkemu {

using common::Fail;
using common::Result;
using namespace std::chrono_literals;

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<int> PacketSocket(const std::string& ifname, bool receive, int* ifindex_out) {
  const unsigned ifindex = ::if_nametoindex(ifname.c_str());
  if (ifindex == 0) return Fail(Errno("device " + ifname));
  // Protocol 0 at creation: the socket sees nothing until it is bound to its device.
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket(AF_PACKET) for " + ifname));
  // Builds the message first, because close could overwrite errno.
  auto fail = [&](const std::string& what) {
    auto e = Errno(what + " on " + ifname);
    ::close(fd);
    return Fail(e);
  };
  const int one = 1;
  if (receive) {
    const int bytes = 32 << 20;
    // The FORCE option may exceed the system's buffer limit but needs CAP_NET_ADMIN; the plain
    // option is the fallback and is capped by that limit.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
      return fail("SO_RCVBUF");
    // The kernel's receive time of every frame is its arrival time, however late this thread runs.
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) return fail("SO_TIMESTAMPNS");
    // Frames this program sends on the device are not read back.
    if (::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0)
      return fail("PACKET_IGNORE_OUTGOING");
  } else {
    const int bytes = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
      return fail("SO_SNDBUF");
    if (::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0)
      return fail("PACKET_QDISC_BYPASS");
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = int(ifindex);
  // ETH_P_ALL takes in frames of every protocol. Protocol 0 keeps the sending socket from
  // receiving, so nothing piles up in a socket that is not read.
  sll.sll_protocol = receive ? htons(ETH_P_ALL) : 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return fail("bind");
  *ifindex_out = int(ifindex);
  return fd;
}

}  // namespace

Forwarder::Forwarder(uint64_t seed, const Settings& initial)
    : core_(seed, common::MonoTime::now()), pending_(initial) {
  // Applied directly, since Run has not started and no other thread can be using the model.
  core_.Apply(common::MonoTime::now(), initial);
}

Result<std::unique_ptr<Forwarder>> Forwarder::Open(const std::string& from_if, const std::string& to_if,
                                                   uint64_t seed, const Settings& initial) {
  std::unique_ptr<Forwarder> f(new Forwarder(seed, initial));
  int ignored = 0;
  auto rx = PacketSocket(from_if, true, &ignored);
  if (!rx) return Fail(rx.error());
  // Stored at once so that the destructor closes it if a later step fails.
  f->rx_fd_ = *rx;
  auto tx = PacketSocket(to_if, false, &f->to_ifindex_);
  if (!tx) return Fail(tx.error());
  f->tx_fd_ = *tx;
  f->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->wake_fd_ < 0) return Fail(Errno("eventfd"));
  f->released_.reserve(kBatch * 4);
  return f;
}

Forwarder::~Forwarder() {
  for (int fd : {rx_fd_, tx_fd_, wake_fd_})
    if (fd >= 0) ::close(fd);
}

// The eventfd adds up writes until it is read, so several wakes may merge into one, and a wake
// sent before the loop sleeps is not lost.
void Forwarder::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Forwarder::Stop() {
  // Set before the wake-up, so that the loop finds the flag when it comes round.
  stop_ = true;
  Wake();
}

// Publishes the settings under a new generation number, then waits up to two seconds for Run to
// apply them. Without a running loop it returns false, and the settings stay pending.
bool Forwarder::Set(const Settings& settings) {
  std::unique_lock lock(mu_);
  pending_ = settings;
  const uint64_t gen = ++generation_;
  // Released before the wake-up because Run needs this mutex to pick up the settings.
  lock.unlock();
  Wake();
  lock.lock();
  // The comparison is >= because one pass may cover several calls: if generations 4 and 5 are both
  // pending, Run applies only 5 and both callers are done.
  return cv_.wait_for(lock, 2s, [&] { return applied_ >= gen; });
}

// Returns the copy Run made in its latest round, so the model's live counters are not read across
// threads.
Counters Forwarder::Snapshot() {
  std::lock_guard lock(mu_);
  return counters_;
}

// Hands out up to n buffer numbers, growing the pool by whole chunks while it is below kMaxFrames.
// It may give fewer than n, and returns false only when it gives none. Whoever takes a number must
// put it back in free_ or pass it to the model.
bool Forwarder::TakeFrames(size_t n, std::vector<uint32_t>& out) {
  while (free_.size() < n && chunks_.size() * kChunk < kMaxFrames) {
    const uint32_t base = uint32_t(chunks_.size() * kChunk);
    chunks_.push_back(std::make_unique<uint8_t[]>(kChunk * kFrameBytes));
    // Pushed in descending order so the lowest number of the chunk is at the end, where buffers
    // are taken from.
    for (uint32_t i = kChunk; i-- > 0;) free_.push_back(base + i);
  }
  const size_t take = std::min(n, free_.size());
  out.assign(free_.end() - long(take), free_.end());
  free_.resize(free_.size() - take);
  return take > 0;
}

// Reads up to kBatch waiting frames without blocking and offers them to the model with their
// arrival times. A non-zero result tells Run to look for more before it sleeps.
size_t Forwarder::ReceiveBatch() {
  std::vector<uint32_t>& handles = batch_;
  if (!TakeFrames(kBatch, handles)) {
    // Every buffer is held: the frame that waits is dropped so the socket does not fill up.
    uint8_t scratch[64];
    // With MSG_TRUNC the call returns the frame's full length although only 64 bytes are copied,
    // so the drop is counted at its real size.
    const ssize_t n = ::recv(rx_fd_, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return 0;
    core_.CountDrop(DropCause::kOverflow, uint32_t(n));
    return 1;
  }
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  alignas(cmsghdr) uint8_t control[kBatch][CMSG_SPACE(sizeof(timespec))];
  for (size_t i = 0; i < handles.size(); ++i) {
    iovs[i] = {Frame(handles[i]), kFrameBytes};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  const int got = ::recvmmsg(rx_fd_, msgs, unsigned(handles.size()), MSG_DONTWAIT, nullptr);
  const int n = got < 0 ? 0 : got;
  const TimePoint now = common::MonoTime::now();
  // Kernel receive times are wall-clock times; this moves them onto the monotonic clock.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t wall_now_ns = int64_t(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
  TimePoint previous = TimePoint::min();
  for (int i = 0; i < n; ++i) {
    const uint32_t len = msgs[i].msg_len;
    TimePoint arrival = now;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      // Working with the frame's age avoids a fixed offset between the clocks: a stamp 300 µs
      // behind the wall clock becomes now minus 300 µs.
      const int64_t age_ns = wall_now_ns - (int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
      // A stamp from the future or older than a second (a wall-clock step, a stamp that is not a
      // receive time) is not believed.
      if (age_ns >= 0 && age_ns <= 1'000'000'000) arrival = now - Duration(age_ns);
    }
    // Arrival times never go backwards within the batch.
    arrival = std::max(arrival, previous);
    previous = arrival;
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
      core_.CountDrop(DropCause::kOversize, len);
      free_.push_back(handles[size_t(i)]);
    } else if (!core_.Offer(arrival, len, handles[size_t(i)])) {
      // The model refused the frame, so its buffer is free again. An accepted buffer stays out of
      // the pool until SendDue gets its number back.
      free_.push_back(handles[size_t(i)]);
    }
  }
  // Buffers that received nothing go back; without this each short batch would drain the pool.
  for (size_t i = size_t(n); i < handles.size(); ++i) free_.push_back(handles[i]);
  return size_t(n);
}

// Takes everything due from the model and sends it in release order, at most kBatch frames per
// call. Buffers return to the pool only after the sends, as the kernel reads from them until then.
void Forwarder::SendDue() {
  released_.clear();
  core_.Release(common::MonoTime::now(), released_);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_ll to[kBatch];
  size_t i = 0;
  while (i < released_.size()) {
    size_t count = 0;
    size_t index[kBatch];
    for (; i < released_.size() && count < kBatch; ++i) {
      const auto& r = released_[i];
      // A released frame that is not to be sent only gives its buffer back.
      if (!r.send) {
        free_.push_back(r.handle);
        continue;
      }
      uint8_t* frame = Frame(r.handle);
      to[count] = {};
      to[count].sll_family = AF_PACKET;
      to[count].sll_ifindex = to_ifindex_;
      // The EtherType follows two 6-byte addresses and is already in network order, so it is
      // copied unchanged. Shorter frames leave the field at zero.
      if (r.bytes >= 14) std::memcpy(&to[count].sll_protocol, frame + 12, 2);
      iovs[count] = {frame, r.bytes};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name = &to[count];
      msgs[count].msg_hdr.msg_namelen = sizeof to[count];
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      // Skipped frames make message slots and released_ positions differ: if entry 1 of 0, 1, 2 is
      // skipped, slots 0 and 1 map to 0 and 2.
      index[count++] = i;
    }
    size_t done = 0;
    while (done < count) {
      // Returns how many frames went out before the first failure. If 10 of 32 are sent, the next
      // call starts at frame 10 and fails there if that one is refused; the loop then goes on from
      // 11.
      const int sent = ::sendmmsg(tx_fd_, msgs + done, unsigned(count - done), MSG_DONTWAIT);
      if (sent > 0) {
        done += size_t(sent);
        continue;
      }
      // The frame at `done` was refused (a full device queue, a device gone down): drop it.
      core_.CountDrop(DropCause::kSend, released_[index[done]].bytes);
      ++done;
    }
    for (size_t k = 0; k < count; ++k) free_.push_back(released_[index[k]].handle);
  }
}

void Forwarder::Run() {
  // Release times are kept to the microsecond, not to the default 50 µs timer slack.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (realtime_) {
    // Ahead of ordinary processes, so a busy machine does not delay releases; the thread sleeps
    // whenever it has nothing due, and the kernel's real-time throttling bounds it anyway.
    sched_param p{};
    p.sched_priority = 10;
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
  }
  uint64_t seen_generation = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    // The atomic check spares the loop the mutex in rounds without new settings.
    if (generation_.load(std::memory_order_acquire) != seen_generation) {
      std::lock_guard lock(mu_);
      // Read again under the mutex, so that the number belongs to the settings in pending_ even if
      // another Set came in between.
      seen_generation = generation_.load();
      core_.Apply(common::MonoTime::now(), pending_);
      applied_ = seen_generation;
      cv_.notify_all();
    }
    // Receiving comes before sending so that a frame with no delay can leave in the same round.
    const size_t received = ReceiveBatch();
    SendDue();
    {
      std::lock_guard lock(mu_);
      counters_ = core_.counters();
    }
    if (received > 0) continue;

    timespec ts{};
    // A null timeout sleeps until a frame or a wake-up arrives, which is right when the model
    // holds nothing to release.
    timespec* timeout = nullptr;
    if (auto next = core_.NextRelease()) {
      // A release already overdue gives zero, so ppoll only checks the descriptors; a negative
      // timeout would be an error.
      const auto wait = std::max(Duration(0), *next - common::MonoTime::now());
      ts.tv_sec = time_t(wait.count() / 1'000'000'000);
      ts.tv_nsec = long(wait.count() % 1'000'000'000);
      timeout = &ts;
    }
    pollfd fds[2] = {{rx_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::ppoll(fds, 2, timeout, nullptr) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      // Resets the eventfd; left readable, it would make every later ppoll return at once.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
  }
}

}  // namespace linkemu
