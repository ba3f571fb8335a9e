// The gateway's bookkeeping of relayed traffic: a table of device sessions (one per multipath
// session a device opened to the gateway) and, per session, the records of the flows relayed over
// it. Records are dropped with their session and capped per session, so the tables stay bounded.
//
// Threads: every method may be called from any thread. Each table has its own reader-writer lock;
// a record has its own lock, which Close takes without holding a table lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/transport/connection.h"

namespace mpcore::device {

// The live source of a flow's byte counts (the inbound relay connection).
class StatSource {
 public:
  virtual ~StatSource() = default;
  virtual transport::PathStats GetPathStats() const = 0;
  virtual uint64_t GetTotalRxBytes() const = 0;
  virtual uint64_t GetTotalTxBytes() const = 0;
};

// What the session table needs of a multipath session.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual uint64_t ConnectionID() const = 0;
  // Closes the session without an error value.
  virtual void Close() = 0;
  // Closes the session with an error carrying `text` (the device sees it as the close reason).
  virtual void CloseWithError(const std::string& text) {
    (void)text;
    Close();
  }
  // The session's path and stream tables as debug text.
  virtual std::string ExportPathInfos() const = 0;
  virtual std::string ExportStreamInfos() const = 0;
};

// One device session.
struct Session {
  std::string deviceId, deviceName, tenantId, appId, grpId, gwId;
  bool t2Acc = false;
  std::string t2Out, authCode;
  bool ppv2 = false;
  bool toa = false;
  common::conn::Endpoint realAddr;
  std::shared_ptr<SessionHandle> session;
  int64_t createTime = 0;  // Unix seconds
};

enum class TrackStatus : uint8_t { kOpen = 0, kClosed = 1, kUnreachable = 2 };

// One relayed flow. Fields are set before the record is added; afterwards Close changes it under
// its lock and Snapshot reads it.
class ConnTrack {
 public:
  struct Fields {
    int connType = 0;  // 0 stream, 1 datagram flow
    uint32_t connId = 0;
    TrackStatus status = TrackStatus::kOpen;
    std::string proto;  // "tcp" or "udp"
    common::conn::Endpoint src, dst;
    int64_t createTime = 0, closeTime = 0;  // Unix seconds
    uint64_t totalRxBytes = 0, totalTxBytes = 0;
    transport::PathStats pathStat;
    std::string domain;
    bool reported = false;
  };

  // `stat` may be null (a flow that never started); it must stay valid until Close.
  ConnTrack(Fields fields, std::shared_ptr<const StatSource> stat);

  // Takes the final counts from the source, sets the close time (`nowUnixSeconds`) and status 1,
  // and drops the source. A record without a source (closed already, or never open) is unchanged.
  void Close(int64_t nowUnixSeconds);
  // The host name sniffed from the flow's first bytes; any thread.
  void SetDomain(std::string domain);
  Fields Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  Fields f_;
  std::shared_ptr<const StatSource> stat_;
};

class Tables {
 public:
  static constexpr size_t kDefaultMaxRecordsPerSession = 4096;
  explicit Tables(size_t maxRecordsPerSession = kDefaultMaxRecordsPerSession)
      : maxRecords_(maxRecordsPerSession == 0 ? 1 : maxRecordsPerSession) {}

  // Adds or replaces the session with this connection ID.
  void AddSession(uint64_t cid, Session s);
  // Drops a session that has ended and every record of its flows.
  void RemoveSession(uint64_t cid);
  std::optional<Session> FindSession(uint64_t cid) const;
  size_t SessionCount() const;

  // Appends a record to the session's list; at the cap the oldest closed record goes first, or
  // the oldest one when none is closed.
  void UpdateConnTrackTable(uint64_t cid, std::shared_ptr<ConnTrack> track);
  std::vector<std::shared_ptr<ConnTrack>> ConnTracks(uint64_t cid) const;

  // Closes the session (the entry stays until RemoveSession). Fails with "session %x not found".
  [[nodiscard]] common::Result<void> CloseSession(uint64_t cid);
  // The same with a close reason.
  [[nodiscard]] common::Result<void> CloseSessionWithError(uint64_t cid, const std::string& text);
  // `kind` "path" or "stream" for one session (other kinds, unknown IDs: empty); cid 0: all.
  std::string DumpSession(uint64_t cid, std::string_view kind) const;
  // Every session's "path" or "stream" dump, or for "CID" each ID as "%x\n".
  std::string DumpAllSession(std::string_view kind) const;

  // The debug commands of the server role, one line each: "closeCID ID" ("OK\n", the error and a
  // line break, or "closeCID need CID"), "dumpCIDs [ID]", "dumpPathStats [ID]",
  // "dumpStreamStats [ID]" (IDs in hexadecimal); anything else: "receive unknown module: %s\n".
  std::string HandleCommand(std::string_view line);

 private:
  std::string DumpLocked(uint64_t cid, std::string_view kind) const;

  size_t maxRecords_;
  mutable std::shared_mutex sessionsMu_;
  std::map<uint64_t, Session> sessions_;
  mutable std::shared_mutex tracksMu_;
  std::map<uint64_t, std::vector<std::shared_ptr<ConnTrack>>> tracks_;
};

}  // namespace mpcore::device
