/*
 * Drives a PacketPacker over fake crypto and a fake stream source, then reads its packets back
 * with a PacketUnpacker. In the packer tests, control frames queued on the packer and stream
 * frames waiting in the framer meet in PackPacket, while packet numbers come from a generator
 * handed in through the path. Many checks therefore look at what a call leaves behind: the queues,
 * the framer and the next number. The unpacker tests go the other way: they seal plaintext under a
 * header of their own and check the frames or the error code that come out.
 */
#include "rodudo/packet_packer.h"

#include <gtest/gtest.h>

#include <deque>

#include "rodudo/internal/crypto/aead.h"
#include "rodudo/internal/wire/public_reset.h"
#include "rodudo/test/fake_crypto.h"
#include "rodudo/packet_unpacker.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo {
namespace {

using protocol::EncryptionLevel;
using testing::FakeCrypto;

// Stream data waiting as whole frames; records what the packer asked for and got back.
class FakeFramer final : public StreamFrameSource {
 public:
  // The front is the next frame to send. Frames leave from here in PopStreamFrames and come back
  // to the front in ReturnStreamFrames, so their order survives a packet that could not be sealed.
  std::deque<wire::StreamFrame> pending;
  std::deque<wire::BlockedFrame> blocked;
  // One entry per PopStreamFrames call, holding the room offered, even if nothing was pending. An
  // empty list therefore proves that the packer did not ask for stream data.
  std::vector<protocol::ByteCount> asked;
  std::vector<wire::StreamFrame> returned;

  // With no crypto stream data on offer, the stream frames in a packet come from `pending` alone.
  bool HasCryptoStreamFrame(protocol::PathID) override { return false; }
  std::optional<wire::StreamFrame> PopCryptoStreamFrame(protocol::PathID, protocol::PacketNumber,
                                                        protocol::ByteCount) override {
    return std::nullopt;
  }
  // Hands out whole frames from the front and stops at the first that does not fit, even if a
  // smaller one waits behind it. With frames of 60 and 50 bytes and max_bytes 100, the first goes
  // out and the second stays. Frames are not split.
  std::vector<wire::StreamFrame> PopStreamFrames(protocol::PathID, protocol::PacketNumber, protocol::PacketNumber,
                                                 protocol::ByteCount max_bytes) override {
    asked.push_back(max_bytes);
    std::vector<wire::StreamFrame> out;
    protocol::ByteCount used = 0;
    while (!pending.empty()) {
      const auto len = *pending.front().MinLength(protocol::Version39);
      if (used + len > max_bytes) break;
      used += len;
      out.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    return out;
  }
  std::optional<wire::BlockedFrame> PopBlockedFrame() override {
    if (blocked.empty()) return std::nullopt;
    auto b = blocked.front();
    blocked.pop_front();
    return b;
  }
  void ReturnStreamFrames(std::vector<wire::StreamFrame> frames) override {
    // Walks backwards because push_front reverses the order: for frames on streams 5 and 7, 7 goes
    // in first and 5 lands ahead of it, both before whatever was still pending.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) pending.push_front(*it);
    returned.insert(returned.end(), frames.begin(), frames.end());
  }
};

// The length is written explicitly, so another frame may follow this one in the same packet.
wire::StreamFrame Stream(protocol::StreamID id, size_t n) {
  wire::StreamFrame f;
  f.StreamID = id;
  f.DataLenPresent = true;
  f.Data.assign(n, 0x5A);
  return f;
}

// The tests' general-purpose control frame: the reason phrase tells one from another and sets the
// size, which is 11 bytes plus the phrase.
wire::GoawayFrame Goaway(std::string reason) {
  wire::GoawayFrame g;
  g.ReasonPhrase = std::move(reason);
  return g;
}

// A client's packer with the handshake marked complete. Tests that need another level, version or
// handshake state change crypto_ or packer_ themselves.
class PackerTest : public ::testing::Test {
 protected:
  PackerTest() { packer_.SetHandshakeComplete(true); }
  PackerPath Path(protocol::PathID id = 3) {
    PackerPath p;
    p.id = id;
    p.priority = 64;
    p.nic = "eth0";
    p.local_addr = "10.0.0.1:4000";
    // Borrowed from the fixture: paths made here draw on one generator, so numbers run on from
    // packet to packet, even when a test uses two packers.
    p.numbers = &numbers_;
    return p;
  }
  // Opens a packed packet as the peer would.
  UnpackedPacket Open(const PackedPacket& p) {
    utils::ByteReader r(p.raw);
    // The perspective is the sender's, and packer_ was built as a client.
    auto hdr = wire::ParsePublicHeader(r, protocol::PerspectiveClient, version_);
    EXPECT_TRUE(hdr.has_value());
    // The header ends where the parser stopped. Unpack needs those exact bytes because they are
    // authenticated along with the payload; what follows them is the sealed part.
    const size_t hl = r.Pos();
    CryptoSetupOpener opener(crypto_);
    PacketUnpacker u(version_, opener, pool_);
    auto out = u.Unpack(std::span(p.raw).first(hl), *hdr, std::span(p.raw).subspan(hl));
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or(UnpackedPacket{});
  }

