// Multipath end to end on shaped links: our client session in the device namespace (its own
// thread, so the socket manager and network monitor see the device's interfaces), `mpecho` on two
// gateway addresses, two uplinks of 50 Mbit/s at 20 and 60 ms RTT through the link emulator
// (tools/netns_fixture/topology.h). Every case echoes one stream of kTransferBytes and checks the
// SHA-256 of what came back.
//
// Size: 16 MiB each way, not 64 MiB: under the sanitizer build a 64 MiB echo takes minutes. The
// full size runs from a release build with MPE2E_TRANSFER_MIB=64 in the environment, and the
// benchmark (tools/mpbench, scenario G4) fails a link under a 15 s download.
//
// What is read: the client's log (a file of its own, so the path lines can be searched), mpecho's
// standard error for the gateway's lines, the emulator's counters for traffic per uplink.
// Nothing here asserts on speed; the goodput recovery time after a failure is printed only.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/testing/data.h"
#include "common/testing/pki.h"
#include "rodudo/path_stats.h"
#include "rodudo/session.h"
#include "tools/netns_fixture/topology.h"

namespace {

using namespace std::chrono_literals;
using common::testing::RandomBytes;
using common::testing::Sha256;
using rodudo::SessionPtr;
using rodudo::StreamPtr;
using tools::netns::Topology;
using Clock = std::chrono::steady_clock;

// The echoed size: 16 MiB, or MPE2E_TRANSFER_MIB (1 to 1024).
size_t TransferBytes() {
  const char* v = std::getenv("MPE2E_TRANSFER_MIB");
  const long mib = v ? std::strtol(v, nullptr, 10) : 0;
  return size_t(mib >= 1 && mib <= 1024 ? mib : 16) << 20;
}
const size_t kTransferBytes = TransferBytes();
constexpr double kLinkMbit = 50;
// More than a path's pings and acknowledgements carry in the seconds of a transfer: the path
// carries data. (How much a recovered path gets depends on the scheduler and the machine's load.)
constexpr uint64_t kDataNotPings = 64 << 10;

// Progress of one echoed transfer, shared between the session's strand and the test thread.
struct Transfer {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, uint64_t>> arrivals;  // (time, cumulative bytes read)
  std::vector<uint8_t> echo;
  std::optional<common::Error> error;

  void Arrived(size_t n) {
    const uint64_t total = received.fetch_add(n) + n;
    std::lock_guard lock(mu);
    arrivals.emplace_back(Clock::now(), total);
  }
};

// Writes `data` on a new stream, half-closes it and reads the echo to its end.
asio::awaitable<void> Echo(SessionPtr session, std::span<const uint8_t> data, std::shared_ptr<Transfer> t) {
  auto opened = session->OpenStream();
  if (!opened) {
    t->error = opened.error();
    co_return;
  }
  StreamPtr s = *opened;
  auto ex = co_await asio::this_coro::executor;
  auto write_done = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [s, data, t, write_done]() -> asio::awaitable<void> {
        constexpr size_t kChunk = 64 * 1024;
        for (size_t off = 0; off < data.size(); off += kChunk) {
          const auto n = std::min(kChunk, data.size() - off);
          auto w = co_await s->Write(data.subspan(off, n));
          if (w.error) {
            t->error = *w.error;
            break;
          }
          t->sent += n;
        }
        if (auto c = s->CloseWrite(); !c && !t->error) t->error = c.error();
        *write_done = true;
      },
      asio::detached);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (r.error().kind() != common::ErrorKind::kEndOfInput && !t->error) t->error = r.error();
      break;
    }
    t->echo.insert(t->echo.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    t->Arrived(*r);
  }
  asio::steady_timer timer(ex);
  while (!*write_done) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The time from `from` until the echo's goodput is back at `mbit`: 100 ms windows stepped by
