// PATHS frames waiting in the packer: the peer must never receive an older view of the paths
// after a newer one.
#include <gtest/gtest.h>

#include <chrono>

#include "rodudo/packet_packer.h"
#include "rodudo/packet_unpacker.h"
#include "rodudo/test/fake_crypto.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;

using testing::NoStreams;

// The client's view: path 1 a candidate ("1800 s") or enabled (its RTT), path 5 enabled.
wire::PathsFrame Paths(common::Duration path1) {
  wire::PathsFrame f;
  f.MaxNumPaths = 255;
  f.PathIDs = {0, 1, 5};
  f.RemoteRTTs = {20ms, path1, 60ms};
  f.NumPaths = 3;
  return f;
}

class PackerPathsFrameTest : public ::testing::Test {
 protected:
  PackerPathsFrameTest() { packer_.SetHandshakeComplete(true); }

  PackerPath Path() {
    PackerPath p;
    p.id = 1;
    p.priority = 64;
    p.nic = "eth0";
    p.local_addr = "10.0.0.1:4000";
    p.numbers = &numbers_;
    return p;
  }

  // Packs the next packet and returns its frames in the order the peer handles them.
  std::vector<wire::Frame> PackAndOpen() {
    auto packed = packer_.PackPacket(Path());
    EXPECT_TRUE(packed.has_value() && packed->has_value());
    if (!packed || !*packed) return {};
    const PackedPacket& p = **packed;
    utils::ByteReader r(p.raw);
    auto hdr = wire::ParsePublicHeader(r, protocol::PerspectiveClient, version_);
    EXPECT_TRUE(hdr.has_value());
    if (!hdr) return {};
    const size_t hl = r.Pos();
    CryptoSetupOpener opener(crypto_);
    PacketUnpacker u(version_, opener, pool_);
    auto out = u.Unpack(std::span(p.raw).first(hl), *hdr, std::span(p.raw).subspan(hl));
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? out->frames : std::vector<wire::Frame>{};
  }

  static std::vector<common::Duration> Path1RTTs(const std::vector<wire::Frame>& frames) {
    std::vector<common::Duration> out;
    for (const auto& f : frames)
      if (const auto* pf = std::get_if<wire::PathsFrame>(&f)) out.push_back(pf->RemoteRTTs.at(1));
    return out;
  }

  protocol::VersionNumber version_ = protocol::Version512;
  common::SeededRandom rng_{1};
  PacketNumberGenerator numbers_{rng_};
  testing::FakeCrypto crypto_;
  NoStreams framer_;
  PacketBufferPool pool_;
  PacketPacker packer_{0x1122334455667788, protocol::PerspectiveClient, version_, crypto_, framer_, pool_, false};
};

// A PATHS frame queued while path 1 was a candidate is still waiting when path 1 is enabled and
// a new PATHS frame is queued: only the new view goes out, whatever else waits with it.
TEST_F(PackerPathsFrameTest, NewerPathsFrameSupersedesOneStillWaiting) {
  struct Case {
    const char* name;
    bool other_frame_between;
  };
  for (const Case& c : {Case{"back to back", false}, Case{"other control frame between", true}}) {
    SCOPED_TRACE(c.name);
    packer_.QueueControlFrame(Paths(1800s), 1);
    wire::GoawayFrame g;
    g.ReasonPhrase = "bye";
    if (c.other_frame_between) packer_.QueueControlFrame(g, 1);
    packer_.QueueControlFrame(Paths(20ms), 1);

    const auto frames = PackAndOpen();
    EXPECT_EQ(Path1RTTs(frames), std::vector<common::Duration>{20ms});
    const bool has_goaway = std::any_of(frames.begin(), frames.end(), [](const wire::Frame& f) {
      return std::holds_alternative<wire::GoawayFrame>(f);
    });
    EXPECT_EQ(has_goaway, c.other_frame_between) << "other control frames are kept";
    EXPECT_TRUE(packer_.ControlFrames().empty());
  }
}

// Across packets too: after the newer frame has gone, no older one is left to follow it.
TEST_F(PackerPathsFrameTest, NoOlderPathsFrameFollowsInALaterPacket) {
  packer_.QueueControlFrame(Paths(1800s), 1);
  packer_.QueueControlFrame(Paths(20ms), 1);
  EXPECT_EQ(Path1RTTs(PackAndOpen()), std::vector<common::Duration>{20ms});
  auto next = packer_.PackPacket(Path());
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value()) << "a further packet carries a stale PATHS frame";
}

}  // namespace
}  // namespace rodudo
