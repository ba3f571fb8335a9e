/*
 * Drives the session and record tables through fakes that count closes and serve settable byte
 * counts, so each expectation can be read from the test itself. The first test asks empty tables,
 * the second runs dumps and text commands over two sessions, and the third follows records through
 * closing, the cap and removal with their session. Inside a test the steps build on each other, so
 * their order matters.
 */
#include "mpcore/device/tables.h"

#include <gtest/gtest.h>

namespace mpcore::device {
namespace {

class FakeSession : public SessionHandle {
 public:
  explicit FakeSession(uint64_t cid) : cid_(cid) {}
  uint64_t ConnectionID() const override { return cid_; }
  // The fake does not override CloseWithError, whose default calls Close, so this counter sees
  // closes made by either route.
  void Close() override { ++closes; }
  std::string ExportPathInfos() const override { return "paths of " + std::to_string(cid_) + "\n"; }
  std::string ExportStreamInfos() const override { return "streams of " + std::to_string(cid_) + "\n"; }
  int closes = 0;

 private:
  uint64_t cid_;
};

class FakeStat : public StatSource {
 public:
  // One path with ID 1 reports the same rx as the total, so a test can check that path counts and
  // totals were taken at the same close.
  transport::PathStats GetPathStats() const override { return {{1, transport::Stat{.TotalRxBytes = rx}}}; }
  uint64_t GetTotalRxBytes() const override { return rx; }
  uint64_t GetTotalTxBytes() const override { return tx; }
  uint64_t rx = 0, tx = 0;
};

TEST(TablesTest, EmptyTables) {
  Tables t;
  auto r = t.CloseSession(0xab12);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "session ab12 not found");
  // cid 0 stands for all sessions, so "CID" is accepted here; with no sessions the list is empty
  // text, not an error.
  EXPECT_EQ(t.DumpSession(0, "CID"), "");
  EXPECT_EQ(t.DumpAllSession("path"), "");
}

TEST(TablesTest, DumpsCloseAndCommands) {
  Tables t;
  auto a = std::make_shared<FakeSession>(0xa1);
  auto b = std::make_shared<FakeSession>(0xb2);
  t.AddSession(0xa1, Session{.session = a});
  t.AddSession(0xb2, Session{.session = b});
  struct Case {
    const char* name;
    uint64_t cid;
    const char* kind;
    std::string want;
  };
  // IDs are listed in hexadecimal, but the fakes print them in decimal: 0xa1 is 161 and 0xb2 is
  // 178. Output over all sessions follows ascending ID, the order of the map. "CID" yields nothing
  // for a single session.
  const Case dumps[] = {
      {"all IDs", 0, "CID", "a1\nb2\n"},
      {"known ID, kind CID", 0xa1, "CID", ""},
      {"one session's paths", 0xb2, "path", "paths of 178\n"},
      {"one session's streams", 0xa1, "stream", "streams of 161\n"},
      {"all paths", 0, "path", "paths of 161\npaths of 178\n"},
      {"unknown kind", 0xa1, "other", ""},
      {"unknown ID", 0xc3, "path", ""},
  };
  for (const auto& c : dumps) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.DumpSession(c.cid, c.kind), c.want);
  }
  // Here `kind` holds the whole command line and `cid` is unused. The rows share one table and run
  // in order, and the close counts checked afterwards rely on "closeCID b2" being the single row
  // that succeeds in closing.
  const Case commands[] = {
      {"dumpCIDs", 0, "dumpCIDs\n", "a1\nb2\n"},
      {"dumpPathStats with ID", 0, "dumpPathStats a1", "paths of 161\n"},
      {"dumpStreamStats all", 0, "dumpStreamStats", "streams of 161\nstreams of 178\n"},
      {"closeCID without ID", 0, "closeCID", "closeCID need CID"},
      {"closeCID unknown", 0, "closeCID ff", "session ff not found\n"},
      {"closeCID malformed", 0, "closeCID zz", "invalid CID zz\n"},
      {"closeCID known", 0, "closeCID b2", "OK\n"},
      {"unknown command", 0, "reboot now", "receive unknown module: reboot\n"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.HandleCommand(c.kind), c.want);
  }
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(a->closes, 0);
  EXPECT_EQ(t.SessionCount(), 2u);  // closing keeps the entry until the session is removed
}

