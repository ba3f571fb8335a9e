/*
 * Runs an echo server on a thread of its own and can make its answers wrong, late, doubled or
 * absent. Start launches the thread, which enters the namespace, opens the socket, reports the
 * port through a promise and stays in a poll loop. Incoming bytes pass through Note, which counts
 * and captures them, then Queue, which applies the mode, and Flush, which sends what is due. The
 * reply queue and the per-connection marks belong to the serving thread alone, while the capture
 * is shared with the test's thread under a mutex. An eventfd ends the loop.
 */
#include "tools/netns_fixture/reflectors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/netns_fixture/netns.h"

namespace tools::netns {
namespace {

using common::Fail;
using common::Result;
using Clock = std::chrono::steady_clock;

// A reply waiting for its time (kLate) or ready at once.
struct Pending {
  // Outside kLate this is the moment of queueing, so the next Flush sends the reply.
  Clock::time_point due;
  // The connection for TCP, the listening socket for UDP.
  int fd;
  std::string bytes;
  sockaddr_in to{};  // UDP only
};

// Bytes that never decode: no TAB for the UDP reply; a header claiming 4 GiB of payload for TCP.
std::string Garbage(bool tcp) {
  // The explicit length is needed because the bytes begin with NUL, where a plain C string would
  // end.
  if (tcp)
    return std::string("\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff",
                       20);
  return "garbage without separator";
}

class ReflectorImpl final : public Reflector {
 public:
  ReflectorImpl(ReflectorOptions options, bool tcp) : options_(std::move(options)), tcp_(tcp) {
    // Read from the member, since the parameter has been moved from.
    bind_ip_ = options_.bind_ip;
  }
  // The write wakes the poll in Serve. The eventfd is closed only after the join, because the loop
  // still polls it until then. After a failed Start the thread has ended but must still be joined.
  ~ReflectorImpl() override {
    const uint64_t one = 1;
    if (stop_fd_ >= 0) [[maybe_unused]]
      ssize_t n = ::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Result<void> Start() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
    std::promise<Result<uint16_t>> ready;
    auto fut = ready.get_future();
    // The namespace is entered on the new thread, since network namespaces are per thread on
    // Linux, and before Open, since a socket stays in the namespace it was created in. Each path
    // sets the promise once; otherwise fut.get() would not return.
    thread_ = std::thread([this, &ready] {
      if (!options_.netns.empty()) {
        if (auto r = EnterNamespace(options_.netns); !r) {
          ready.set_value(Fail(r.error()));
          return;
        }
      }
      auto port = Open();
      const bool ok = port.has_value();
      ready.set_value(std::move(port));
      if (ok) Serve();
      if (listen_fd_ >= 0) ::close(listen_fd_);
    });
    auto port = fut.get();
    if (!port) return Fail(port.error());
    port_ = *port;
    return {};
  }

  uint16_t port() const override { return port_; }
  uint64_t Received() const override { return received_.load(); }
  // Note raises the count while holding mu_, so no increment can slip in between the check and the
  // sleep.
  bool WaitReceived(uint64_t n, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.load() >= n; });
  }
  std::string Captured() const override {
    std::lock_guard lock(mu_);
    return captured_;
  }

