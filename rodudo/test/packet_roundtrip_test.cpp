// Packets built by one side's packer open on the other side with the keys of a real handshake,
// at every encryption level, and carry the same frames.
#include <gtest/gtest.h>

#include "common/testing/pki.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/handshake/crypto_setup_client.h"
#include "rodudo/internal/handshake/crypto_setup_server.h"
#include "rodudo/internal/handshake/test/handshake_harness.h"
#include "rodudo/packet_packer.h"
#include "rodudo/packet_unpacker.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/test/fake_crypto.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using handshake::CryptoSetup;

// Both handshake sides and the packers use this one ID, as they would on a real connection.
constexpr protocol::ConnectionID kConnID = 0x1122334455667788ULL;
constexpr protocol::VersionNumber kVersion = protocol::VersionQuorvel;

// Client and server get identical settings and differ only in their perspective.
std::shared_ptr<handshake::ConnectionParametersManager> Params(protocol::Perspective p) {
  return handshake::NewConnectionParamatersManager(p, kVersion, 1 << 20, 1 << 21, 30s, {}, {}, false, false, 0, 0, 0,
                                                   false, false, false);
}

using testing::NoStreams;

// Runs a real handshake between a client and a server in memory, then packs with one side's keys
// and opens with the other's. Handshake must come before RoundTrip, which uses the keys it leaves
// in client_ and server_.
class RealKeysTest : public ::testing::Test {
 protected:
  // The certificates are made once for the suite and shared by its tests, which only read them.
  static void SetUpTestSuite() { pki_ = new common::testing::TestPki(*common::testing::MakeTestPki()); }
  static void TearDownTestSuite() { delete pki_; }

  void Handshake(bool disable_crypto) {
    auto chain = crypto::NewStaticCertChain(pki_->Chain(), pki_->leaf.key_pem);
    auto scfg = *handshake::ServerConfig::New(*chain);
    auto server = handshake::NewCryptoSetup(kConnID, handshake::RemoteAddress{true, {192, 0, 2, 1}, ""}, kVersion, scfg,
                                            Params(protocol::PerspectiveServer), protocol::SupportedVersions(),
                                            [](const handshake::RemoteAddress&, const std::optional<handshake::Cookie>& c) {
                                              return c.has_value() && c->RemoteAddr == "192.0.2.1";
                                            });
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    crypto::TLSConfig tls;
    // The client trusts the test root alone, so the server's chain has to lead up to it for the
    // handshake to finish.
    tls.root_certs = {pki_->root.der};
    tls.server_name = "gateway.test";
    client_ = handshake::NewCryptoSetupClient("gateway.test", kConnID, kVersion, tls,
                                              Params(protocol::PerspectiveClient), {}, {}, nullptr);
    if (disable_crypto) {
      // Must happen before the messages are exchanged. Only the client is told; the server learns
      // of it during the handshake.
      ASSERT_TRUE(client_->DisableCrypto().has_value());
    }
    // One time for both sides, cut to whole seconds, so they cannot disagree about the clock.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    client_side_ = std::make_unique<handshake::testing::Side>(*client_, false, now);
    server_side_ = std::make_unique<handshake::testing::Side>(*server_, true, now);
    // Each side needs to know the other before Pump starts passing messages between them.
    client_side_->Connect(server_side_.get());
    server_side_->Connect(client_side_.get());
    handshake::testing::Pump(*client_side_, *server_side_);
    ASSERT_TRUE(client_side_->complete);
  }

