// Byte counts of the flows the flow tunnel relays, per flow and in total, with the set of open
// flows. Every far-end connection is wrapped in a tracker before data moves: bytes written
// towards the far end count as uploaded, bytes read from it as downloaded (also the bytes of a
// read that then failed).
//
// Manager operations may be called from any thread; a tracker is used like the connection it
// wraps (from that connection's executor).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/conn/conn.h"
#include "tunstack/metadata/metadata.h"

namespace tunstack::tunnel::statistic {

// What a tracker shares with its manager.
struct TrackerInfo {
  std::chrono::system_clock::time_point start;
  std::string id;  // version-4 UUID text, 36 characters
  metadata::Metadata metadata;
  std::atomic<int64_t> upload_total{0};
  std::atomic<int64_t> download_total{0};
};

// One flow as a snapshot lists it.
struct TrackerView {
  std::chrono::system_clock::time_point start;
  std::string id;
  metadata::Metadata metadata;
  int64_t upload = 0;
  int64_t download = 0;
};

struct Snapshot {
  int64_t download_total = 0;
  int64_t upload_total = 0;
  std::vector<TrackerView> connections;
};

// The JSON forms: a flow as {"start" (UTC time, RFC 3339 with nanoseconds), "id", "metadata",
// "upload", "download"}; a snapshot as {"downloadTotal", "uploadTotal", "connections"}.
nlohmann::ordered_json ToJson(const TrackerView& t);
nlohmann::ordered_json ToJson(const Snapshot& s);

class Manager {
 public:
  // Stores the tracker under its id, replacing one with the same id.
  void Join(std::shared_ptr<TrackerInfo> info);
  void Leave(const std::string& id);
  void PushUploaded(int64_t bytes);
  void PushDownloaded(int64_t bytes);
  // Last-second upload, then last-second download.
  std::pair<int64_t, int64_t> Now() const;
  // The open flows (no fixed order), then the totals; not one consistent cut.
  Snapshot TakeSnapshot() const;
  void ResetStatistic();
  // Moves the running counts into the last-second counts and restarts them from 0; the
  // default manager's ticker calls it every second.
  void Tick();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TrackerInfo>> connections_;
  std::atomic<int64_t> upload_temp_{0}, download_temp_{0};
  std::atomic<int64_t> upload_blip_{0}, download_blip_{0};
  std::atomic<int64_t> upload_total_{0}, download_total_{0};
};

// The process-wide manager that the flow tunnel's trackers join. Its ticker, a thread of its
// own started by the first call, ticks it every second until the process ends.
Manager& DefaultManager();
// Ticks `m` every second until the executor stops. Start it once with co_spawn.
asio::awaitable<void> RunTicker(Manager& m);

// A random version-4 UUID as text; all zeros when the random source fails.
std::string NewUUID();

// A stream connection that counts through its manager.
class TCPTracker final : public ::common::conn::StreamConn {
 public:
  TCPTracker(std::unique_ptr<::common::conn::StreamConn> conn, metadata::Metadata m, Manager& mgr);
  ~TCPTracker() override;
  const std::string& ID() const { return info_->id; }
  const TrackerInfo& Info() const { return *info_; }

  asio::awaitable<::common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<::common::conn::WriteResult> Write(std::span<const uint8_t> buf) override;
  // Leaves the manager, then closes the wrapped connection.
  void Close() override;
  // The wrapped connection has no read shutdown: "CloseRead is not implemented".
  ::common::Result<void> CloseRead();
  // Passes to the wrapped connection; one that cannot half-close gives
  // "CloseWrite is not implemented" and stays open.
  ::common::Result<void> CloseWrite() override;
  void SetReadDeadline(::common::TimePoint d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(::common::TimePoint d) override { conn_->SetWriteDeadline(d); }
  ::common::conn::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  ::common::conn::Endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  std::unique_ptr<::common::conn::StreamConn> conn_;
  std::shared_ptr<TrackerInfo> info_;
  Manager& mgr_;
  bool left_ = false;
};

// A packet connection that counts through its manager.
class UDPTracker final : public ::common::conn::PacketConn {
 public:
  UDPTracker(std::unique_ptr<::common::conn::PacketConn> conn, metadata::Metadata m, Manager& mgr);
  ~UDPTracker() override;
  const std::string& ID() const { return info_->id; }
  const TrackerInfo& Info() const { return *info_; }

  asio::awaitable<::common::Result<::common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<::common::Result<size_t>> WriteTo(std::span<const uint8_t> packet,
                                                    ::common::conn::Endpoint to) override;
  void Close() override;
  void SetReadDeadline(::common::TimePoint d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(::common::TimePoint d) override { conn_->SetWriteDeadline(d); }
  ::common::conn::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  std::unique_ptr<::common::conn::PacketConn> conn_;
  std::shared_ptr<TrackerInfo> info_;
  Manager& mgr_;
  bool left_ = false;
};

inline std::unique_ptr<TCPTracker> NewTCPTracker(std::unique_ptr<::common::conn::StreamConn> c,
                                                 metadata::Metadata m, Manager& mgr) {
  return std::make_unique<TCPTracker>(std::move(c), std::move(m), mgr);
}
inline std::unique_ptr<TCPTracker> DefaultTCPTracker(std::unique_ptr<::common::conn::StreamConn> c,
                                                     metadata::Metadata m) {
  return NewTCPTracker(std::move(c), std::move(m), DefaultManager());
}
inline std::unique_ptr<UDPTracker> NewUDPTracker(std::unique_ptr<::common::conn::PacketConn> c,
                                                 metadata::Metadata m, Manager& mgr) {
  return std::make_unique<UDPTracker>(std::move(c), std::move(m), mgr);
}
inline std::unique_ptr<UDPTracker> DefaultUDPTracker(std::unique_ptr<::common::conn::PacketConn> c,
                                                     metadata::Metadata m) {
  return NewUDPTracker(std::move(c), std::move(m), DefaultManager());
}

}  // namespace tunstack::tunnel::statistic