  // Members are initialised in the order of declaration. numbers_ is built from rng_, and packer_
  // from version_, crypto_, framer_ and pool_, so these must stay above the members that use them.
  protocol::VersionNumber version_ = protocol::Version512;
  common::SeededRandom rng_{1};
  PacketNumberGenerator numbers_{rng_};
  FakeCrypto crypto_;
  FakeFramer framer_;
  PacketBufferPool pool_;
  PacketPacker packer_{0x1122334455667788, protocol::PerspectiveClient, version_, crypto_, framer_, pool_, false};
};

// Starting at 11 with 12 marked, Pop gives 11, steps over 12 and gives 13. A new number to skip is
// then picked, and it is at least 15, so 14 at least still goes out and two skips cannot follow
// each other directly.
TEST(PacketNumberGeneratorTest, SkipsTheScheduledNumberOnly) {
  common::SeededRandom rng(9);
  PacketNumberGenerator g(rng, 11);
  g.SetNextToSkip(12);
  EXPECT_EQ(g.Pop(), 11u);
  EXPECT_EQ(g.Pop(), 13u);
  EXPECT_GE(g.NextToSkip(), 15u);
  PacketNumberGenerator fresh(rng);
  for (protocol::PacketNumber want = 1; want <= 1000; ++want) ASSERT_EQ(fresh.Pop(), want);  // no skip scheduled
}

// The pairs sit on both sides of each boundary. The field has 1, 2, 4 or 6 bytes, so 65536, which
// would fit in three, already takes four.
TEST(PacketNumberGeneratorTest, NumberFieldGrowsWithTheNumber) {
  const std::pair<protocol::PacketNumber, protocol::PacketNumberLen> cases[] = {
      {1, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 4}, {(1ull << 32) - 1, 4}, {1ull << 32, 6}};
  for (auto [pn, len] : cases) {
    SCOPED_TRACE(pn);
    EXPECT_EQ(protocol::GetPacketNumberLength(pn), len);
  }
}

// Two separate rules are checked. A client adds the version flag as long as it seals below
// forward-secure level. The path's ID, 3 here, is written only once the handshake is complete and
// the version supports it; otherwise the packet reads as path 0, as the Version39 row shows even
// with the handshake done.
TEST_F(PackerTest, VersionFlagAndPathIDByLevelAndHandshake) {
  struct Case {
    EncryptionLevel level;
    bool handshake_complete;
    protocol::VersionNumber version;
    bool want_version_flag;
    protocol::PathID want_path;
  };
  const Case cases[] = {
      {protocol::EncryptionUnencrypted, false, protocol::Version512, true, 0},
      {protocol::EncryptionSecure, false, protocol::Version512, true, 0},
      {protocol::EncryptionForwardSecure, false, protocol::Version512, false, 0},
      {protocol::EncryptionForwardSecure, true, protocol::Version512, false, 3},
      {protocol::EncryptionDisabled, true, protocol::Version512, false, 3},
      {protocol::EncryptionForwardSecure, true, protocol::Version39, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " hs " << c.handshake_complete << " v " << c.version);
    crypto_.level = c.level;
    packer_.SetHandshakeComplete(c.handshake_complete);
    packer_.SetVersion(c.version);
    wire::ConnectionCloseFrame cc;
    // A close packet can be built at each level in the table without queuing anything first, so
    // one call serves all the rows.
    auto p = packer_.PackConnectionClose(cc, Path());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    utils::ByteReader r(p->raw);
    // The header layout depends on the version, so it is parsed with the one just given to the
    // packer.
    auto hdr = wire::ParsePublicHeader(r, protocol::PerspectiveClient, c.version);
    ASSERT_TRUE(hdr.has_value());
    EXPECT_EQ(hdr->VersionFlag, c.want_version_flag);
    EXPECT_EQ(hdr->PathID, c.want_path);
  }
}

// The limit is strict: with 100 or 128 bytes left the framer is not asked at all, and with 129 it
// is asked once, for exactly 129. The pending frame has just 10 bytes of data and would fit each
// time, so its own size is not what decides.
TEST_F(PackerTest, StreamDataNeedsMoreThan128BytesOfRoom) {
  // Fill the packet with a control frame so that exactly `left` bytes remain.
  for (protocol::ByteCount left : {100u, 128u, 129u}) {
    SCOPED_TRACE(left);
    framer_.asked.clear();
    framer_.pending.push_back(Stream(5, 10));
    // A header with the same fields as the one the packer will write, built to learn its length.
    // It is rebuilt in each round because the next number has moved on. MultipathFlag has to be
    // set since the handshake is complete and the path ID takes up room.
    const wire::PublicHeader probe = [&] {
      wire::PublicHeader h;
      h.PacketNumber = numbers_.Peek();
      h.PacketNumberLen = protocol::GetPacketNumberLength(h.PacketNumber);
      h.ConnectionID = 1;
      h.MultipathFlag = true;
      return h;
    }();
    const auto hl = *probe.GetLength(protocol::PerspectiveClient);
    const auto max_frame = protocol::MaxPacketSize - hl - crypto_.sealer.Overhead();
    // GOAWAY costs 11 bytes besides its phrase, so the frame takes max_frame - left bytes in total
    // and leaves `left` free.
    packer_.QueueControlFrame(Goaway(std::string(max_frame - left - 11, 'x')), 3);
    auto p = packer_.PackPacket(Path());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    if (left > 128) {
      ASSERT_EQ(framer_.asked.size(), 1u);
      EXPECT_EQ(framer_.asked[0], left);
    } else {
      EXPECT_TRUE(framer_.asked.empty());
    }
    // In the first two rounds the stream frame was not taken; it must not be there as a second one
    // in the next round.
    framer_.pending.clear();
  }
}

// Control frames leave from the back of the queue. In the second half C takes 12 bytes and B 711,
// together 723; adding A's 711 would give 1434, more than a packet holds, so A stays queued for a
// later packet.
TEST_F(PackerTest, ControlFramesGoLastQueuedFirstAndWhatDoesNotFitStays) {
  packer_.QueueControlFrame(Goaway("A"), 3);
  packer_.QueueControlFrame(Goaway("B"), 3);
  packer_.QueueControlFrame(Goaway("C"), 3);
  auto p = packer_.PackPacket(Path());
  ASSERT_TRUE(p.has_value() && p->has_value());
  std::string order;
  for (const auto& f : (*p)->frames) order += std::get<wire::GoawayFrame>(f).ReasonPhrase;
  EXPECT_EQ(order, "CBA");

  packer_.QueueControlFrame(Goaway(std::string(700, 'A')), 3);
  packer_.QueueControlFrame(Goaway(std::string(700, 'B')), 3);
  packer_.QueueControlFrame(Goaway("C"), 3);
  auto q = packer_.PackPacket(Path());
  ASSERT_TRUE(q.has_value() && q->has_value());
  ASSERT_EQ((*q)->frames.size(), 2u);  // C and B fit, A waits
  ASSERT_EQ(packer_.ControlFrames().size(), 1u);
  EXPECT_EQ(std::get<wire::GoawayFrame>(packer_.ControlFrames()[0]).ReasonPhrase[0], 'A');
}

// Having nothing to send is a success with an empty optional, not an error. The number must stay
// unused, or the peer would see a gap for a packet that was never sent.
TEST_F(PackerTest, NothingToSendUsesNoNumber) {
  auto p = packer_.PackPacket(Path());
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());
  EXPECT_EQ(numbers_.Peek(), 1u);
}

// A packet's frame list comes from the packer's list pool (the sent-packet handler gives it back
// once the packet is acknowledged), and a call with nothing to send keeps no list.
TEST_F(PackerTest, FrameListsComeFromThePool) {
  framer_.pending.push_back(Stream(5, 100));
  auto first = packer_.PackPacket(Path());
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Remembered before the list goes back, since the address of the storage is how reuse is
  // recognised below.
  const wire::Frame* storage = (*first)->frames.data();
  packer_.FrameLists().PutBack((*first)->frames);
  ASSERT_EQ(packer_.FrameLists().Size(), 1u);

  auto none = packer_.PackPacket(Path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Still one: a list taken for this call went back when no frame was found. Without that, each
  // idle call would drain the pool.
  EXPECT_EQ(packer_.FrameLists().Size(), 1u);

  framer_.pending.push_back(Stream(5, 200));
  auto second = packer_.PackPacket(Path());
  ASSERT_TRUE(second.has_value() && second->has_value());
  // The same address means the vector was reused along with its capacity. The size of 1 and the
  // length of 200 then show that the earlier 100-byte frame was cleared out of it.
  EXPECT_EQ((*second)->frames.data(), storage);
  ASSERT_EQ((*second)->frames.size(), 1u);
  EXPECT_EQ(std::get<wire::StreamFrame>(Open(**second).frames[0]).DataLen(), 200u);
}

// The ACK is queued before the STOP_WAITING on purpose, so the order checked below comes from the
// packer and not from the queue. Both are held per path, apart from the other control frames, and
// are gone once packed.
TEST_F(PackerTest, FrameOrderIsStopWaitingAckControlStream) {
  wire::StopWaitingFrame sw;
  sw.LeastUnacked = 1;
  wire::AckFrame ack;
  ack.PathID = 3;
  ack.LargestAcked = 4;
  ack.LowestAcked = 1;
  packer_.QueueControlFrame(ack, 3);
  packer_.QueueControlFrame(sw, 3);
  packer_.QueueControlFrame(wire::WindowUpdateFrame{5, 1000}, 3);
  framer_.pending.push_back(Stream(5, 100));
  auto p = packer_.PackPacket(Path());
  ASSERT_TRUE(p.has_value() && p->has_value());
  const auto& frames = (*p)->frames;
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<wire::StopWaitingFrame>(frames[0]));
  EXPECT_TRUE(std::holds_alternative<wire::AckFrame>(frames[1]));
  EXPECT_TRUE(std::holds_alternative<wire::WindowUpdateFrame>(frames[2]));
  EXPECT_TRUE(std::holds_alternative<wire::StreamFrame>(frames[3]));
  EXPECT_FALSE(packer_.HasAckFrame(3));
  EXPECT_FALSE(packer_.HasStopWaiting(3));
  // The peer reads the same frames.
  auto opened = Open(**p);
  ASSERT_EQ(opened.frames.size(), 4u);
  // Compares whole frames, so the stream ID and the data must survive writing, sealing, opening
  // and parsing.
  EXPECT_EQ(std::get<wire::StreamFrame>(opened.frames[3]), std::get<wire::StreamFrame>(frames[3]));
  EXPECT_EQ(std::get<wire::StopWaitingFrame>(opened.frames[0]).LeastUnacked, 1u);
}

// A seal that fails once loses nothing: the next packet carries the same frames under the same
// number.
TEST_F(PackerTest, AFailedSealLosesNothing) {
  wire::AckFrame ack;
  ack.PathID = 3;
  ack.LargestAcked = 2;
  ack.LowestAcked = 1;
  wire::StopWaitingFrame sw;
  sw.LeastUnacked = 1;
  packer_.QueueControlFrame(ack, 3);
  packer_.QueueControlFrame(sw, 3);
  packer_.QueueControlFrame(Goaway("A"), 3);
  packer_.QueueControlFrame(Goaway("B"), 3);
  framer_.pending.push_back(Stream(5, 200));
  framer_.pending.push_back(Stream(7, 200));
  // Makes one Seal call fail; the second PackPacket then goes through without further setup.
  crypto_.sealer.fail_next = 1;
  auto failed = packer_.PackPacket(Path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(packer_.HasAckFrame(3));
  EXPECT_TRUE(packer_.HasStopWaiting(3));
  // Two, not four: the ACK and the STOP_WAITING are kept outside this list, which is why they are
  // checked separately above.
  EXPECT_EQ(packer_.ControlFrames().size(), 2u);
  // Both stream frames are back in the framer. Losing them here would leave a hole in the stream
  // data that no sent packet accounts for.
  EXPECT_EQ(framer_.pending.size(), 2u);
  // The number is used up only by a packet that was sealed, so the retry below still gets 1.
  EXPECT_EQ(numbers_.Peek(), 1u);

  auto p = packer_.PackPacket(Path());
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->number, 1u);
  // STOP_WAITING, ACK, two GOAWAYs and two stream frames. Their order is that of an undisturbed
  // first attempt: B before A, then stream 5 before 7.
  ASSERT_EQ((*p)->frames.size(), 6u);
  EXPECT_EQ(std::get<wire::GoawayFrame>((*p)->frames[2]).ReasonPhrase, "B");
  EXPECT_EQ(std::get<wire::GoawayFrame>((*p)->frames[3]).ReasonPhrase, "A");
  EXPECT_EQ(std::get<wire::StreamFrame>((*p)->frames[4]).StreamID, 5u);
  EXPECT_EQ(std::get<wire::StreamFrame>((*p)->frames[5]).StreamID, 7u);
}

// Packets that need no acknowledgement, a datagram without AckPresent or a PING, carry number 0
// and leave the generator alone. With AckPresent the datagram takes a real number, 1 here.
TEST_F(PackerTest, DatagramAndPingNumbering) {
  wire::DatagramFlowFrame unacked;
  unacked.FlowID = 1;
  unacked.SeqNum = 1;
  unacked.DataLenPresent = true;
  unacked.Data = {1, 2, 3};
  auto a = packer_.PackDatagramFlow(unacked, Path());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->number, 0u);
  EXPECT_EQ(a->flags, 0);
  EXPECT_EQ(numbers_.Peek(), 1u);