  // Packs `frame` from `from` at `level` (0: the best level) and opens it at `to`.
  void RoundTrip(CryptoSetup& from, protocol::Perspective from_p, CryptoSetup& to, protocol::EncryptionLevel level,
                 protocol::EncryptionLevel want_level, bool corrupt = false) {
    NoStreams streams;
    PacketPacker packer(kConnID, from_p, kVersion, from, streams, pool_, false);
    // A fixed level stands for a packet from the middle of the handshake, so the packer is told
    // that it is complete only when the best level is wanted.
    packer.SetHandshakeComplete(level == 0);
    PackerPath path;
    // Each sender keeps its own generator across calls. A fresh one per call would repeat packet
    // numbers under the same keys.
    path.numbers = from_p == protocol::PerspectiveClient ? &client_numbers_ : &server_numbers_;
    wire::GoawayFrame frame;
    frame.ReasonPhrase = "level test";
    // Starts out as a failure, and the branch taken below replaces it.
    common::Result<PackedPacket> packed = common::Fail("");
    if (level == 0) {
      packer.QueueControlFrame(frame, 0);
      auto p = packer.PackPacket(path);
      ASSERT_TRUE(p.has_value() && p->has_value()) << (p ? "nothing" : p.error().message());
      packed = std::move(**p);
    } else {
      // PackHandshakeRetransmission refuses to build a packet unless a STOP_WAITING is queued. It
      // travels ahead of the GOAWAY, which is why the last frame is the one checked at the end.
      wire::StopWaitingFrame sw;
      sw.LeastUnacked = 1;
      packer.QueueControlFrame(sw, 0);
      packed = packer.PackHandshakeRetransmission(level, {frame}, path);
    }
    ASSERT_TRUE(packed.has_value()) << packed.error().message();
    std::vector<uint8_t> raw = packed->raw;
    // Hits the header, before parsing. The header still parses, but its bytes no longer match what
    // was sealed, so the error is expected from Unpack.
    if (corrupt) raw[1] ^= 0x01;
    utils::ByteReader r(raw);
    const auto sender = from_p;
    auto hdr = wire::ParsePublicHeader(r, sender, kVersion);
    ASSERT_TRUE(hdr.has_value()) << hdr.error().message();
    // A nonce in a server's header goes into the client's keys, so it has to be set before the
    // packet is opened.
    if (sender == protocol::PerspectiveServer && !hdr->DiversificationNonce.empty()) {
      ASSERT_TRUE(to.SetDiversificationNonce(hdr->DiversificationNonce, {}).has_value());
    }
    CryptoSetupOpener opener(to);
    PacketUnpacker u(kVersion, opener, pool_);
    auto out = u.Unpack(std::span(raw).first(r.Pos()), *hdr, std::span(raw).subspan(r.Pos()));
    if (corrupt) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().code(), static_cast<uint32_t>(qerr::DecryptionFailure));
      return;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The level is the receiver's finding, from the keys that opened the packet, and not something
    // the test passed in.
    EXPECT_EQ(out->level, want_level);
    const auto& last = out->frames.back();
    ASSERT_TRUE(std::holds_alternative<wire::GoawayFrame>(last));
    EXPECT_EQ(std::get<wire::GoawayFrame>(last).ReasonPhrase, "level test");
  }

  static common::testing::TestPki* pki_;
  std::unique_ptr<CryptoSetup> client_, server_;
  std::unique_ptr<handshake::testing::Side> client_side_, server_side_;
  PacketBufferPool pool_;
  common::SeededRandom rng_{5};
  // Both begin at 100 and advance separately, since the two directions use different keys.
  PacketNumberGenerator client_numbers_{rng_, 100}, server_numbers_{rng_, 100};
};
common::testing::TestPki* RealKeysTest::pki_ = nullptr;

// The client's early levels are tried first and still open at the server after the handshake is
// over. Unspecified is level 0, which makes RoundTrip pack at the best level.
TEST_F(RealKeysTest, EverySideOpensTheOthersPacketsAtEveryLevel) {
  Handshake(false);
  for (auto level : {protocol::EncryptionUnencrypted, protocol::EncryptionSecure}) {
    SCOPED_TRACE(level);
    RoundTrip(*client_, protocol::PerspectiveClient, *server_, level, level);
  }
  // Once the client holds forward-secure keys it opens nothing else, so the server's packets are
  // tried at that level only.
  RoundTrip(*client_, protocol::PerspectiveClient, *server_, protocol::EncryptionUnspecified,
            protocol::EncryptionForwardSecure);
  RoundTrip(*server_, protocol::PerspectiveServer, *client_, protocol::EncryptionUnspecified,
            protocol::EncryptionForwardSecure);
  RoundTrip(*client_, protocol::PerspectiveClient, *server_, protocol::EncryptionUnspecified,
            protocol::EncryptionForwardSecure, /*corrupt=*/true);
}

// With encryption turned off, the best level becomes EncryptionDisabled in both directions, though
// only the client asked for it. The handshake itself still runs to completion.
TEST_F(RealKeysTest, EncryptionOffOpensAtLevelFour) {
  Handshake(true);
  RoundTrip(*client_, protocol::PerspectiveClient, *server_, protocol::EncryptionUnspecified,
            protocol::EncryptionDisabled);
  RoundTrip(*server_, protocol::PerspectiveServer, *client_, protocol::EncryptionUnspecified,
            protocol::EncryptionDisabled);
}

}  // namespace
}  // namespace rodudo
