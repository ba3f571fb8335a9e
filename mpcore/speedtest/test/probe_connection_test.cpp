/*
 * Runs real probe connections over loopback UDP against reflectors whose delay is set per test, so
 * the address that should win is known in advance. Results come back through callbacks: an
 * observer gathers samples and a sink gathers best-address notices, both under a mutex with a
 * condition variable that the test thread waits on. Observers and sinks are in place before Start,
 * so the first events are not missed. The remaining tests cover the set-once rule of the shared
 * address and stopping a connection that was never started.
 */
#include "mpcore/speedtest/probe_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <optional>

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
  // The predicate runs with mu_ held, so it must look only at the vector it is given; calling
  // Events() from inside it would lock the same mutex twice. On timeout the result is the
  // predicate's last value.
  bool WaitFor(const std::function<bool(const std::vector<RTTStats>&)>& pred, milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  // Returns a copy, so the caller can loop over it while new samples keep arriving.
  std::vector<RTTStats> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RTTStats> events_;
};

// The port stays 0 from the zeroed sockaddr_in, so the system picks a free one and tests do not
// collide.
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
  // The comparison adds 1 for a match and 0 otherwise, so one helper counts both replies (lost
  // false) and losses (lost true).
  for (const auto& e : es) n += e.Lost == lost;
  return n;
}

TEST(ProbeConnection, ChoosesTheFasterReflectorAndSeesItsLosses) {
  auto slow = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.3", .behaviour = {.delay = milliseconds(50)}});
  ASSERT_TRUE(slow) << slow.error().message();
  auto fast = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2", .behaviour = {.delay = milliseconds(20)}});
  ASSERT_TRUE(fast) << fast.error().message();
  // The slow reflector is listed first, so picking the fast one cannot be a mere result of list
  // order.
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
    // The reflector holds each reply for 20 ms, so no answered probe can be quicker. A loss would
    // pass too, since it carries the 300 ms detect timeout as its RTT.
    EXPECT_GE(e.RTT, milliseconds(20));
    EXPECT_EQ(e.Name, "eth0");
  }
  // Taken once the choice is made. The final check allows one packet more than this, which leaves
  // room for a probe still on its way when the count was read.
  const uint64_t slow_before = (*slow)->Received();

  // Silenced, it yields losses at the detect timeout.
  (*fast)->Set({.silent = true});
  ASSERT_TRUE(events->WaitFor([](const auto& es) { return Count(es, true) >= 2; }, milliseconds(10000)));
  for (const auto& e : events->Events()) {
    if (e.Lost) {
      EXPECT_EQ(e.RTT, milliseconds(300));
    }
  }
  // Probes sent into the silence raise Tx without a matching Rx, so Rx may fall behind Tx but must
  // not exceed it.
  auto stats = conn.handler().GetStats((*fast)->Address());
  ASSERT_TRUE(stats);
  EXPECT_LE(stats->Rx, stats->Tx);
  conn.Stop();
  // The slow reflector is not probed in normal probing.
  EXPECT_LE((*slow)->Received(), slow_before + 1);
}

// Records the addresses a selection settles on.
class BestAddrSink final : public AccNotifySink {
 public:
  void NotifyEnableAcc(const EnableAccEvent&) override {}
  void NotifyDisableAcc(const DisableAccEvent&) override {}
  void NotifyBestProbeAddr(const BestProbeAddrEvent& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Gives the earliest notice, even if others have followed, or nullopt when none comes within the
  // limit. The caller must therefore check the result before reading it.
  std::optional<BestProbeAddrEvent> First(milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
    return events_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BestProbeAddrEvent> events_;
};

// The service-wide best address: the first connection's choice sets it, and a connection probes
// the service's address even when its own measurements favour another.
TEST(ProbeConnection, SelectionFollowsTheServiceWideBestAddress) {
  // The gap of 150 ms against 5 ms is wide enough that scheduling noise should not swap the two,
  // so a slow winner can only come from the shared address.
  auto slow = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.3", .behaviour = {.delay = milliseconds(150)}});
  ASSERT_TRUE(slow) << slow.error().message();
  auto fast = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2", .behaviour = {.delay = milliseconds(5)}});
  ASSERT_TRUE(fast) << fast.error().message();
  const std::string S = (*slow)->Address(), F = (*fast)->Address();
  // No reflector is started here, so probes to this address get no reply.
  const std::string unanswered = "127.0.0.9:9";
  struct Case {
    const char* name;
    std::vector<std::string> probe_addrs;
    std::string shared_before;
    std::string want;  // the connection's best address, the service's, and the notice's
  } cases[] = {
      {"first choice sets the service's address", {S, F}, "", F},
      {"the service's address wins over a faster one", {S, F}, S, S},
      {"no probe addresses: the service's address is used", {}, F, F},
      {"an unanswered first address is still a candidate", {unanswered}, "", unanswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, because a chosen address sticks until cleared and would decide
    // the next case. It and the sink are declared before the connection, which holds pointers to
    // both, so they are destroyed after it.
    SharedBestProbeAddr shared;
    // An empty shared_before means that no other connection has chosen yet. Otherwise this offer
    // plays the part of an earlier connection's choice.
    if (!c.shared_before.empty()) shared.Offer(c.shared_before);
    BestAddrSink sink;
    ProbeConnection conn(BoundUdp(), {.name = "eth0",
                                      .mode = "Direct",
                                      .probe = {milliseconds(20), milliseconds(50), milliseconds(400)},
                                      .check = {.DetectTimeout = milliseconds(300)},
                                      .probe_addrs = c.probe_addrs,
                                      .shared_best = &shared,
                                      .notify = &sink});
    ASSERT_TRUE(conn.Start());
    auto event = sink.First(milliseconds(10000));
    ASSERT_TRUE(event);
    // The notice, the connection and the shared object must agree. In the second case all three
    // name the slow reflector although the fast one answers 145 ms sooner.
    EXPECT_EQ(*event, (BestProbeAddrEvent{c.want, "eth0"}));
    EXPECT_EQ(conn.GetBestRemoteAddr(), c.want);
    EXPECT_EQ(shared.Get(), c.want);
    conn.Stop();
  }
}

TEST(ProbeConnection, SharedBestAddressIsSetOnceUntilCleared) {
  SharedBestProbeAddr shared;
  // An empty offer does not take the slot: the next real address is still accepted.
  EXPECT_EQ(shared.Offer(""), "");
  EXPECT_EQ(shared.Offer("192.0.2.1:8888"), "192.0.2.1:8888");
  // Offer returns the address in force, not the one passed in, so a later caller learns which
  // address it has to follow.
  EXPECT_EQ(shared.Offer("192.0.2.2:8888"), "192.0.2.1:8888");
  shared.Clear();
  EXPECT_EQ(shared.Get(), "");
  EXPECT_EQ(shared.Offer("192.0.2.2:8888"), "192.0.2.2:8888");
}

// Stop must return when there is nothing running to stop, and a repeated call must be harmless.
TEST(ProbeConnection, StopWithoutStartAndTwice) {
  ProbeConnection conn(BoundUdp(), {.name = "x", .mode = "Direct"});
  conn.Stop();
  conn.Stop();
}

}  // namespace
}  // namespace mpcore::speedtest