// 10 ms from `from` on; once a window falls below `mbit` (the loss felt at the reader), the start
// of the first later window at or above it. Zero when no window falls below; nothing when the
// goodput never comes back before the transfer ends.
std::optional<std::chrono::milliseconds> GoodputBackAfter(Transfer& t, Clock::time_point from, double mbit) {
  std::lock_guard lock(t.mu);
  if (t.arrivals.empty()) return std::nullopt;
  const auto window = std::chrono::milliseconds(100);
  const double need = mbit * 1e6 / 8 * 0.1;
  // Bytes read up to time `at`.
  auto read_by = [&](Clock::time_point at) -> uint64_t {
    auto it = std::upper_bound(t.arrivals.begin(), t.arrivals.end(), at,
                               [](Clock::time_point v, const auto& e) { return v < e.first; });
    return it == t.arrivals.begin() ? 0 : std::prev(it)->second;
  };
  const auto last = t.arrivals.back().first;
  // Windows before the dip still hold what was on its way when the loss began: they do not end
  // the search.
  bool dipped = false;
  for (auto w = from; w + window <= last; w += std::chrono::milliseconds(10)) {
    const bool enough = double(read_by(w + window) - read_by(w)) >= need;
    if (!enough) dipped = true;
    if (enough && dipped) return std::chrono::duration_cast<std::chrono::milliseconds>(w - from);
  }
  if (!dipped) return std::chrono::milliseconds(0);
  return std::nullopt;
}

// The session's statistics samples (one a second), kept for the test thread.
class SampleLog final : public rodudo::SampleHandler {
 public:
  void ReportSample(rodudo::Sample s) override {
    std::lock_guard lock(mu_);
    samples_.push_back(std::move(s));
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  // The samples from index `from` on, once there are at least `n` of them (empty after `limit`).
  std::vector<rodudo::Sample> After(size_t from, size_t n, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (samples_.size() >= from + n) return {samples_.begin() + long(from), samples_.end()};
      }
      if (Clock::now() > deadline) return {};
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  std::mutex mu_;
  std::vector<rodudo::Sample> samples_;
};

// One path line of the client's log, as far as these tests read it.
struct PathLine {
  int id = -1;
  std::string ifname;
  std::string local;  // the local address of "(local-remote)"
};

// The number after `key` in `text` from `pos` on, and where it ends.
std::optional<std::pair<int, size_t>> NumberAfter(const std::string& text, const std::string& key, size_t pos = 0) {
  const size_t at = text.find(key, pos);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + key.size(), end = i;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == i || end - i > 6) return std::nullopt;
  return std::pair{std::stoi(text.substr(i, end - i)), end};
}

// "... PathID <id> ifName:<name> ... (<local ip>:<port>-<remote>) ..." or
// "... PathID <id> ifName:<name> ... on <local ip>:<port> to <remote> ..."
std::optional<PathLine> ParsePathLine(const std::string& line) {
  auto id = NumberAfter(line, "PathID ");
  if (!id) return std::nullopt;
  PathLine p;
  p.id = id->first;
  const size_t name = line.find("ifName:", id->second);
  if (name == std::string::npos) return std::nullopt;
  p.ifname = line.substr(name + 7, line.find(' ', name) - (name + 7));
  // The first "(a.b.c.d:port-" or " on a.b.c.d:port " after the name.
  for (const std::string opener : {"(", " on "}) {
    for (size_t open = line.find(opener, name); open != std::string::npos; open = line.find(opener, open + 1)) {
      const size_t start = open + opener.size(), colon = line.find(':', start);
      if (colon == std::string::npos) continue;
      const std::string ip = line.substr(start, colon - start);
      if (!ip.empty() && ip.find_first_not_of("0123456789.") == std::string::npos) {
        p.local = ip;
        return p;
      }
    }
  }
  return std::nullopt;
}

class MultipathNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 20 and 60 ms round trips at 50 Mbit/s each way.
    auto topo = Topology::Create({.uplinks = {{.name = "eth0", .link = {"set rate 50mbit", "set delay 10ms"}},
                                              {.name = "wlan0", .link = {"set rate 50mbit", "set delay 30ms"}}}});
    ASSERT_TRUE(topo.has_value()) << topo.error().message();
    topo_ = std::move(*topo);
    char tmpl[] = "/tmp/mpe2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ + "/client.log";
    ASSERT_TRUE(common::log::Init({.file_path = log_path_, .compress = false, .level = common::log::Level::kInfo}));
    rodudo::RegisterSampleHandler(&samples_, 1);

    gateways_ = {topo_->uplink(0).gateway + ":4433", topo_->uplink(1).gateway + ":4433"};
    auto p = topo_->Start(topo_->gateway(), {MPECHO_BIN, "-listen", gateways_[0] + "," + gateways_[1], "-pki", dir_,
                                             "-open-streams", "0"});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    echo_ = std::move(*p);
    for (const auto& g : gateways_) ASSERT_TRUE(echo_->WaitForOutput("listening " + g, 30s)) << echo_->Output();
    auto ca = common::testing::ReadTestPkiCa(dir_);
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    root_der_ = ca->root.der;

    // The client's thread lives in the device namespace.
    std::promise<common::Result<void>> entered;
    auto ready = entered.get_future();
    io_thread_ = std::thread([this, &entered] {
      auto r = tools::netns::EnterNamespace(topo_->device().name());
      const bool ok = r.has_value();
      entered.set_value(std::move(r));
      if (!ok) return;
      auto guard = asio::make_work_guard(ctx_);
      ctx_.run();
    });
    auto r = ready.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  void TearDown() override {
    if (session_) {
      auto s = session_;
      auto closed = asio::co_spawn(s->Executor(), s->Close(), asio::use_future);
      (void)closed.wait_for(10s);
      session_.reset();
    }
    ctx_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    rodudo::RegisterSampleHandler(nullptr, 0);
    if (echo_) echo_->Signal(SIGKILL);
    echo_.reset();
    topo_.reset();
    (void)common::log::Init({});
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "client log kept at %s\n", log_path_.c_str());
    else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Dials the first gateway address from a socket of the device; the session makes its paths
  // from both uplink addresses to both gateway addresses.
  // Dials both ends under the redundant policy and waits until both paths are enabled.
  void DialRedundant() {
    rodudo::Config config;
    config.SchMode = rodudo::SchPolicy::kRedundant;
    ASSERT_NO_FATAL_FAILURE(DialBoth(config));
    ASSERT_TRUE(WaitLog("PING ENABLED PATH", 2)) << LogDump("PathID");
  }

  void DialBoth(rodudo::Config config = {}) {
    config.CreatePaths = true;
    rodudo::crypto::TLSConfig tls;
    tls.root_certs = {root_der_};
    tls.server_name = "gateway.test";
    rodudo::MultipathOptions mp;
    for (size_t i = 0; i < topo_->uplink_count(); ++i) {
      mp.local_ips.push_back(asio::ip::make_address(topo_->uplink(i).address));
      mp.gateways.emplace_back(asio::ip::make_address(topo_->uplink(i).gateway), 4433);
    }
    auto socket = std::make_shared<asio::ip::udp::socket>(ctx_);
    auto f = asio::co_spawn(
        ctx_,
        [&, socket]() -> asio::awaitable<common::Result<SessionPtr>> {
          // Opened on the client's thread, so in the device namespace.
          socket->open(asio::ip::udp::v4());
          socket->bind({asio::ip::address_v4::any(), 0});
          co_return co_await rodudo::DialMultipath(ctx_.get_executor(), socket, mp.gateways[0], "gateway.test", tls,
                                                   &config, mp);
        },
        asio::use_future);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "dial did not finish";
    auto s = f.get();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    session_ = *s;
  }

  // Starts the echo of `data` on the session's strand; the future is ready when it has ended.
  std::future<void> StartEcho(std::span<const uint8_t> data, std::shared_ptr<Transfer> t) {
    return asio::co_spawn(session_->Executor(), Echo(session_, data, std::move(t)), asio::use_future);
  }

  static void ExpectIntact(std::future<void>& f, Transfer& t, std::span<const uint8_t> data) {
    ASSERT_EQ(f.wait_for(180s), std::future_status::ready) << "the transfer did not end";
    f.get();
    ASSERT_FALSE(t.error.has_value()) << t.error->message();
    EXPECT_EQ(t.echo.size(), data.size());
    EXPECT_TRUE(Sha256(t.echo) == Sha256(data)) << "the echo differs from what was sent";
  }

  // Waits until more than `at` bytes have come back (false when the transfer ends first).
  static bool WaitReceived(Transfer& t, uint64_t at, std::future<void>& f) {
    while (t.received < at) {
      if (f.wait_for(2ms) == std::future_status::ready) return false;
    }
    return true;
  }

  std::vector<std::string> LogLines(const std::string& text) {
    std::ifstream in(log_path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  // Waits until the client's log holds `n` lines with `text` (and `also` when given).
  bool WaitLog(const std::string& text, size_t n = 1, std::chrono::seconds limit = 30s, const std::string& also = "") {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      size_t count = 0;
      for (const auto& l : LogLines(text))
        if (also.empty() || l.find(also) != std::string::npos) ++count;
      if (count >= n) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The session's own view of its paths, read on its strand.
  std::vector<rodudo::Session::PathSummary> Summaries() {
    auto s = session_;
    auto f = asio::co_spawn(
        s->Executor(), [s]() -> asio::awaitable<std::vector<rodudo::Session::PathSummary>> { co_return s->PathSummaries(); },
        asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  // The IDs of the paths made from a local address.
  std::set<int> PathsFrom(const std::string& local) {
    std::set<int> ids;
    for (const auto& l : LogLines("created the new PathID"))
      if (auto p = ParsePathLine(l); p && p->local == local) ids.insert(p->id);
    return ids;
  }

  // Waits until the client's log holds a line with `text` about one of the paths `ids`.
  bool WaitPathLog(const std::string& text, const std::set<int>& ids, std::chrono::seconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (const auto& l : LogLines(text))
        if (auto id = NumberAfter(l, "PathID "); id && ids.contains(id->first)) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string LogDump(const std::string& text) {
    std::string out;
    for (const auto& l : LogLines(text)) out += l + "\n";
    return out;
  }

  uint64_t DownBytes(size_t uplink) {
    auto c = topo_->Counter(uplink, "down", "out_bytes");
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(0);
  }

  uint64_t UpBytes(size_t uplink) {
    auto c = topo_->Counter(uplink, "up", "out_bytes");
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(0);
  }

  std::unique_ptr<Topology> topo_;
  std::string dir_, log_path_;
  std::vector<std::string> gateways_;
  std::unique_ptr<tools::netns::Process> echo_;
  std::vector<uint8_t> root_der_;
  asio::io_context ctx_;
  std::thread io_thread_;
  SessionPtr session_;
  SampleLog samples_;
};

// 2 local x 2 gateway addresses: paths 1, 3, 5 and 7, one enabled per local address, both
// uplinks carry the echo.
TEST_F(MultipathNetnsTest, FullMeshOfPathsOneEnabledPerLocalAddress) {
  ASSERT_NO_FATAL_FAILURE(DialBoth());
  ASSERT_TRUE(WaitLog("PING ENABLED PATH", 2)) << LogDump("PathID");

  std::set<int> created;
  for (const auto& l : LogLines("created the new PathID")) {
    auto p = ParsePathLine(l);
    ASSERT_TRUE(p.has_value()) << l;
    created.insert(p->id);
  }
  EXPECT_EQ(created, (std::set<int>{1, 3, 5, 7})) << LogDump("created the new PathID");

  std::map<std::string, std::vector<int>> enabled;  // local address -> enabled paths
  for (const auto& l : LogLines("PING ENABLED PATH")) {
    auto p = ParsePathLine(l);
    ASSERT_TRUE(p.has_value()) << l;
    EXPECT_TRUE(created.contains(p->id)) << l;
    enabled[p->local].push_back(p->id);
  }
  EXPECT_EQ(enabled.size(), 2u) << LogDump("PING ENABLED PATH");
  for (const auto& [local, ids] : enabled) EXPECT_EQ(ids.size(), 1u) << local << " has more than one enabled path";
  EXPECT_TRUE(enabled.contains(topo_->uplink(0).address) && enabled.contains(topo_->uplink(1).address))
      << LogDump("PING ENABLED PATH");

  // The session's own view agrees: paths 0, 1, 3, 5 and 7, one enabled per local address.
  std::set<int> ids;
  std::set<std::string> enabled_locals;
  for (const auto& p : Summaries()) {
    ids.insert(p.id);
    if (p.enabled && p.id != 0) enabled_locals.insert(p.local.address.to_string());
  }
  EXPECT_EQ(ids, (std::set<int>{0, 1, 3, 5, 7}));
  EXPECT_EQ(enabled_locals, (std::set<std::string>{topo_->uplink(0).address, topo_->uplink(1).address}));

  const auto data = RandomBytes(kTransferBytes, 11);
  auto t = std::make_shared<Transfer>();
  const uint64_t before0 = DownBytes(0), before1 = DownBytes(1);
  auto f = StartEcho(data, t);
  ExpectIntact(f, *t, data);
  // Both uplinks carried a real share of the echo, not only pings.
  EXPECT_GT(DownBytes(0) - before0, kTransferBytes / 8);
  EXPECT_GT(DownBytes(1) - before1, kTransferBytes / 8);
}

// 100% loss both ways on one uplink in the middle of the transfer: its path is taken out of use,
// its packets are sent again on the other path, nothing is lost. Once the loss is gone the path
// comes back and carries traffic again.
TEST_F(MultipathNetnsTest, LossOnOneUplinkFailsOverAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(DialBoth());
  ASSERT_TRUE(WaitLog("PING ENABLED PATH", 2)) << LogDump("PathID");

  const std::set<int> on_wlan0 = PathsFrom(topo_->uplink(1).address);
  ASSERT_EQ(on_wlan0.size(), 2u) << LogDump("created the new PathID");

  const auto data = RandomBytes(kTransferBytes, 12);
  auto t = std::make_shared<Transfer>();
  auto f = StartEcho(data, t);
  ASSERT_TRUE(WaitReceived(*t, kTransferBytes / 4, f)) << "the transfer ended before the loss";
  const auto loss_at = Clock::now();
  ASSERT_TRUE(topo_->Link(1, "set loss 100%"));
  ASSERT_NO_FATAL_FAILURE(ExpectIntact(f, *t, data));

  EXPECT_TRUE(WaitPathLog("potentiallyFailed;", on_wlan0)) << LogDump("PathID");
  EXPECT_TRUE(WaitPathLog("to resend from other paths", on_wlan0)) << LogDump("resend");
  const auto back = GoodputBackAfter(*t, loss_at, kLinkMbit / 2);
  std::printf("goodput back at half the surviving link %s after the loss began\n",
              back ? (std::to_string(back->count()) + " ms").c_str() : "never");

  // The loss goes: the path returns (through ten in-time pings, or earlier through the gateway's
  // PATHS frame reporting it healthy) and carries traffic again.
  const size_t ok_before = LogLines("potentiallyOK;").size();
  ASSERT_TRUE(topo_->Link(1, "set loss 0%"));
  EXPECT_TRUE(WaitLog("potentiallyOK;", ok_before + 1, 60s)) << LogDump("PathID");
  for (const auto& l : LogLines("potentiallyOK;")) {
    auto p = ParsePathLine(l);
    EXPECT_TRUE(p && on_wlan0.contains(p->id)) << l;
    EXPECT_TRUE(l.find("PING potentiallyOK;") != std::string::npos ||
                l.find("Received potentiallyOK;") != std::string::npos)
        << l;
  }

  auto sent_on = [&](const std::set<int>& which) {
    uint64_t n = 0;
    for (const auto& p : Summaries())
      if (which.contains(p.id)) n += p.sent_packets;
    return n;
  };
  const uint64_t sent_before = sent_on(on_wlan0);
  const size_t samples_before = samples_.Size();
  const uint64_t before = DownBytes(1);
  const auto again = RandomBytes(kTransferBytes / 2, 13);
  auto t2 = std::make_shared<Transfer>();
  auto f2 = StartEcho(again, t2);
  ExpectIntact(f2, *t2, again);
  EXPECT_GT(DownBytes(1) - before, kDataNotPings) << "the recovered uplink carries no data";
  EXPECT_GT(sent_on(on_wlan0) - sent_before, kDataNotPings / 1500) << "the recovered path sends no data";
  // The samples of the second transfer show the recovered path's traffic as well. A sample is
  // taken every second and holds the bytes since the one before, so the transfer is whole in
  // the samples only once one has been taken after it ended.
  const size_t samples_after = samples_.Size() - samples_before + 1;
  uint64_t sampled = 0;
  for (const auto& smp : samples_.After(samples_before, samples_after, 10s))
    for (const auto& [id, ps] : smp.PathSamples)
      if (on_wlan0.contains(id)) sampled += ps.RxBytes + ps.TxBytes;
  EXPECT_GT(sampled, kDataNotPings) << "no traffic of the recovered path in the samples";
}

// Redundant mode: the echo's bytes cross both uplinks in both directions (the client's copies up,
// the gateway's down).
TEST_F(MultipathNetnsTest, RedundantCopiesCrossBothUplinks) {
  ASSERT_NO_FATAL_FAILURE(DialRedundant());
  const size_t n = kTransferBytes / 4;
  const auto data = RandomBytes(n, 14);
  auto t = std::make_shared<Transfer>();
  const uint64_t up0 = UpBytes(0), up1 = UpBytes(1), down0 = DownBytes(0), down1 = DownBytes(1);
  auto f = StartEcho(data, t);
  ASSERT_NO_FATAL_FAILURE(ExpectIntact(f, *t, data));
  // Without copies the uplinks share the bytes (together about n each way); with them each
  // carries most of the bytes (a write ends once one path had all of it acknowledged, and the
  // slower path drops the rest).
  EXPECT_GT((UpBytes(0) - up0) + (UpBytes(1) - up1), n * 3 / 2);
  EXPECT_GT((DownBytes(0) - down0) + (DownBytes(1) - down1), n * 3 / 2);
}

// Redundant mode with one uplink lost in the middle of an echo: both ends take the lost path out
// of use on its retransmission timeout and the echo ends intact on the other uplink's copies.
TEST_F(MultipathNetnsTest, RedundantEchoSurvivesALostUplink) {
  ASSERT_NO_FATAL_FAILURE(DialRedundant());
  const size_t n = kTransferBytes / 4;
  const auto data = RandomBytes(n, 15);
  auto t = std::make_shared<Transfer>();
  auto f = StartEcho(data, t);
  ASSERT_TRUE(WaitReceived(*t, n / 4, f)) << "the transfer ended before the loss";
  ASSERT_TRUE(topo_->Link(1, "set loss 100%"));
  ASSERT_NO_FATAL_FAILURE(ExpectIntact(f, *t, data));
  ASSERT_TRUE(topo_->Link(1, "set loss 0%"));
}

// The uplink's address is deleted in the middle of the transfer: the client closes that
// address's paths and tells the gateway with CLOSE_PATH; the transfer completes on the other.
TEST_F(MultipathNetnsTest, DeletedAddressClosesItsPaths) {
  ASSERT_NO_FATAL_FAILURE(DialBoth());
  ASSERT_TRUE(WaitLog("PING ENABLED PATH", 2)) << LogDump("PathID");
  const std::set<int> on_wlan0 = PathsFrom(topo_->uplink(1).address);
  ASSERT_EQ(on_wlan0.size(), 2u) << LogDump("created the new PathID");

  const auto data = RandomBytes(kTransferBytes, 14);
  auto t = std::make_shared<Transfer>();
  auto f = StartEcho(data, t);
  ASSERT_TRUE(WaitReceived(*t, kTransferBytes / 4, f)) << "the transfer ended before the address went";
  ASSERT_TRUE(topo_->DeleteAddress(1));
  // What the network monitor tells the session when the address goes.
  session_->SetLocalAddrs({asio::ip::make_address(topo_->uplink(0).address)});
  ASSERT_NO_FATAL_FAILURE(ExpectIntact(f, *t, data));

  EXPECT_TRUE(WaitLog("close path", 2, 30s)) << LogDump("close path");
  for (const auto& l : LogLines("close path ")) {
    auto id = NumberAfter(l, "close path ");
    EXPECT_TRUE(id && on_wlan0.contains(id->first)) << l;
  }
  // The gateway closes and frees every path of the address on the client's CLOSE_PATH frames
  // (it never closes a client's path on its own this soon).
  const auto deadline = Clock::now() + 30s;
  std::set<int> freed_at_gateway;
  while (Clock::now() < deadline && freed_at_gateway != on_wlan0) {
    std::this_thread::sleep_for(50ms);
    freed_at_gateway.clear();
    const std::string out = echo_->Output();
    const std::string key = "clean unavailable PathID ";
    for (auto n = NumberAfter(out, key); n; n = NumberAfter(out, key, n->second)) freed_at_gateway.insert(n->first);
  }
  EXPECT_EQ(freed_at_gateway, on_wlan0) << echo_->Output();
  // Samples taken after that leave them out.
  const auto later = samples_.After(samples_.Size(), 2, 10s);
  EXPECT_GE(later.size(), 2u) << "no samples";
  for (const auto& smp : later)
    for (const auto& [id, ps] : smp.PathSamples) EXPECT_FALSE(on_wlan0.contains(id)) << "path " << int(id) << " sampled";
  // And the client has let them go.
  for (const auto& p : Summaries()) EXPECT_FALSE(on_wlan0.contains(p.id)) << "path " << int(p.id) << " is still there";
}

}  // namespace