  auto ping = packer_.PackPing(wire::PingFrame{}, Path());
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->number, 0u);
  EXPECT_EQ(numbers_.Peek(), 1u);

  wire::DatagramFlowFrame acked = unacked;
  acked.AckPresent = true;
  auto b = packer_.PackDatagramFlow(acked, Path());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->number, 1u);
  EXPECT_EQ(b->flags, 1);
  // The last constructor argument is the one difference that matters: it adds 2 to the flags, so 1
  // becomes 3. Path() hands this packer the same generator, which is why its packet is number 2
  // and not 1.
  PacketPacker retrans(1, protocol::PerspectiveClient, version_, crypto_, framer_, pool_, true);
  auto c = retrans.PackDatagramFlow(acked, Path());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->flags, 3);
  EXPECT_EQ(c->number, 2u);
}

// A server that lost the connection answers only packets at least as long as its public reset;
// a keep-alive PING is often the only packet a quiet client sends, so it is padded to that length.
TEST_F(PackerTest, PingPacketsAreAsLongAsAPublicResetAndOpenToTheirPing) {
  for (const wire::PingFrame& frame : {wire::PingFrame{}, wire::PingFrame{1, 65535}}) {
    auto ping = packer_.PackPing(frame, Path());
    ASSERT_TRUE(ping.has_value()) << ping.error().message();
    EXPECT_EQ(ping->raw.size(), wire::kPublicResetBytes);
    const UnpackedPacket opened = Open(*ping);
    // One frame only: the padding that brings the packet up to length is skipped by the reader and
    // does not show up as a frame.
    ASSERT_EQ(opened.frames.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(opened.frames[0]));
  }
}