 private:
  Result<uint16_t> Open() {
    listen_fd_ = ::socket(AF_INET, (tcp_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one, and getsockname reads it back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options_.bind_ip.c_str(), &sa.sin_addr) != 1) return Fail("bad bind ip");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return Fail(std::string("bind: ") + std::strerror(errno));
    if (tcp_ && ::listen(listen_fd_, 16) != 0) return Fail(std::string("listen: ") + std::strerror(errno));
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  void Queue(int fd, std::string bytes, const sockaddr_in& to) {
    switch (options_.mode) {
      case ReflectorMode::kSilent:
        return;
      case ReflectorMode::kGarbage:
        bytes = tcp_ ? Garbage(true) : Garbage(false);
        break;
      default:
        break;
    }
    // The delay is the same for each reply and the clock is steady, so due times never decrease
    // along the queue. Flush and Serve rely on this when they look only at the front.
    const auto due = options_.mode == ReflectorMode::kLate ? Clock::now() + options_.delay : Clock::now();
    const int copies = options_.mode == ReflectorMode::kTwice ? 2 : 1;
    for (int i = 0; i < copies; ++i) pending_.push_back({due, fd, bytes, to});
    // The garbage TCP answer is sent once per connection.
    if (tcp_ && options_.mode == ReflectorMode::kGarbage) garbage_sent_[fd] = true;
  }

  void Flush() {
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      if (tcp_) {
        // A reply that comes due after its connection was closed is dropped.
        if (closed_.count(p.fd)) continue;
        size_t off = 0;
        while (off < p.bytes.size()) {
          // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end
          // the test process.
          ssize_t n = ::send(p.fd, p.bytes.data() + off, p.bytes.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += size_t(n);
        }
      } else {
        ::sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
                 sizeof p.to);
      }
    }
  }

  void Note(const char* data, size_t n) {
    std::lock_guard lock(mu_);
    // With 65000 bytes captured and 1000 arriving, 536 are appended; the count still goes up by
    // one.
    if (captured_.size() < 65536) captured_.append(data, std::min(n, 65536 - captured_.size()));
    ++received_;
    cv_.notify_all();
  }

  void Serve() {
    std::vector<int> conns;
    std::vector<char> buf(65536);
    for (;;) {
      std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      int timeout_ms = -1;
      if (!pending_.empty()) {
        // Rounding up avoids waking too early: a reply due in 0.4 ms waits 1 ms instead of
        // spinning on a zero timeout. An empty queue blocks until a descriptor is ready.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().due - Clock::now());
        timeout_ms = int(std::max<int64_t>(0, wait.count()));
      }
      // After EINTR the revents are still zero, so the round goes on to Flush and polls again.
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        if (tcp_) {
          int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            // Descriptor numbers are reused, and a closed mark left from an earlier connection
            // would suppress the new one's replies.
            closed_.erase(c);
            garbage_sent_.erase(c);
            conns.push_back(c);
          }
        } else {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n =
              ::recvfrom(listen_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          // An empty datagram is valid input and is answered with the address prefix alone.
          if (n >= 0) {
            Note(buf.data(), size_t(n));
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            std::string reply = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)) + "\t";
            reply.append(buf.data(), size_t(n));
            Queue(listen_fd_, std::move(reply), from);
          }
        }
      }
      // Walks the list made before the accept above, so a new connection is first polled in the
      // next round, and erasing from conns does not disturb the loop.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          closed_[fds[i].fd] = true;
          ::close(fds[i].fd);
          std::erase(conns, fds[i].fd);
          continue;
        }
        Note(buf.data(), size_t(n));
        if (options_.mode == ReflectorMode::kGarbage && garbage_sent_.count(fds[i].fd)) continue;
        Queue(fds[i].fd, std::string(buf.data(), size_t(n)), {});
      }
      Flush();
    }
    for (int c : conns) ::close(c);
  }

  ReflectorOptions options_;
  bool tcp_;
  int stop_fd_ = -1;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> received_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string captured_;
  std::deque<Pending> pending_;
  std::map<int, bool> closed_;
  std::map<int, bool> garbage_sent_;
  std::thread thread_;
};

Result<std::unique_ptr<Reflector>> StartReflector(const ReflectorOptions& options, bool tcp) {
  auto r = std::make_unique<ReflectorImpl>(options, tcp);
  if (auto s = r->Start(); !s) return Fail(s.error());
  return std::unique_ptr<Reflector>(std::move(r));
}

}  // namespace

std::string Reflector::Address() const { return bind_ip_ + ":" + std::to_string(port()); }

Result<std::unique_ptr<Reflector>> StartTcpReflector(const ReflectorOptions& options) {
  return StartReflector(options, true);
}
Result<std::unique_ptr<Reflector>> StartUdpReflector(const ReflectorOptions& options) {
  return StartReflector(options, false);
}

}  // namespace tools::netns
