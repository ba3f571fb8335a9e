/*
 * Sends bytes through connection trackers laid over pipes and checks what their manager reports. A
 * tracker takes over one end of a pipe and joins the manager it is given, while the test plays the
 * peer on the other end. Bytes written through the tracker count as upload and bytes read through
 * it as download. RunIo finishes the traffic before a snapshot is taken, so the counts have
 * settled by then. One test uses the shared default manager instead and has to wait in real time.
 */
#include "tunstack/tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include "common/conn/pipe.h"

namespace tunstack::tunnel::statistic {
namespace {

using ::common::conn::StreamConn;

// Runs the coroutine to its end on the calling thread. An exception thrown inside it comes out of
// f.get() and fails the test.
template <typename T>
T RunIo(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  // An io_context that ran out of work stays stopped. Without the restart, a second RunIo on the
  // same context would return from run() at once and then block in f.get().
  io.restart();
  io.run();
  return f.get();
}

// A stream connection without a half-close, over another one.
class NoHalfClose final : public StreamConn {
 public:
  explicit NoHalfClose(std::unique_ptr<StreamConn> c) : c_(std::move(c)) {}
  asio::awaitable<::common::Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<::common::conn::WriteResult> Write(std::span<const uint8_t> b) override {
    return c_->Write(b);
  }
  void Close() override {
    closed = true;
    c_->Close();
  }
  void SetReadDeadline(::common::TimePoint d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(::common::TimePoint d) override { c_->SetWriteDeadline(d); }
  ::common::conn::Endpoint LocalAddr() const override { return c_->LocalAddr(); }
  ::common::conn::Endpoint RemoteAddr() const override { return c_->RemoteAddr(); }
  // Lets a test tell a refused half-close from one that fell back to closing the whole connection.
  bool closed = false;

 private:
  std::unique_ptr<StreamConn> c_;
};

// Returns how many bytes arrived, which can exceed want because a read is not cut to the
// remainder. With a 4096-byte buffer, 5000 bytes take at least two reads.
asio::awaitable<size_t> ReadAll(StreamConn& c, size_t want) {
  std::vector<uint8_t> buf(4096);
  size_t got = 0;
  while (got < want) {
    auto r = co_await c.Read(buf);
    // An error or end of stream gives a short count, which the caller's comparison then reports.
    if (!r) break;
    got += *r;
  }
  co_return got;
}

TEST(StatisticTest, CountsPerFlowAndInTotal) {
  asio::io_context io;
  Manager mgr;
  auto [near, far] = ::common::conn::StreamPipe(io.get_executor());
  auto t = NewTCPTracker(std::move(near), metadata::Metadata{}, mgr);
  std::string id = t->ID();
  // 32 hex digits and 4 hyphens, in groups of 8-4-4-4-12.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '4') << id;  // version 4
  // The top two bits of this digit are fixed at binary 10, which leaves 8, 9, a and b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;

  std::vector<uint8_t> up(1000, 1), down(5000, 2);
  // The coroutine reaches its captures through this temporary closure, which lives until the full
  // expression ends. It must therefore finish inside RunIo and not be kept for later.
  auto moved = RunIo(io, [&]() -> asio::awaitable<std::pair<size_t, size_t>> {
    auto w = co_await t->Write(up);
    // Both writes are awaited before anything is read, so the pipe has to take 5000 bytes with no
    // reader waiting.
    co_await far->Write(down);
    size_t r = co_await ReadAll(*t, down.size());
    co_return std::pair<size_t, size_t>{w.bytes, r};
  }());
  EXPECT_EQ(moved, (std::pair<size_t, size_t>{1000, 5000}));

  auto s = mgr.TakeSnapshot();
  ASSERT_EQ(s.connections.size(), 1u);
  EXPECT_EQ(s.connections[0].id, id);
  EXPECT_EQ(s.connections[0].upload, 1000);
  EXPECT_EQ(s.connections[0].download, 5000);
  EXPECT_EQ(s.upload_total, 1000);
  EXPECT_EQ(s.download_total, 5000);

  // A tracker that has left is no longer listed; its bytes stay in the totals.
  t->Close();
  s = mgr.TakeSnapshot();
  EXPECT_TRUE(s.connections.empty());
  EXPECT_EQ(s.upload_total, 1000);
  EXPECT_EQ(s.download_total, 5000);

  // The last second's figures, then an idle second.
  mgr.Tick();
  EXPECT_EQ(mgr.Now(), (std::pair<int64_t, int64_t>{1000, 5000}));
  // Passes only if the first Tick also zeroed the running counts; otherwise 1000 and 5000 would
  // show again.
  mgr.Tick();
  EXPECT_EQ(mgr.Now(), (std::pair<int64_t, int64_t>{0, 0}));

  mgr.ResetStatistic();
  s = mgr.TakeSnapshot();
  EXPECT_EQ(s.upload_total, 0);
  EXPECT_EQ(s.download_total, 0);
}

TEST(StatisticTest, SnapshotJsonListsEachFlowWithItsCounts) {
  asio::io_context io;
  Manager mgr;
  auto [near, far] = ::common::conn::StreamPipe(io.get_executor());
  metadata::Metadata m{.network = metadata::Network::kTCP, .src_ip = asio::ip::make_address("10.0.0.5"),
                       .dst_ip = asio::ip::make_address("192.0.2.1"), .src_port = 40000, .dst_port = 80};
  // Passed without a move, as m is compared with the JSON further down.
  auto t = NewTCPTracker(std::move(near), m, mgr);
  std::vector<uint8_t> up(1000, 1), down(5000, 2);
  RunIo(io, [&]() -> asio::awaitable<int> {
    co_await t->Write(up);
    co_await far->Write(down);
    co_await ReadAll(*t, down.size());
    co_return 0;
  }());
  const auto j = ToJson(mgr.TakeSnapshot());
  EXPECT_EQ(j["downloadTotal"], 5000);
  EXPECT_EQ(j["uploadTotal"], 1000);
  ASSERT_EQ(j["connections"].size(), 1u);
  const auto& flow = j["connections"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : flow.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys too. That order survives only in an
  // ordered_json, since the plain json type sorts its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"start", "id", "metadata", "upload", "download"}));
  EXPECT_EQ(flow["id"], t->ID());
  EXPECT_EQ(flow["upload"], 1000);
  EXPECT_EQ(flow["download"], 5000);
  EXPECT_EQ(flow["metadata"], metadata::ToJson(m));
  // "2026-12-27T19:30:00.123456789Z"
  const std::string start = flow["start"];
  // 19 characters of date and time, a dot, 9 digits and the Z make 30, so trailing zeros of the
  // fraction must be kept.
  ASSERT_EQ(start.size(), 30u) << start;
  EXPECT_EQ(start[10], 'T');
  EXPECT_EQ(start.back(), 'Z');
  t->Close();
  // With no flows the field must be an empty array, not null.
  EXPECT_EQ(ToJson(mgr.TakeSnapshot())["connections"], nlohmann::ordered_json::array());
}

TEST(StatisticTest, TheDefaultManagersLastSecondCountsMoveByThemselves) {
  // Nothing here ticks the manager: its own ticker does, once a second.
  Manager& mgr = DefaultManager();
  mgr.PushUploaded(1234);
  mgr.PushDownloaded(4321);
  // Polls every 20 ms for up to 5 seconds. A reading stands for about a second, so the short sleep
  // does not step over it.
  auto seen = [&](std::pair<int64_t, int64_t> want) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until;) {
      if (mgr.Now() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(seen({1234, 4321})) << "the running counts became the last second's";
  // Has to come second: before the pushed bytes show up, the reading may already be 0 and 0.
  EXPECT_TRUE(seen({0, 0})) << "a second without traffic reads 0 and 0";
}

TEST(StatisticTest, DroppingATrackerLeavesTheManager) {
  asio::io_context io;
  Manager mgr;
  auto [a, b] = ::common::conn::StreamPipe(io.get_executor());
  {
    auto t = NewTCPTracker(std::move(a), metadata::Metadata{}, mgr);
    EXPECT_EQ(mgr.TakeSnapshot().connections.size(), 1u);
  }
  // Nobody called Close, so the tracker's destructor has to sign it off. The manager is declared
  // first and so outlives it.
  EXPECT_TRUE(mgr.TakeSnapshot().connections.empty());
}

TEST(StatisticTest, HalfCloses) {
  asio::io_context io;
  Manager mgr;
  auto [a, b] = ::common::conn::StreamPipe(io.get_executor());
  auto inner = std::make_unique<NoHalfClose>(std::move(a));
  // Ownership moves into the tracker below, so this pointer is good only while t lives.
  NoHalfClose* raw = inner.get();
  auto t = NewTCPTracker(std::move(inner), metadata::Metadata{}, mgr);
  auto w = t->CloseWrite();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "CloseWrite is not implemented");
  EXPECT_FALSE(raw->closed);
  auto r = t->CloseRead();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "CloseRead is not implemented");

  // A connection with a half-close passes it on: the peer reads end of stream.
  auto [c, d] = ::common::conn::StreamPipe(io.get_executor());
  auto t2 = NewTCPTracker(std::move(c), metadata::Metadata{}, mgr);
  EXPECT_TRUE(t2->CloseWrite().has_value());
  auto eof = RunIo(io, [&]() -> asio::awaitable<bool> {
    std::vector<uint8_t> buf(16);
    auto rr = co_await d->Read(buf);
    // End of stream arrives as an error of its own kind, not as a successful read of 0 bytes.
    co_return !rr.has_value() && rr.error().Is(::common::ErrorKind::kEndOfInput);
  }());
  EXPECT_TRUE(eof);
}

TEST(StatisticTest, UdpTrackerCountsDatagrams) {
  asio::io_context io;
  Manager mgr;
  ::common::conn::Endpoint ea(asio::ip::make_address("10.0.0.1"), 1000);
  ::common::conn::Endpoint eb(asio::ip::make_address("192.0.2.1"), 53);
  auto [a, b] = ::common::conn::PacketPipe(io.get_executor(), ea, eb);
  auto t = NewUDPTracker(std::move(a), metadata::Metadata{}, mgr);
  RunIo(io, [&]() -> asio::awaitable<int> {
    std::vector<uint8_t> q(100), rsp(300), buf(2048);
    co_await t->WriteTo(q, eb);
    co_await b->WriteTo(rsp, ea);
    co_await t->ReadFrom(buf);
    co_return 0;
  }());
  auto s = mgr.TakeSnapshot();
  // Only the payload counts: 100 bytes, not the 128 they would take with IPv4 and UDP headers.
  EXPECT_EQ(s.upload_total, 100);
  EXPECT_EQ(s.download_total, 300);
  t->Close();
  EXPECT_TRUE(mgr.TakeSnapshot().connections.empty());
}

}  // namespace
}  // namespace tunstack::tunnel::statistic