// These calls are refused before a packet number is taken. The forward-secure refusal comes ahead
// of the STOP_WAITING check: none is queued in either handshake call, yet the messages differ.
TEST_F(PackerTest, RefusalsAndDroppedPing) {
  auto no_ack = packer_.PackAckPacket(Path());
  ASSERT_FALSE(no_ack.has_value());
  EXPECT_EQ(no_ack.error().message(), "packet packer BUG: no ack frame queued");
  auto fs = packer_.PackHandshakeRetransmission(protocol::EncryptionForwardSecure, {}, Path());
  EXPECT_EQ(fs.error().message(),
            "PacketPacker BUG: forward-secure encrypted handshake packets don't need special treatment");
  auto no_sw = packer_.PackHandshakeRetransmission(protocol::EncryptionSecure, {}, Path());
  EXPECT_EQ(no_sw.error().message(), "PacketPacker BUG: Handshake retransmissions must contain a StopWaitingFrame");
  // A PING put in the control queue is dropped silently; it goes out through PackPing instead.
  packer_.QueueControlFrame(wire::PingFrame{}, 3);
  EXPECT_TRUE(packer_.ControlFrames().empty());
  EXPECT_EQ(numbers_.Peek(), 1u);
}

TEST_F(PackerTest, ExactlyTheLargestPacketIsSentAndOneByteMoreIsNot) {
  wire::ConnectionCloseFrame cc;
  auto empty = packer_.PackConnectionClose(cc, Path());
  ASSERT_TRUE(empty.has_value());
  // The size with an empty reason, so header, fixed frame fields and seal together. It also holds
  // for the later packets, since numbers 1 to 3 all fit in one byte. Padding the reason by
  // MaxPacketSize - base thus lands exactly on the limit.
  const size_t base = empty->raw.size();
  cc.ReasonPhrase.assign(protocol::MaxPacketSize - base, 'r');
  auto full = packer_.PackConnectionClose(cc, Path());
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->raw.size(), protocol::MaxPacketSize);
  cc.ReasonPhrase.push_back('r');
  auto over = packer_.PackConnectionClose(cc, Path());
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message().find("too large"), std::string::npos);
  EXPECT_EQ(numbers_.Peek(), 3u);  // the refused packet used no number
}

