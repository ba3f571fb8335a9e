/*
 * Counts the bytes moved by tracked connections, per flow and per manager, and turns snapshots of
 * the counts into JSON. A tracker joins its manager when built, adds to the manager's counters and
 * its own after each read or write, and leaves on Close or at the latest on destruction. The
 * running counts become per-second figures only through Tick, called by the default manager's
 * thread or by RunTicker. A mutex guards the map of flows, while the counters are atomics, so
 * counting takes no lock.
 */
#include "tunstack/tunnel/statistic/statistic.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <thread>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/random.h"

namespace tunstack::tunnel::statistic {

void Manager::Join(std::shared_ptr<TrackerInfo> info) {
  std::lock_guard lock(mu_);
  std::string id = info->id;
  // The map shares ownership with the tracker, so an entry stays readable until Leave erases it.
  connections_[id] = std::move(info);
}

void Manager::Leave(const std::string& id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
}

void Manager::PushUploaded(int64_t bytes) {
  // The first counter restarts at each Tick; the second grows until ResetStatistic.
  upload_temp_.fetch_add(bytes);
  upload_total_.fetch_add(bytes);
}

void Manager::PushDownloaded(int64_t bytes) {
  download_temp_.fetch_add(bytes);
  download_total_.fetch_add(bytes);
}

// The figures stored by the last Tick, 0 before the first one.
std::pair<int64_t, int64_t> Manager::Now() const { return {upload_blip_.load(), download_blip_.load()}; }

Snapshot Manager::TakeSnapshot() const {
  Snapshot s;
  {
    // The lock covers only the walk over the map; counters may move meanwhile. The totals also
    // include flows that have already left, so they can exceed the sum of those listed.
    std::lock_guard lock(mu_);
    for (const auto& [id, info] : connections_) {
      s.connections.push_back(TrackerView{info->start, info->id, info->metadata, info->upload_total.load(),
                                          info->download_total.load()});
    }
  }
  s.download_total = download_total_.load();
  s.upload_total = upload_total_.load();
  return s;
}

// Clears the manager's counters only: open flows stay listed and keep their own counts.
void Manager::ResetStatistic() {
  upload_temp_.store(0);
  upload_blip_.store(0);
  upload_total_.store(0);
  download_temp_.store(0);
  download_blip_.store(0);
  download_total_.store(0);
}

void Manager::Tick() {
  // exchange reads and clears in one step; with a separate load and store, bytes pushed in between
  // would be missing from the rate. After 500 bytes since the last tick, the blip becomes 500 and
  // the running count 0.
  upload_blip_.store(upload_temp_.exchange(0));
  download_blip_.store(download_temp_.exchange(0));
}

Manager& DefaultManager() {
  // Never destroyed: the ticker may tick while the process exits.
  static Manager* const m = [] {
    // Initialising a local static is thread-safe, so even simultaneous first calls create one
    // manager and one thread.
    auto* mgr = new Manager;
    std::thread([mgr] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        mgr->Tick();
      }
    }).detach();
    return mgr;
  }();
  return *m;
}

nlohmann::ordered_json ToJson(const TrackerView& t) {
  const auto since = t.start.time_since_epoch();
  // floor goes to the earlier second even before 1970, which keeps the remainder between 0 and
  // 999999999: -0.25 s becomes second -1 and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  nlohmann::ordered_json j;
  j["start"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09d}Z", std::chrono::sys_seconds(secs), nanos);
  j["id"] = t.id;
  j["metadata"] = metadata::ToJson(t.metadata);
  j["upload"] = t.upload;
  j["download"] = t.download;
  return j;
}

nlohmann::ordered_json ToJson(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["downloadTotal"] = s.download_total;
  j["uploadTotal"] = s.upload_total;
  // Set up front so that a snapshot without flows gives [] and not null.
  j["connections"] = nlohmann::ordered_json::array();
  for (const auto& t : s.connections) j["connections"].push_back(ToJson(t));
  return j;
}

