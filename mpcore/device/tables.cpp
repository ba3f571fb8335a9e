/*
 * Keeps sessions and their connection records in two maps under the same key, each with its own
 * reader-writer lock, and serves text commands that dump or close sessions. A ConnTrack reads its
 * byte counts from a live source until Close copies the final values and lets the source go.
 * RemoveSession takes the two table locks one after the other, never together. Closing and dumping
 * call into a session while the session lock is held shared, so those calls must not add or remove
 * sessions.
 */
#include "mpcore/device/tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace mpcore::device {

ConnTrack::ConnTrack(Fields fields, std::shared_ptr<const StatSource> stat)
    : f_(std::move(fields)), stat_(std::move(stat)) {}

// Only the first call takes effect: a set `stat_` marks the record as not yet closed. A record
// created without a source keeps its fields and status as given.
void ConnTrack::Close(int64_t nowUnixSeconds) {
  std::unique_lock lock(mu_);
  if (!stat_) return;
  f_.totalRxBytes = stat_->GetTotalRxBytes();
  f_.totalTxBytes = stat_->GetTotalTxBytes();
  f_.pathStat = stat_->GetPathStats();
  f_.closeTime = nowUnixSeconds;
  f_.status = TrackStatus::kClosed;
  // Dropped after the last read; from here on Snapshot returns the stored totals.
  stat_.reset();
}

ConnTrack::Fields ConnTrack::Snapshot() const {
  std::shared_lock lock(mu_);
  // The live counts go into a copy, because the shared lock does not permit writing `f_`. Path
  // statistics are not refreshed here; they are filled in by Close.
  Fields f = f_;
  if (stat_) {
    f.totalRxBytes = stat_->GetTotalRxBytes();
    f.totalTxBytes = stat_->GetTotalTxBytes();
  }
  return f;
}

void ConnTrack::SetDomain(std::string domain) {
  std::unique_lock lock(mu_);
  f_.domain = std::move(domain);
}

// Replaces a session already stored under this ID; its connection records stay.
void Tables::AddSession(uint64_t cid, Session s) {
  std::unique_lock lock(sessionsMu_);
  sessions_[cid] = std::move(s);
}

void Tables::RemoveSession(uint64_t cid) {
  {
    // The inner block releases this lock before the tracks lock is taken, so another thread may
    // briefly find records whose session is already gone.
    std::unique_lock lock(sessionsMu_);
    sessions_.erase(cid);
  }
  std::unique_lock lock(tracksMu_);
  tracks_.erase(cid);
}

std::optional<Session> Tables::FindSession(uint64_t cid) const {
  std::shared_lock lock(sessionsMu_);
  auto it = sessions_.find(cid);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

size_t Tables::SessionCount() const {
  std::shared_lock lock(sessionsMu_);
  return sessions_.size();
}

// At the limit one record makes room: the first that is not open, else the oldest. With a limit of
// 3 and open, closed, closed, the second goes.
void Tables::UpdateConnTrackTable(uint64_t cid, std::shared_ptr<ConnTrack> track) {
  std::unique_lock lock(tracksMu_);
  auto& list = tracks_[cid];
  if (list.size() >= maxRecords_) {
    // Snapshot takes each record's lock while `tracksMu_` is held, so code holding a record's lock
    // must not call into the tables.
    auto victim = std::find_if(list.begin(), list.end(),
                               [](const auto& t) { return t->Snapshot().status != TrackStatus::kOpen; });
    list.erase(victim != list.end() ? victim : list.begin());
  }
  list.push_back(std::move(track));
}

std::vector<std::shared_ptr<ConnTrack>> Tables::ConnTracks(uint64_t cid) const {
  std::shared_lock lock(tracksMu_);
  auto it = tracks_.find(cid);
  if (it == tracks_.end()) return {};
  // Copies the list but shares the records, so later changes to a record remain visible to the
  // caller.
  return it->second;
}

// Closes the session but leaves its entry in the table; RemoveSession takes it out. An entry
// without a session object still counts as success.
common::Result<void> Tables::CloseSession(uint64_t cid) {
  std::shared_lock lock(sessionsMu_);
  auto it = sessions_.find(cid);
  if (it == sessions_.end()) return common::Fail(fmt::format("session {:x} not found", cid));
  if (it->second.session) it->second.session->Close();
  return {};
}

common::Result<void> Tables::CloseSessionWithError(uint64_t cid, const std::string& text) {
  std::shared_lock lock(sessionsMu_);
  auto it = sessions_.find(cid);
  if (it == sessions_.end()) return common::Fail(fmt::format("session {:x} not found", cid));
  if (it->second.session) it->second.session->CloseWithError(text);
  return {};
}

// The caller must hold `sessionsMu_`. An unknown ID or kind gives empty text, not an error.
std::string Tables::DumpLocked(uint64_t cid, std::string_view kind) const {
  auto it = sessions_.find(cid);
  if (it == sessions_.end() || !it->second.session) return {};
  if (kind == "path") return it->second.session->ExportPathInfos();
  if (kind == "stream") return it->second.session->ExportStreamInfos();
  return {};
}

std::string Tables::DumpSession(uint64_t cid, std::string_view kind) const {
  // ID 0 stands for all sessions. Handed over before locking, as DumpAllSession takes the same
  // lock itself.
  if (cid == 0) return DumpAllSession(kind);
  std::shared_lock lock(sessionsMu_);
  return DumpLocked(cid, kind);
}

std::string Tables::DumpAllSession(std::string_view kind) const {
  std::shared_lock lock(sessionsMu_);
  std::string out;
  for (const auto& [cid, s] : sessions_) {
    if (kind == "CID") {
      out += fmt::format("{:x}\n", s.session ? s.session->ConnectionID() : cid);
    } else {
      out += DumpLocked(cid, kind);
    }
  }
  return out;
}

namespace {
// A hexadecimal ID; none for an empty or malformed text.
std::optional<uint64_t> ParseHexId(std::string_view s) {
  uint64_t v = 0;
  // Takes no "0x" prefix: "0x1f" stops at the x and is refused. More than 64 bits is refused as
  // out of range.
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

// "dumpPathStats 1f\n" becomes the command "dumpPathStats" and the ID 0x1f, which is 31.
std::string Tables::HandleCommand(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t sp = line.find(' ');
  const std::string_view cmd = line.substr(0, sp);
  std::string_view arg = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
  while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
  // An argument that is not a hexadecimal ID counts as none (all sessions); for closeCID it is an error.
  const uint64_t id = ParseHexId(arg).value_or(0);
  if (cmd == "closeCID") {
    if (arg.empty()) return "closeCID need CID";
    const auto parsed = ParseHexId(arg);
    if (!parsed) return fmt::format("invalid CID {}\n", arg);
    auto r = CloseSession(*parsed);
    return r ? std::string("OK\n") : r.error().Text() + "\n";
  }
  if (cmd == "dumpCIDs") return DumpSession(id, "CID");
  if (cmd == "dumpPathStats") return DumpSession(id, "path");
  if (cmd == "dumpStreamStats") return DumpSession(id, "stream");
  return fmt::format("receive unknown module: {}\n", cmd);
}

}  // namespace mpcore::device