// ---- the unpacker ----

class UnpackerTest : public PackerTest {
 protected:
  // Seals `plaintext` as the payload of packet `pn` and unpacks it at `level`.
  common::Result<UnpackedPacket> Unpack(std::vector<uint8_t> plaintext, EncryptionLevel level = protocol::EncryptionForwardSecure,
                                        bool corrupt_header = false) {
    // Decides which level the crypto object reports for the opened packet, and so which rules the
    // unpacker applies, such as the one on unencrypted stream data.
    crypto_.level = level;
    wire::PublicHeader h;
    h.ConnectionID = 7;
    h.PacketNumber = 9;
    h.PacketNumberLen = 1;
    std::vector<uint8_t> header;
    EXPECT_TRUE(h.Write(header, version_, protocol::PerspectiveServer).has_value());
    // The header bytes go in as associated data: they are not encrypted, but opening fails if they
    // differ.
    auto sealed = crypto_.aead->Seal(plaintext, h.PacketNumber, header);
    EXPECT_TRUE(sealed.has_value());
    // Changed after sealing, and only in the bytes. The parsed header `h` keeps its number, so a
    // failure can come from the associated data alone.
    if (corrupt_header) header[1] ^= 1;
    CryptoSetupOpener opener(crypto_);
    PacketUnpacker u(version_, opener, pool_);
    return u.Unpack(header, h, *sealed);
  }
};

