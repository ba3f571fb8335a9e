#include "mpcore/speedtest/probe_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>

#include "tools/udpreflector/udpreflector.h"

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;

// Records every event and lets the test wait for a condition on them.
class WaitingObserver final : public Observer {
 public:
  std::string Name() const override { return "Direct"; }
  void Update(const RTTStats& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool(const std::vector<RTTStats>&)>& pred, milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  std::vector<RTTStats> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RTTStats> events_;
};

int BoundUdp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  return fd;
}

size_t Count(const std::vector<RTTStats>& es, bool lost) {
  size_t n = 0;
  for (const auto& e : es) n += e.Lost == lost;
  return n;
}

TEST(ProbeConnection, ChoosesTheFasterReflectorAndSeesItsLosses) {
  auto slow = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.3", .behaviour = {.delay = milliseconds(50)}});
  ASSERT_TRUE(slow) << slow.error().message();
  auto fast = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2", .behaviour = {.delay = milliseconds(20)}});
  ASSERT_TRUE(fast) << fast.error().message();
  ProbeConnectionOptions o{.name = "eth0",
                           .mode = "Direct",
                           .probe = {milliseconds(20), milliseconds(50), milliseconds(400)},
                           .check = {.DetectTimeout = milliseconds(300)},
                           .probe_addrs = {(*slow)->Address(), (*fast)->Address()}};
  ProbeConnection conn(BoundUdp(), o);
  auto events = std::make_shared<WaitingObserver>();
  conn.handler().AttachObserver(events);
  ASSERT_TRUE(conn.Start());

  // Normal probing of the 20 ms reflector: its samples reach the observer.
  ASSERT_TRUE(events->WaitFor([](const auto& es) { return Count(es, false) >= 5; }, milliseconds(10000)));
  EXPECT_EQ(conn.GetBestRemoteAddr(), (*fast)->Address());
  for (const auto& e : events->Events()) {
    EXPECT_GE(e.RTT, milliseconds(20));
    EXPECT_EQ(e.Name, "eth0");
  }
  const uint64_t slow_before = (*slow)->Received();

  // Silenced, it yields losses at the detect timeout.
  (*fast)->Set({.silent = true});
  ASSERT_TRUE(events->WaitFor([](const auto& es) { return Count(es, true) >= 2; }, milliseconds(10000)));
  for (const auto& e : events->Events()) {
    if (e.Lost) {
      EXPECT_EQ(e.RTT, milliseconds(300));
    }
  }
  auto stats = conn.handler().GetStats((*fast)->Address());
  ASSERT_TRUE(stats);
  EXPECT_LE(stats->Rx, stats->Tx);
  conn.Stop();
  // The slow reflector is not probed in normal probing.
  EXPECT_LE((*slow)->Received(), slow_before + 1);
}

TEST(ProbeConnection, StopWithoutStartAndTwice) {
  ProbeConnection conn(BoundUdp(), {.name = "x", .mode = "Direct"});
  conn.Stop();
  conn.Stop();
}

}  // namespace
}  // namespace mpcore::speedtest
