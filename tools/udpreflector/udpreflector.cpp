/*
 * Echoes UDP datagrams back with the sender's address in front, from one poll loop on its own
 * thread. Each datagram is counted, checked against the current behaviour for dropping, and turned
 * into an answer that waits in a queue until it is due. The queue belongs to the loop alone; the
 * behaviour is shared with callers under one mutex, and the received count is raised under another
 * so that waiters are woken reliably.
 */
#include "tools/udpreflector/udpreflector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/server_thread.h"

namespace tools::udpreflector {
namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  Clock::time_point due;
  std::string bytes;
  sockaddr_in to{};
  bool wrong_sender = false;
};

// Returns a bound IPv4 socket, or -1 with nothing left open. With port 0 the system picks one, so
// the real port is read back with getsockname; `bound` may be null.
int OpenBound(const std::string& ip, uint16_t port, uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  socklen_t len = sizeof(sa);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound) *bound = ntohs(sa.sin_port);
  return fd;
}

class Impl final : public UdpReflector {
 public:
  // `o_` is declared before `b_` and `rng_`, so it is already filled when they are initialised
  // from it.
  explicit Impl(Options o) : o_(std::move(o)), b_(o_.behaviour), rng_(o_.seed) { bind_ip_ = o_.bind_ip; }
  ~Impl() override { thread_.Stop(); }

  common::Result<void> Start() {
    auto port = thread_.Start(o_.netns, [this](int stop_fd, const netns::ServerThread::Ready& ready) {
      uint16_t port = 0;
      const int fd = OpenBound(o_.bind_ip, o_.port, &port);
      // The second socket takes a system-chosen port and is used just for wrong-sender answers;
      // the loop never reads from it.
      const int other = OpenBound(o_.bind_ip, 0, nullptr);
      if (fd < 0 || other < 0) {
        ready(common::Fail(std::string("udpreflector: bind: ") + std::strerror(errno)));
        if (fd >= 0) ::close(fd);
        if (other >= 0) ::close(other);
        return;
      }
      ready(port);
      Serve(fd, other, stop_fd);
      ::close(fd);
      ::close(other);
    });
    if (!port) return std::unexpected(port.error());
    port_ = *port;
    return {};
  }

  uint16_t port() const override { return port_; }
  void Set(const Behaviour& b) override {
    // Applies to datagrams handled from now on; answers already queued keep their text and due
    // time.
    std::lock_guard lock(mu_);
    b_ = b;
  }
  uint64_t Received() const override { return received_.load(); }
  uint64_t Answered() const override { return answered_.load(); }
  bool WaitReceived(uint64_t n, std::chrono::milliseconds limit) override {
    std::unique_lock lock(wait_mu_);
    return wait_cv_.wait_for(lock, limit, [&] { return received_.load() >= n; });
  }

 private:
  void Serve(int fd, int other, int stop_fd) {
    std::deque<Pending> pending;
    while (true) {
      // With nothing queued, poll blocks until a datagram or the stop signal. Otherwise it wakes
      // for the oldest answer: 7.9 ms left gives 7, and an overdue one gives 0 rather than a
      // negative value, which would block.
      int timeout = -1;
      if (!pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now()).count();
        timeout = int(std::max<long long>(left, 0));
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      ::poll(p, 2, timeout);
      // Stopping discards the answers still queued.
      if (p[1].revents) return;
      while (!pending.empty() && pending.front().due <= Clock::now()) {
        const Pending& r = pending.front();
        ::sendto(r.wrong_sender ? other : fd, r.bytes.data(), r.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&r.to), sizeof(r.to));
        ++answered_;
        pending.pop_front();
      }
      if (!(p[0].revents & POLLIN)) continue;
      char buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      // MSG_DONTWAIT keeps a false readiness report from blocking the thread here, where it could
      // not see the stop signal.
      const ssize_t n = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard lock(wait_mu_);
        ++received_;
      }
      wait_cv_.notify_all();
      Behaviour b;
      bool drop = false;
      {
        // The settings are copied in one go, so a concurrent Set cannot mix two behaviours in one
        // answer. A random number is drawn only when `loss` is positive and `silent` is off, so
        // other datagrams do not advance the seeded sequence.
        std::lock_guard lock(mu_);
        b = b_;
        drop = b.silent || (b.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < b.loss) ||
               std::find(b.silent_ports.begin(), b.silent_ports.end(), ntohs(from.sin_port)) != b.silent_ports.end();
      }
      if (drop) continue;
      char ip[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      std::string text = !b.address_text.empty() ? b.address_text
                         : b.with_port          ? std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))
                                                : std::string(ip);
      std::string reply = text + "\t" + std::string(buf, size_t(n));
      if (reply.size() < b.oversize_to) reply.append(b.oversize_to - reply.size(), 'x');
      Pending r{Clock::now() + b.delay, std::move(reply), from, b.wrong_sender};
      // Answers keep their order of arrival; a shorter delay set later waits behind earlier ones.
      if (!pending.empty() && r.due < pending.back().due) r.due = pending.back().due;
      // Due times never decrease along the queue, so checking the front is enough. An answer due
      // at 100 ms followed by one due at 15 ms makes the second wait until 100 ms.
      pending.push_back(std::move(r));
    }
  }

  Options o_;
  std::mutex mu_;
  Behaviour b_;
  std::mt19937_64 rng_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> received_{0}, answered_{0};
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  // Being declared last, it is also destroyed first.
  netns::ServerThread thread_;  // last: stopped before the members its loop uses go away
};

}  // namespace

common::Result<std::unique_ptr<UdpReflector>> StartUdpReflector(const Options& options) {
  auto s = std::make_unique<Impl>(options);
  if (auto r = s->Start(); !r) return std::unexpected(r.error());
  return std::unique_ptr<UdpReflector>(std::move(s));
}

}  // namespace tools::udpreflector