// Checks which error wins for each kind of bad payload. An empty payload is an error while one of
// mere padding is not, and a valid ACK in front does not save a packet whose next frame is broken.
// Without encryption stream 1 is accepted and stream 3 refused.
TEST_F(UnpackerTest, ErrorTable) {
  std::vector<uint8_t> ack_bytes;
  wire::AckFrame ack;
  ack.LargestAcked = 3;
  ack.LowestAcked = 1;
  ASSERT_TRUE(ack.Write(ack_bytes, version_).has_value());
  std::vector<uint8_t> broken_wu = ack_bytes;
  broken_wu.insert(broken_wu.end(), {0x04, 0x00});  // WINDOW_UPDATE cut short
  std::vector<uint8_t> stream3, stream1;
  ASSERT_TRUE(Stream(3, 4).Write(stream3, version_).has_value());
  ASSERT_TRUE(Stream(1, 4).Write(stream1, version_).has_value());

  struct Case {
    const char* name;
    std::vector<uint8_t> plaintext;
    EncryptionLevel level;
    // 0xFFFF means the code is not compared, leaving just the text to match.
    uint32_t want_code;  // 0: success
    std::string want_text;
  };
  const Case cases[] = {
      {"nothing inside", {}, protocol::EncryptionForwardSecure, 48, ""},
      {"padding only", {0, 0, 0}, protocol::EncryptionForwardSecure, 0, ""},
      {"congestion feedback", {0x2A}, protocol::EncryptionForwardSecure, 0xFFFF, "unimplemented: CONGESTION_FEEDBACK"},
      {"unknown 0x08", {0x08}, protocol::EncryptionForwardSecure, 4, "unknown type byte 0x8"},
      {"unknown 0x14", {0x14}, protocol::EncryptionForwardSecure, 4, "unknown type byte 0x14"},
      {"broken window update after an ack", broken_wu, protocol::EncryptionForwardSecure, 57, ""},
      {"unencrypted stream 3", stream3, protocol::EncryptionUnencrypted, 61,
       "received unencrypted stream data on stream 3"},
      {"unencrypted crypto stream", stream1, protocol::EncryptionUnencrypted, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unpack(c.plaintext, c.level);
    if (c.want_code == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.want_code != 0xFFFF) {
      EXPECT_EQ(r.error().code(), c.want_code) << r.error().message();
    }
    if (!c.want_text.empty()) {
      EXPECT_NE(r.error().message().find(c.want_text), std::string::npos) << r.error().message();
    }
  }
}

// The sealed payload is intact here; one changed bit in the header is enough to have the whole
// packet refused, before its frames are read.
TEST_F(UnpackerTest, AChangedHeaderByteFailsDecryption) {
  auto r = Unpack({0x07}, protocol::EncryptionForwardSecure, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), static_cast<uint32_t>(qerr::DecryptionFailure));
}