// Holds m by reference, so m must outlive the coroutine.
asio::awaitable<void> RunTicker(Manager& m) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    // as_tuple returns the error as a value instead of throwing, so a cancelled wait ends the loop
    // quietly.
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    m.Tick();
  }
}

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  if (!::common::CryptoRandomFill(b).has_value())
    b.fill(0);
  else {
    // Puts version 4 into the upper half of byte 6 and the bits 10 at the top of byte 8: 0xff
    // becomes 0x4f and 0xbf.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  }
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    // Gives groups of 8-4-4-4-12 digits, 36 characters with the dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

namespace {
std::shared_ptr<TrackerInfo> MakeInfo(metadata::Metadata m) {
  auto info = std::make_shared<TrackerInfo>();
  info->start = std::chrono::system_clock::now();
  info->id = NewUUID();
  info->metadata = std::move(m);
  return info;
}
}  // namespace

TCPTracker::TCPTracker(std::unique_ptr<::common::conn::StreamConn> conn, metadata::Metadata m, Manager& mgr)
    : conn_(std::move(conn)), info_(MakeInfo(std::move(m))), mgr_(mgr) {
  // The manager is kept by reference and used again on leaving, so it must outlive the tracker.
  mgr_.Join(info_);
}

TCPTracker::~TCPTracker() {
  // Covers a tracker destroyed without Close; left_ keeps a closed one from leaving twice.
  if (!left_) mgr_.Leave(info_->id);
}

asio::awaitable<::common::Result<size_t>> TCPTracker::Read(std::span<uint8_t> buf) {
  auto r = co_await conn_->Read(buf);
  int64_t n = r.has_value() ? static_cast<int64_t>(*r) : 0;
  mgr_.PushDownloaded(n);
  info_->download_total.fetch_add(n);
  co_return r;
}

asio::awaitable<::common::conn::WriteResult> TCPTracker::Write(std::span<const uint8_t> buf) {
  auto r = co_await conn_->Write(buf);
  // Taken whether or not the write succeeded, so a write that stopped part-way counts the bytes it
  // reports.
  auto n = static_cast<int64_t>(r.bytes);
  mgr_.PushUploaded(n);
  info_->upload_total.fetch_add(n);
  co_return r;
}

void TCPTracker::Close() {
  // Leaves the manager once only, while a repeated Close is still passed to the wrapped
  // connection.
  if (!left_) {
    mgr_.Leave(info_->id);
    left_ = true;
  }
  conn_->Close();
}

::common::Result<void> TCPTracker::CloseRead() { return ::common::Fail("CloseRead is not implemented"); }

::common::Result<void> TCPTracker::CloseWrite() {
  auto r = conn_->CloseWrite();
  // The connection interface answers "not supported" for connections without a half-close.
  if (!r.has_value() && r.error().message() == "not supported") {
    return ::common::Fail("CloseWrite is not implemented");
  }
  // Success and any other error pass through unchanged.
  return r;
}

UDPTracker::UDPTracker(std::unique_ptr<::common::conn::PacketConn> conn, metadata::Metadata m, Manager& mgr)
    : conn_(std::move(conn)), info_(MakeInfo(std::move(m))), mgr_(mgr) {
  mgr_.Join(info_);
}

UDPTracker::~UDPTracker() {
  if (!left_) mgr_.Leave(info_->id);
}

asio::awaitable<::common::Result<::common::conn::PacketRead>> UDPTracker::ReadFrom(std::span<uint8_t> buf) {
  auto r = co_await conn_->ReadFrom(buf);
  int64_t n = r.has_value() ? static_cast<int64_t>(r->bytes) : 0;
  mgr_.PushDownloaded(n);
  info_->download_total.fetch_add(n);
  co_return r;
}

asio::awaitable<::common::Result<size_t>> UDPTracker::WriteTo(std::span<const uint8_t> packet,
                                                              ::common::conn::Endpoint to) {
  auto r = co_await conn_->WriteTo(packet, to);
  // Unlike the stream write, this result holds either a size or an error, so a failed send adds 0.
  int64_t n = r.has_value() ? static_cast<int64_t>(*r) : 0;
  mgr_.PushUploaded(n);
  info_->upload_total.fetch_add(n);
  co_return r;
}

void UDPTracker::Close() {
  if (!left_) {
    mgr_.Leave(info_->id);
    left_ = true;
  }
  conn_->Close();
}

}  // namespace tunstack::tunnel::statistic
