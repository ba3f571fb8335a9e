/*
 * Bridges an asynchronous SOCKS5 UDP association to the blocking, poll-based probe loop. A private
 * thread runs the io_context, where the association is opened, read, written and closed. Replies
 * cross to the probe thread through a bounded queue under mu_, with an eventfd as the readable
 * signal; sends cross the other way as spawned coroutines. Open must succeed before the socket is
 * used, and Close ends the private thread.
 */
#include "mpcore/speedtest/socks_probe_socket.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "mpcore/socks5/client.h"

namespace mpcore::speedtest {
namespace {

using common::conn::Endpoint;
using common::conn::PacketConn;

// Errors in a row after which the reader gives the association up (a socket error that repeats
// at once would otherwise spin).
constexpr int kMaxReadErrors = 100;

class SocksProbeSocket final : public ProbeSocket {
 public:
  // The work guard keeps io_.run() from returning while no operation is pending. A failed eventfd
  // is reported by Open, as a constructor has no result to return.
  explicit SocksProbeSocket(size_t max_queued)
      : max_queued_(max_queued), event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), work_(io_.get_executor()) {}
  ~SocksProbeSocket() override {
    Close();
    if (event_fd_ >= 0) ::close(event_fd_);
  }

  common::Result<void> Open(const SocksProbeOptions& o) {
    if (event_fd_ < 0) return common::Fail(std::string("eventfd: ") + std::strerror(errno));
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool abandoned = false;  // Open gave up waiting: a late association is closed at once
      common::Result<std::unique_ptr<PacketConn>> result = common::Fail("no result");
    };
    // Shared with the completion handler, because Open may time out and return while the
    // association is still in progress; a local on the stack would be gone by then.
    auto outcome = std::make_shared<Outcome>();
    auto client = std::make_shared<socks5::Client>(o.server, socks5::Auth{o.user, o.pass});
    asio::co_spawn(
        io_,
        [client]() -> asio::awaitable<common::Result<std::unique_ptr<PacketConn>>> {
          const Endpoint any(asio::ip::address_v4::any(), 0);
          co_return co_await client->ListenUDP(any);
        },
        [outcome](std::exception_ptr e, common::Result<std::unique_ptr<PacketConn>> r) {
          std::unique_lock lock(outcome->mu);
          if (outcome->abandoned) {
            lock.unlock();
            if (!e && r) (*r)->Close();  // closed and freed here, on the thread that owns it
            return;
          }
          outcome->result = e ? common::Result<std::unique_ptr<PacketConn>>(common::Fail("association failed"))
                              : std::move(r);
          outcome->done = true;
          outcome->cv.notify_all();
        });
    thread_ = std::thread([this] { io_.run(); });
    std::unique_lock lock(outcome->mu);
    if (!outcome->cv.wait_for(lock, o.open_timeout, [&] { return outcome->done; })) {
      // Set under the same lock the handler takes, so exactly one side ends up with a late
      // association: either Open sees done, or the handler sees the mark and closes it.
      outcome->abandoned = true;
      return common::Fail(o.server + " connect error: timeout");
    }
    if (!outcome->result) return common::Fail(outcome->result.error());
    conn_ = std::move(*outcome->result);
    local_ = conn_->LocalAddr().ToString();
    // Spawned only after conn_ and local_ are set, since the read loop uses both from the other
    // thread.
    asio::co_spawn(io_, ReadLoop(), asio::detached);
    return {};
  }

  int PollFd() const override { return event_fd_; }
  std::string LocalAddr() const override { return local_; }

  // Success means the datagram was handed to the private thread, not that it left; a later write
  // error is only logged by Write. The data is copied because the caller's buffer may be gone by
  // the time the coroutine runs.
  common::Result<void> SendTo(const sockaddr_in& to, std::span<const uint8_t> data) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return common::Fail("association closed");
    }
    const Endpoint dst(asio::ip::address_v4(ntohl(to.sin_addr.s_addr)), ntohs(to.sin_port));
    auto bytes = std::make_shared<std::vector<uint8_t>>(data.begin(), data.end());
    asio::co_spawn(io_, Write(std::move(bytes), dst), asio::detached);
    return {};
  }

  // The eventfd is reset only when the queue is found empty, under the same lock ReadLoop holds to
  // push and signal, so no wake-up is lost. With three replies queued the counter is 3; three
  // calls return them and the fourth reads it back to 0. The descriptor is non-blocking, so
  // reading a zero counter returns at once.
  std::optional<ProbeDatagram> Recv(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(event_fd_, &n, sizeof n);
      return std::nullopt;
    }
    auto [bytes, from] = std::move(queue_.front());
    queue_.pop_front();
    const size_t n = std::min(bytes.size(), buf.size());
    std::memcpy(buf.data(), bytes.data(), n);
    return ProbeDatagram{n, std::move(from)};
  }

  // A thread that was never started or is already joined makes this a no-op, so it can be
  // repeated. io_.stop() is needed because a read still suspended would otherwise keep run()
  // going. It must not be called on the private thread, which cannot join itself.
  void Close() override {
    if (!thread_.joinable()) return;
    // The association ends on the thread that owns it; then nothing is left to run.
    asio::post(io_, [this] {
      if (conn_) conn_->Close();
      work_.reset();
      io_.stop();
    });
    thread_.join();
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  // The coroutine's own shared_ptr keeps the bytes alive until the write completes.
  asio::awaitable<void> Write(std::shared_ptr<std::vector<uint8_t>> bytes, Endpoint to) {
    auto r = co_await conn_->WriteTo(*bytes, to);
    if (!r) LOG_DEBUG("[Metric] socks probe to {}: {}", to.ToString(), r.error().message());
  }

  asio::awaitable<void> ReadLoop() {
    std::vector<uint8_t> buf(65536);  // any datagram fits: a longer one would stay queued
    int errors = 0;
    for (;;) {
      auto r = co_await conn_->ReadFrom(buf);
      if (!r) {
        // A closed association (the proxy ended the control connection) reads nothing more; a
        // malformed datagram from the relay is skipped.
        if (r.error().Is(common::ErrorKind::kClosed) || ++errors >= kMaxReadErrors) {
          LOG_WARN("[Metric] socks probe socket {} closed: {}", local_, r.error().message());
          break;
        }
        continue;
      }
      errors = 0;
      std::lock_guard lock(mu_);
      // A full queue drops the newest reply and keeps the older ones. No signal is needed then, as
      // the descriptor is still readable from the replies already queued.
      if (queue_.size() >= max_queued_) continue;
      queue_.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + long(r->bytes)), r->from.ToString());
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(event_fd_, &one, sizeof one);
    }
    // From here on SendTo fails, but replies already queued can still be taken by Recv.
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  const size_t max_queued_;
  const int event_fd_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<PacketConn> conn_;
  std::string local_;
  std::mutex mu_;  // the queue and the closed mark
  std::deque<std::pair<std::vector<uint8_t>, std::string>> queue_;
  bool closed_ = false;
};

}  // namespace

common::Result<std::unique_ptr<ProbeSocket>> OpenSocksProbeSocket(const SocksProbeOptions& options) {
  auto s = std::make_unique<SocksProbeSocket>(options.max_queued);
  if (auto r = s->Open(options); !r) return common::Fail(r.error());
  return std::unique_ptr<ProbeSocket>(std::move(s));
}

}  // namespace mpcore::speedtest