// One unpacker reads packet after packet through the same plaintext buffer: every packet gives
// exactly its own frames, whatever came before it (a larger packet, one that did not open). A
// STREAM frame without a length runs to the end of its own packet, never into an older one's bytes.
TEST(UnpackerReuseTest, EveryPacketGivesExactlyItsOwnFrames) {
  const std::vector<uint8_t> k1(16, 1), k2(16, 2), iv1(4, 3), iv2(4, 4);
  struct Keys {
    const char* name;
    std::unique_ptr<crypto::AEAD> sender, receiver;
  };
  // Sender and receiver get the same keys and IVs in swapped places, so that what one seals with
  // is what the other opens with.
  Keys keys[] = {
      {"null cipher: the plaintext stays in the packet", crypto::NewNullAEADFNV64a(), crypto::NewNullAEADFNV64a()},
      {"AES-GCM: the plaintext goes to the unpacker's buffer", std::move(*crypto::NewAEADAESGCM12(k2, k1, iv2, iv1)),
       std::move(*crypto::NewAEADAESGCM12(k1, k2, iv1, iv2))},
  };
  auto frame = [](protocol::StreamID id, protocol::ByteCount offset, size_t n, bool with_len) {
    wire::StreamFrame f = Stream(id, n);
    f.Offset = offset;
    f.DataLenPresent = with_len;
    // The pattern depends on the stream ID, so bytes left over from another packet would not
    // match. Byte 1 is 12 on stream 5 but 14 on stream 7.
    for (size_t i = 0; i < n; ++i) f.Data[i] = uint8_t(i * 7 + id);
    return f;
  };
  struct Packet {
    const char* name;
    std::vector<wire::StreamFrame> frames;
    bool corrupt;
  };
  // The order is the test. The 5-byte frame follows one of 1300 bytes, so reading to the end of
  // the old contents would give far too much data. The damaged packet is followed by a good one to
  // show that a failure leaves nothing behind. Only the last frame of a packet may omit its
  // length.
  const Packet packets[] = {
      {"a full packet", {frame(5, 0, 1300, true)}, false},
      {"a short frame running to the end", {frame(5, 1300, 5, false)}, false},
      {"a full packet that does not open", {frame(7, 0, 1300, true)}, true},
      {"two frames, the last running to the end", {frame(3, 0, 40, true), frame(9, 10, 17, false)}, false},
      {"one byte", {frame(11, 0, 1, false)}, false},
  };
  for (auto& k : keys) {
    SCOPED_TRACE(k.name);
    FakeCrypto crypto(std::move(k.receiver));
    PacketBufferPool pool;
    CryptoSetupOpener opener(crypto);
    // Created once per cipher, outside the packet loop, because the buffer it keeps between calls
    // is what is being tested.
    PacketUnpacker u(protocol::Version512, opener, pool);
    protocol::PacketNumber pn = 0;
    for (const auto& p : packets) {
      SCOPED_TRACE(p.name);
      wire::PublicHeader h;
      h.ConnectionID = 7;
      // Rises for the damaged packet as well: sender and receiver must use the same number for a
      // packet, and no two packets sealed with one key may share it.
      h.PacketNumber = ++pn;
      h.PacketNumberLen = protocol::PacketNumberLen1;
      std::vector<uint8_t> header, plaintext;
      ASSERT_TRUE(h.Write(header, protocol::Version512, protocol::PerspectiveClient).has_value());
      for (const auto& f : p.frames) ASSERT_TRUE(f.Write(plaintext, protocol::Version512).has_value());
      auto sealed = k.sender->Seal(plaintext, h.PacketNumber, header);
      ASSERT_TRUE(sealed.has_value());
      // Flips one bit in the middle of the sealed bytes and leaves the header as it was.
      if (p.corrupt) (*sealed)[sealed->size() / 2] ^= 0x10;
      auto r = u.Unpack(header, h, *sealed);
      if (p.corrupt) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), static_cast<uint32_t>(qerr::DecryptionFailure));
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->frames.size(), p.frames.size());
      for (size_t i = 0; i < p.frames.size(); ++i) {
        const auto* got = std::get_if<wire::StreamFrame>(&r->frames[i]);
        ASSERT_NE(got, nullptr);
        // Compared before the next Unpack call, which reuses the buffer.
        EXPECT_EQ(*got, p.frames[i]);
      }
    }
  }
}