TEST(TablesTest, RecordsCloseOnceAndGoWithTheirSession) {
  Tables t(/*maxRecordsPerSession=*/3);
  auto stat = std::make_shared<FakeStat>();
  auto open = std::make_shared<ConnTrack>(ConnTrack::Fields{.connId = 4, .proto = "tcp", .createTime = 100}, stat);
  // Session 7 has not been added yet: records are kept under a connection ID whether or not a
  // session entry exists.
  t.UpdateConnTrackTable(7, open);
  stat->rx = 1000;
  stat->tx = 20;
  open->Close(160);
  // Close has dropped the source, so the new count of 5000 must not reach the record, which keeps
  // 1000.
  stat->rx = 5000;
  open->Close(999);  // a second close changes nothing
  const auto f = open->Snapshot();
  EXPECT_EQ(f.status, TrackStatus::kClosed);
  EXPECT_EQ(f.closeTime, 160);
  EXPECT_EQ(f.totalRxBytes, 1000u);
  EXPECT_EQ(f.totalTxBytes, 20u);
  EXPECT_EQ(f.pathStat.at(1).TotalRxBytes, 1000u);

  // An unreachable target: status 2, equal times, no source; Close leaves it as it is.
  auto refused = std::make_shared<ConnTrack>(
      ConnTrack::Fields{.connId = 5, .status = TrackStatus::kUnreachable, .createTime = 200, .closeTime = 200}, nullptr);
  refused->Close(300);
  EXPECT_EQ(refused->Snapshot().status, TrackStatus::kUnreachable);
  EXPECT_EQ(refused->Snapshot().closeTime, 200);

  // The cap drops the oldest closed record first, else the oldest.
  t.UpdateConnTrackTable(7, refused);
  auto s2 = std::make_shared<FakeStat>();
  auto live1 = std::make_shared<ConnTrack>(ConnTrack::Fields{.connId = 6}, s2);
  auto live2 = std::make_shared<ConnTrack>(ConnTrack::Fields{.connId = 8}, s2);
  t.UpdateConnTrackTable(7, live1);
  t.UpdateConnTrackTable(7, live2);
  auto ids = [&] {
    std::vector<uint32_t> out;
    for (const auto& r : t.ConnTracks(7)) out.push_back(r->Snapshot().connId);
    return out;
  };
  // The cap is 3 and the list was 4, 5, 6. Adding 8 evicts 4, the closed record.
  EXPECT_EQ(ids(), (std::vector<uint32_t>{5, 6, 8}));
  auto live3 = std::make_shared<ConnTrack>(ConnTrack::Fields{.connId = 9}, s2);
  t.UpdateConnTrackTable(7, live3);
  // Record 5 is the oldest now, so it makes room for 9.
  EXPECT_EQ(ids(), (std::vector<uint32_t>{6, 8, 9}));
  auto live4 = std::make_shared<ConnTrack>(ConnTrack::Fields{.connId = 10}, s2);
  t.UpdateConnTrackTable(7, live4);
  // All of 6, 8 and 9 are open, so the oldest, 6, is dropped although its flow is still live.
  EXPECT_EQ(ids(), (std::vector<uint32_t>{8, 9, 10}));

  t.AddSession(7, Session{});
  t.RemoveSession(7);
  EXPECT_TRUE(t.ConnTracks(7).empty());
  EXPECT_FALSE(t.FindSession(7).has_value());
}

}  // namespace
}  // namespace mpcore::device