TEST_F(UnpackerTest, DatagramTypeRangeAndStopWaitingAgainstTheHeader) {
  wire::DatagramFlowFrame d;
  d.FlowID = 1;
  d.SeqNum = 2;
  d.DataLenPresent = true;
  d.AckPresent = true;
  d.EnhancementPresent = true;
  d.FragPresent = true;
  d.Data = {9};
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(d.Write(bytes, version_).has_value());
  // With these four flags set the type byte reaches 0x3F; the reader must still take it for a
  // datagram, which the next lines check.
  EXPECT_EQ(bytes[0], 0x3F);
  auto r = Unpack(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::get<wire::DatagramFlowFrame>(r->frames[0]).Data, std::vector<uint8_t>{9});

  wire::StopWaitingFrame sw;
  sw.LeastUnacked = 5;
  // Number and length must match the header that Unpack builds, 9 in one byte, because the frame
  // is read against that header. LeastUnacked 5 lies 4 below it and has to come back as 5.
  sw.PacketNumber = 9;
  sw.PacketNumberLen = 1;
  std::vector<uint8_t> swb;
  ASSERT_TRUE(sw.Write(swb, version_).has_value());
  auto s = Unpack(swb);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(std::get<wire::StopWaitingFrame>(s->frames[0]).LeastUnacked, 5u);
}

}  // namespace
}  // namespace rodudo
