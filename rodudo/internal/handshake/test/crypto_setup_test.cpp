/*
 * Runs the client and server handshake against each other in memory, and each of them alone
 * against bytes written by the tests. HandshakeTest::Start builds a pair, links them through two
 * Side objects and pumps messages until both are quiet; the tests then read the levels, errors and
 * received bytes that the sides recorded, and Exchange sends application data over the result.
 * RawPeer stands in for the server where a client must get a reply that a real server would not
 * send. The server tests at the end do the reverse, feeding hand-built hellos to a fresh server
 * for each case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <set>

#include "rodudo/internal/crypto/cert_chain.h"
#include "common/testing/pki.h"
#include "rodudo/internal/handshake/crypto_setup_client.h"
#include "rodudo/internal/handshake/crypto_setup_server.h"
#include "rodudo/internal/handshake/test/handshake_harness.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {
namespace {

using namespace std::chrono_literals;
using protocol::EncryptionLevel;
using testing::Side;
using common::testing::MakeTestPki;
using common::testing::TestPki;
using common::testing::TestPkiOptions;

constexpr protocol::ConnectionID kConnID = 0x1122334455667788ULL;
const RemoteAddress kClientAddr{true, {192, 0, 2, 1}, ""};

// Both sides get identical settings and differ only in perspective, so no test here depends on the
// two ends negotiating unequal limits.
std::shared_ptr<ConnectionParametersManager> Params(protocol::Perspective p) {
  return NewConnectionParamatersManager(p, protocol::VersionQuorvel, 1 << 20, 1 << 21, 30s, {}, {}, false, false, 0, 0,
                                        0, false, false, false);
}

// Stops at the first message that does not parse and returns those before it, so a damaged tail
// shows up as a smaller count. Callers therefore check the size before they index.
std::vector<HandshakeMessage> ParseAll(const Bytes& b) {
  std::vector<HandshakeMessage> out;
  utils::ByteReader r(b);
  while (r.Len() > 0) {
    auto m = ParseHandshakeMessage(r);
    if (!m) break;
    out.push_back(*m);
  }
  return out;
}

uint32_t CodeOf(const common::Error& e) { return e.code(); }

WallTime Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Fixture for the tests that run a real client against a real server. The certificates are made
// once for the suite and shared by pointer; no test modifies them. Whatever belongs to one
// handshake lives in a Run.
class HandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(*MakeTestPki()); }
  static void TearDownTestSuite() { delete pki_; }

  // Owns one handshake. Members are destroyed in reverse order, so the sides, which are built from
  // the two setups, go away before them.
  struct Run {
    std::unique_ptr<CryptoSetup> client, server;
    std::unique_ptr<Side> client_side, server_side;
    std::shared_ptr<ConnectionParametersManager> client_params = Params(protocol::PerspectiveClient);
    std::shared_ptr<ConnectionParametersManager> server_params = Params(protocol::PerspectiveServer);
  };

  // What a test can vary about a handshake. server_pki must be set, since Start dereferences it
  // without a check; Defaults does that.
  struct Options {
    const TestPki* server_pki = nullptr;
    crypto::TLSConfig tls;
    TransportParameters transport;
    // Not owned: the cache has to outlive the runs that use it.
    HandshakeCache* cache = nullptr;
    bool disable_crypto = false;
    bool accept_tokens = true;
    // Installed on the server's side, where it can edit a message in place before the client reads
    // it.
    std::function<void(Bytes&)> tamper_server;
    std::shared_ptr<ServerConfig> scfg;  // a fresh one when null
    // The versions the client is told the server offered during version negotiation; empty means
    // that no negotiation took place.
    std::vector<protocol::VersionNumber> negotiated;
  };

  // Settings with which the handshake succeeds: the client's root is the one behind the server's
  // chain, and the server name fits the certificate. Failure tests start here and spoil one thing.
  Options Defaults() const {
    Options o;
    o.server_pki = pki_;
    o.tls.root_certs = {pki_->root.der};
    o.tls.server_name = "gateway.test";
    return o;
  }

  // Makes both sides and runs the handshake until no packet moves any more.
  std::unique_ptr<Run> Start(const Options& o) {
    auto run = std::make_unique<Run>();
    auto chain = crypto::NewStaticCertChain(o.server_pki->Chain(), o.server_pki->leaf.key_pem);
    // Two runs given the same config let a client reuse what it cached from the first. With null,
    // each run gets a config of its own, which makes cached data from an earlier run outdated.
    auto scfg = o.scfg ? o.scfg : *ServerConfig::New(*chain);
    // The callback stays in the server after Start has returned, so it captures this copy instead
    // of a reference to the caller's options.
    const bool accept = o.accept_tokens;
    auto server = NewCryptoSetup(kConnID, kClientAddr, protocol::VersionQuorvel, scfg, run->server_params,
                                 protocol::SupportedVersions(),
                                 [accept](const RemoteAddress&, const std::optional<Cookie>& c) {
                                   // A hello without a token arrives here as an empty optional and
                                   // is refused, which is why a first hello with no cached data
                                   // draws a rejection.
                                   return accept && c.has_value() && c->RemoteAddr == "192.0.2.1";
                                 });
    EXPECT_TRUE(server.has_value());
    run->server = std::move(*server);
    // The host passed here stays gateway.test even if a test changes o.tls.server_name. The wrong
    // host case relies on that: only the name used for the certificate check differs.
    run->client = NewCryptoSetupClient("gateway.test", kConnID, protocol::VersionQuorvel, o.tls, run->client_params,
                                       o.transport, o.negotiated, o.cache);
    // This comes before Pump so that the very first hello already carries the NENC entry; the
    // encryption-off test expects it in every hello.
    if (o.disable_crypto) {
      EXPECT_TRUE(run->client->DisableCrypto().has_value());
    }
    const WallTime now = Now();
    run->client_side = std::make_unique<Side>(*run->client, false, now);
    run->server_side = std::make_unique<Side>(*run->server, true, now);
    // The tamper hook and both links have to be in place before Pump, which does all the message
    // passing.
    run->server_side->tamper = o.tamper_server;
    run->client_side->Connect(run->server_side.get());
    run->server_side->Connect(run->client_side.get());
    // A failed handshake is not reported here. The Run is returned either way, and the caller
    // looks at error, levels_seen and complete on each side.
    testing::Pump(*run->client_side, *run->server_side);
    return run;
  }

  // Client data to the server and back; returns the levels at which each side opened.
  static std::pair<EncryptionLevel, EncryptionLevel> Exchange(Run& run, bool* server_completed = nullptr) {
    const Bytes msg = {'p', 'i', 'n', 'g'};
    // SealApp also records the packet number and header it used. Open needs the same two values,
    // so they are read from the side right after sealing, before another call replaces them.
    auto [cl, c_sealed] = run.client_side->SealApp(msg);
    // The sealed size is enough room, as the plaintext is not longer than its sealed form.
    Bytes out(c_sealed.size());
    auto at_server = run.server->Open(out, c_sealed, run.client_side->last_app_pn_, run.client_side->last_app_header_);
    EXPECT_TRUE(at_server.has_value());
    // An ASSERT cannot be used in a function that returns a value, so this early return is what
    // prevents reading a result that holds an error.
    if (!at_server) return {};
    // Taken from this one packet: it tells whether opening it completed the server's handshake,
    // not whether the handshake was complete already.
    if (server_completed != nullptr) *server_completed = at_server->complete;
    EXPECT_EQ(Bytes(at_server->plaintext.begin(), at_server->plaintext.end()), msg);
    auto [sl, s_sealed] = run.server_side->SealApp(msg);
    Bytes out2(s_sealed.size());
    auto at_client = run.client->Open(out2, s_sealed, run.server_side->last_app_pn_, run.server_side->last_app_header_);
    EXPECT_TRUE(at_client.has_value());
    if (!at_client) return {};
    // Each packet must open at the level it was sealed with, so the returned pair also tells which
    // level each sender had chosen.
    EXPECT_EQ(cl, at_server->level);
    EXPECT_EQ(sl, at_client->level);
    return {at_server->level, at_client->level};
  }

  static TestPki* pki_;
};
TestPki* HandshakeTest::pki_ = nullptr;

// Follows a client that knows nothing about the server. Hello one has no token and gets a REJ with
// config and token; hello two brings the token and config ID and gets the proof and certificates;
// hello three adds PUBS and XLCT and gets the SHLO. The later parts build on this finished run, so
// their order matters: the exchange completes the server, and ending the client's stream comes
// last because it ends that client.
TEST_F(HandshakeTest, CompletesInThreeHellosWithTwoRejections) {
  auto run = Start(Defaults());
  ASSERT_FALSE(run->client_side->error) << run->client_side->error->message();
  ASSERT_FALSE(run->server_side->error) << run->server_side->error->message();
  EXPECT_EQ(run->client_side->levels_seen,
            (std::vector<EncryptionLevel>{protocol::EncryptionSecure, protocol::EncryptionForwardSecure}));
  EXPECT_TRUE(run->client_side->complete);
  EXPECT_EQ(run->server_side->levels_seen,
            (std::vector<EncryptionLevel>{protocol::EncryptionSecure, protocol::EncryptionForwardSecure}));
  EXPECT_FALSE(run->server_side->complete);  // until the first forward-secure packet

  bool server_completed = false;
  auto [at_server, at_client] = Exchange(*run, &server_completed);
  EXPECT_EQ(at_server, protocol::EncryptionForwardSecure);
  EXPECT_EQ(at_client, protocol::EncryptionForwardSecure);
  EXPECT_TRUE(server_completed);
  // Starts as true so that the false checked below must have been written by Exchange; if opening
  // failed early, the value would stay true and the check would fail.
  bool again = true;
  Exchange(*run, &again);
  EXPECT_FALSE(again);  // completes once

  const auto hellos = ParseAll(run->server_side->received);
  ASSERT_EQ(hellos.size(), 3u);
  // A padded hello has this size: 8 bytes of message header, entries and PAD value adding up to
  // 1024, and 8 bytes for the PAD entry's own tag and offset.
  EXPECT_EQ(hellos[0].Serialize().size(), 1040u);
  EXPECT_FALSE(hellos[0].data.contains(TagSTK));
  EXPECT_TRUE(hellos[1].data.contains(TagSTK));
  EXPECT_TRUE(hellos[1].data.contains(TagSCID));
  EXPECT_FALSE(hellos[1].data.contains(TagPUBS));
  EXPECT_TRUE(hellos[2].data.contains(TagPUBS));
  EXPECT_TRUE(hellos[2].data.contains(TagXLCT));
  // VersionQuorvel is sent as these raw bytes, whereas Version39 goes out as the text Q039, as the
  // raw peer tests show.
  for (const auto& h : hellos) EXPECT_EQ(h.data.at(TagVER), (Bytes{0xBC, 0x02, 0x00, 0x00}));
  const auto replies = ParseAll(run->client_side->received);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].tag, TagREJ);
  EXPECT_EQ(replies[0].data.size(), 3u);  // SCFG, STK, SVID
  EXPECT_EQ(replies[0].data.at(TagSVID), (Bytes{'t', 'e', 's', 's', 'a', 'r', 'a'}));
  EXPECT_TRUE(replies[1].data.contains(TagPROF));
  EXPECT_TRUE(replies[1].data.contains(TagCRT));
  EXPECT_EQ(replies[2].tag, TagSHLO);
  EXPECT_EQ(replies[2].data.at(TagSNO).size(), 32u);

  // A packet that fails with the forward-secure keys is not tried with older ones.
  Bytes garbage(40, 7), out(40);
  EXPECT_FALSE(run->client->Open(out, garbage, 99, {}).has_value());
  auto sealer = run->client->GetSealerWithEncryptionLevel(protocol::EncryptionSecure);
  ASSERT_TRUE(sealer.has_value());
  // Sealed correctly with the client's own secure-level keys. The server refuses it only because
  // Exchange has already given it a forward-secure packet, not because the bytes are damaged.
  const Bytes old = *(*sealer)->Seal(Bytes{1}, 5, Bytes{});
  Bytes out2(old.size());
  EXPECT_FALSE(run->server->Open(out2, old, 5, {}).has_value());

  // The client's handshake ends only with the crypto stream; the server's part was done.
  auto client_end = run->client->HandleCryptoStreamEnd();
  ASSERT_FALSE(client_end.has_value());
  EXPECT_EQ(CodeOf(client_end.error()), uint32_t(qerr::HandshakeFailed));
  EXPECT_TRUE(run->server->HandleCryptoStreamEnd().has_value());
  // An input after the end returns at once with the same error.
  auto late = run->client->SetDiversificationNonce(Bytes(32, 1), Now());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), client_end.error());
  // Programming errors are refused, not fatal.
  EXPECT_EQ(run->client->DiversificationNonce().error().message(), "not needed for cryptoSetupClient");
  EXPECT_EQ(run->server->SetDiversificationNonce(Bytes(32, 1), Now()).error().message(),
            "not needed for cryptoSetupServer");
}

// Turning encryption off changes only the last step. The handshake still passes through the secure
// level, then application data moves to EncryptionDisabled where it would otherwise be
// forward-secure.
TEST_F(HandshakeTest, EncryptionOffReachesLevelFour) {
  Options o = Defaults();
  o.disable_crypto = true;
  auto run = Start(o);
  ASSERT_FALSE(run->client_side->error) << run->client_side->error->message();
  EXPECT_EQ(run->client_side->levels_seen,
            (std::vector<EncryptionLevel>{protocol::EncryptionSecure, protocol::EncryptionDisabled}));
  EXPECT_TRUE(run->client_side->complete);
  EXPECT_FALSE(run->server_side->error);
  EXPECT_EQ(run->client->GetSealer().level, protocol::EncryptionDisabled);
  auto [at_server, at_client] = Exchange(*run);
  EXPECT_EQ(at_server, protocol::EncryptionDisabled);
  EXPECT_EQ(at_client, protocol::EncryptionDisabled);
  const auto hellos = ParseAll(run->server_side->received);
  for (const auto& h : hellos) EXPECT_EQ(h.data.at(TagNENC), (Bytes{'c', 'l', 'i', 'e', 'n', 't'}));
}

// Each case alters one part of the default options and checks which error the client ends with. In
// all of them the client must stop before it reaches any encryption level.
TEST_F(HandshakeTest, FailuresEndTheHandshake) {
  // Valid from ten days ago until one day ago, so the period is well formed and simply over.
  TestPkiOptions expired_opts;
  expired_opts.not_before_unix = int64_t(std::time(nullptr)) - 10 * 86400;
  expired_opts.not_after_unix = int64_t(std::time(nullptr)) - 86400;
  const TestPki expired = *MakeTestPki(expired_opts);
  // A complete PKI with its own root, which the default client does not know; its chain is fine in
  // every other respect.
  const TestPki other = *MakeTestPki();
  struct Case {
    const char* name;
    // Applied to fresh defaults. The expired case also replaces the client's root with the
    // matching one, so that the dates are the only reason left for the proof to fail. Refusing all
    // tokens makes the server reject hello after hello until the client gives up.
    std::function<void(Options&)> change;
    uint32_t code;
    const char* message;  // QuicError message, when there is one
  } cases[] = {
      {"fourth hello", [](Options& o) { o.accept_tokens = false; }, qerr::CryptoTooManyRejects, "More than 3 rejects"},
      {"wrong certificate", [&](Options& o) { o.server_pki = &other; }, qerr::ProofInvalid, nullptr},
      {"expired certificate", [&](Options& o) { o.server_pki = &expired; o.tls.root_certs = {expired.root.der}; },
       qerr::ProofInvalid, nullptr},
      {"wrong host", [](Options& o) { o.tls.server_name = "other.test"; }, qerr::ProofInvalid, nullptr},
      {"tampered server config in REJ",
       [](Options& o) {
         o.tamper_server = [](Bytes& data) {
           utils::ByteReader r(data);
           auto m = ParseHandshakeMessage(r);
           // Messages without a proof pass unchanged. The change has to hit the REJ that carries
           // PROF, since that is where the client can compare the config with a signature.
           if (!m || m->tag != TagREJ || !m->data.contains(TagPROF)) return;
           utils::ByteReader sr(m->data[TagSCFG]);
           auto scfg = ParseHandshakeMessage(sr);
           // One flipped bit leaves the config readable, so the client gets as far as checking the
           // proof, and the failure comes from there and not from parsing.
           scfg->data[TagOBIT][0] ^= 1;
           m->data[TagSCFG] = scfg->Serialize();
           // Replaces the whole buffer, so bytes after the first message would be lost.
           data = m->Serialize();
         };
       },
       qerr::ProofInvalid, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Defaults();
    c.change(o);
    auto run = Start(o);
    ASSERT_TRUE(run->client_side->error.has_value());
    const common::Error& e = *run->client_side->error;
    EXPECT_EQ(CodeOf(e), c.code) << e.message();
    if (c.message) {
      EXPECT_EQ(qerr::ToQuicError(e).Message(), c.message);
    }
    // An empty list shows that the client took no keys into use before the server was proven.
    EXPECT_TRUE(run->client_side->levels_seen.empty());
    EXPECT_FALSE(run->client_side->complete);
  }
}

// Linux lists one directory entry per thread under /proc/self/task, so counting the entries counts
// the threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(HandshakeTest, ServerVersionListIsChecked) {
  // The reordered and shorter cases are real changes only while this list has at least two
  // different versions; with a single one, both would equal the same list case.
  const auto& ours = protocol::SupportedVersions();
  struct Case {
    const char* name;
    // The client compares this with the list that the server repeats in its SHLO. Order and length
    // both count, so a reversed list is refused although it names the same versions.
    std::vector<protocol::VersionNumber> negotiated;
    bool ok;
  } cases[] = {
      {"no version negotiation", {}, true},
      {"same list", ours, true},
      {"reordered list", {ours.rbegin(), ours.rend()}, false},
      {"shorter list", {ours.front()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Defaults();
    o.negotiated = c.negotiated;
    auto run = Start(o);
    if (c.ok) {
      EXPECT_FALSE(run->client_side->error.has_value());
      EXPECT_EQ(run->client_side->levels_seen.size(), 2u);
      EXPECT_TRUE(run->client_side->complete);
      continue;
    }
    ASSERT_TRUE(run->client_side->error.has_value());
    EXPECT_EQ(CodeOf(*run->client_side->error), uint32_t(qerr::VersionNegotiationMismatch));
    EXPECT_EQ(qerr::ToQuicError(*run->client_side->error).Message(), "Downgrade attack detected");
  }
}

// Neither a failed nor a successful handshake starts a thread.
TEST_F(HandshakeTest, HandshakesStartNoThread) {
  const size_t before = ThreadCount();
  Options o = Defaults();
  {
    auto run = Start(o);
    EXPECT_TRUE(run->client_side->complete);
    // Counted while the run is still alive, so that a thread belonging to either setup would be
    // included.
    EXPECT_EQ(ThreadCount(), before);
  }
  o.tls.server_name = "other.test";
  {
    auto run = Start(o);
    EXPECT_TRUE(run->client_side->error.has_value());
    EXPECT_EQ(ThreadCount(), before);
  }
}

// The steps share one directory and run in a fixed order: the first handshake fills the cache, the
// next two read it, and the last two make single files unusable. Moving a step changes what the
// later ones find.
TEST_F(HandshakeTest, HandshakeCacheSkipsRejections) {
  // The process ID keeps test processes that run at the same time apart. Removing the directory
  // first clears leftovers of an earlier process that had the same ID.
  const auto dir = std::filesystem::temp_directory_path() / ("rodudo-cache-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto cache = NewFileHandshakeCache(dir.string());
  Options o = Defaults();
  o.transport.CacheHandshake = true;
  o.cache = cache.get();
  // Fixed for the whole test, because the cached config only saves a round trip while the server
  // still uses the same one.
  o.scfg = *ServerConfig::New(*crypto::NewStaticCertChain(pki_->Chain(), pki_->leaf.key_pem));
  {
    auto run = Start(o);
    EXPECT_TRUE(run->client_side->complete);
  }
  for (const char* prefix : kCacheFilePrefixes) {
    struct stat st;
    ASSERT_EQ(::stat((dir / (std::string(prefix) + "gateway.test")).c_str(), &st), 0) << prefix;
    // The mask drops the file type from st_mode and leaves the permission bits; 0600 means read
    // and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << prefix;
  }
  // A file that cannot be opened reads as an empty string, which the check for an empty token
  // below turns into a failure.
  auto read_file = [](const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Kept for comparison after the next two runs. The client receives new tokens in them, yet the
  // file must still hold this one.
  const std::string first_stk = read_file(dir / "cache_stk_gateway.test");
  ASSERT_FALSE(first_stk.empty());
  {
    // Same server config: the first hello is complete; the cached token belongs to another
    // connection, so one rejection brings a fresh token and the second hello succeeds.
    auto run = Start(o);
    EXPECT_EQ(run->client_side->levels_seen.size(), 2u);
    EXPECT_TRUE(run->client_side->complete);
    const auto hellos = ParseAll(run->server_side->received);
    // One hello fewer than without a cache, since the config is already known and proven and only
    // the token has to be renewed.
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_TRUE(hellos[0].data.contains(TagPUBS));
    EXPECT_TRUE(hellos[1].data.contains(TagPUBS));
  }
  {
    // Another server config: it is proven before it is used.
    Options other = o;
    // With null, Start creates a new config, so the cached one no longer matches although
    // certificate and host are unchanged.
    other.scfg = nullptr;
    auto run = Start(other);
    EXPECT_EQ(run->client_side->levels_seen.size(), 2u);
    const auto hellos = ParseAll(run->server_side->received);
    ASSERT_EQ(hellos.size(), 3u);
    // The second hello leaves out PUBS because the client has only just received the new config
    // and still waits for its proof.
    EXPECT_FALSE(hellos[1].data.contains(TagPUBS));
  }
  EXPECT_EQ(read_file(dir / "cache_stk_gateway.test"), first_stk);  // existing files are kept
  // A cache file that others may read is not trusted.
  {
    // Turns 0600 into 0640, which is enough for the client to ignore the cache and begin with an
    // incomplete hello.
    std::filesystem::permissions(dir / "cache_cert_gateway.test", std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    auto run = Start(o);
    const auto hellos = ParseAll(run->server_side->received);
    ASSERT_GE(hellos.size(), 1u);
    EXPECT_FALSE(hellos[0].data.contains(TagPUBS));
    // Put back so that the next step fails on the host name and not on the permissions.
    std::filesystem::permissions(dir / "cache_cert_gateway.test", std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::remove);
  }
  // A cache naming another host is not used: the first hello is incomplete.
  {
    // The temporary stream closes the file at the end of this statement, before Start reads it.
    // Truncating keeps the existing file and its 0600 mode, so the changed name is the only
    // difference.
    std::ofstream(dir / "cache_sni_gateway.test", std::ios::trunc) << "evil.test";
    auto run = Start(o);
    EXPECT_TRUE(run->client_side->complete);
    const auto hellos = ParseAll(run->server_side->received);
    ASSERT_GE(hellos.size(), 1u);
    EXPECT_FALSE(hellos[0].data.contains(TagPUBS));
  }
  std::filesystem::remove_all(dir);
}

// A client whose peer is the test itself: it reads the client's hellos and writes raw replies.
struct RawPeer {
  std::unique_ptr<CryptoSetup> client;
  explicit RawPeer(crypto::TLSConfig tls = {}, std::vector<protocol::VersionNumber> negotiated = {}) {
    // Uses Version39 with default transport settings and no cache, so the first hello is always an
    // incomplete one.
    client = NewCryptoSetupClient("gateway.test", kConnID, protocol::Version39, std::move(tls),
                                  Params(protocol::PerspectiveClient), {}, std::move(negotiated));
  }
  // Starts the client and returns its first hello.
  HandshakeMessage StartAndReadHello() {
    auto out = client->Start(Now());
    EXPECT_TRUE(out.has_value());
    // Returns an empty message on failure so that an error value is not read; a caller that then
    // looks up a tag with at() gets an exception.
    if (!out || out->send.size() != 1) return {};
    EXPECT_EQ(out->send[0].level, protocol::EncryptionUnencrypted);
    utils::ByteReader r(out->send[0].data);
    auto m = ParseHandshakeMessage(r);
    EXPECT_TRUE(m.has_value());
    return m ? *m : HandshakeMessage{};
  }
};

// Gives each reply to a new client that has sent its first hello. A complete but unacceptable
// message fails in HandleCryptoData itself. An incomplete one cannot be judged yet, so those cases
// also end the stream and expect the error there.
TEST(ClientHandshakeTest, RawPeerErrors) {
  struct Case {
    const char* name;
    std::function<Bytes()> reply;
    bool end_stream;  // the stream ends after the reply
    uint32_t code;
    // Tells the two stream endings apart: six bytes of an eight-byte message header give
    // unexpected EOF, while nothing pending gives plain EOF. Null means that only the code is
    // checked.
    const char* text;  // substring of the error text
  } cases[] = {
      {"truncated message", [] { return Bytes{'R', 'E', 'J', 0, 1, 0}; }, true, qerr::HandshakeFailed,
       "unexpected EOF"},
      {"stream ends", [] { return Bytes{}; }, true, qerr::HandshakeFailed, "EOF"},
      {"unexpected tag", [] { return HandshakeMessage{TagSCFG, {}}.Serialize(); }, false,
       qerr::InvalidCryptoMessageType, nullptr},
      {"unencrypted SHLO", [] { return HandshakeMessage{TagSHLO, {}}.Serialize(); }, false,
       qerr::CryptoEncryptionLevelIncorrect, "unencrypted SHLO message"},
      {"server config without SCID", [] {
         return HandshakeMessage{TagREJ, {{TagSCFG, HandshakeMessage{TagSCFG, {}}.Serialize()}}}.Serialize();
       }, false, qerr::CryptoMessageParameterNotFound, "SCID"},
      {"expired server config", [] {
         // A real key pair keeps the rest of this config valid, so that the expiry time is what
         // the client objects to.
         auto kex = *crypto::NewCurve25519KEX();
         HandshakeMessage scfg{TagSCFG, {}};
         scfg.data[TagSCID] = Bytes(16, 1);
         scfg.data[TagKEXS] = {'C', '2', '5', '5'};
         scfg.data[TagAEAD] = {'A', 'E', 'S', 'G'};
         // Each public value has a three-byte little-endian length in front: 32, 0, 0 stands for
         // the 32 bytes of the Curve25519 key that follow.
         Bytes pubs = {32, 0, 0};
         pubs.insert(pubs.end(), kex->PublicKey().begin(), kex->PublicKey().end());
         scfg.data[TagPUBS] = pubs;
         scfg.data[TagOBIT] = Bytes(8, 2);
         scfg.data[TagEXPY] = Bytes(8, 0);  // the epoch
         return HandshakeMessage{TagREJ, {{TagSCFG, scfg.Serialize()}}}.Serialize();
       }, false, qerr::CryptoServerConfigExpired, nullptr},
      {"server config without C255", [] {
         // AEAD, PUBS and the other entries are absent as well, yet the error names KEXS, so the
         // key exchange is checked before them.
         HandshakeMessage scfg{TagSCFG, {{TagSCID, Bytes(16, 1)}, {TagKEXS, {'P', '2', '5', '6'}}}};
         return HandshakeMessage{TagREJ, {{TagSCFG, scfg.Serialize()}}}.Serialize();
       }, false, qerr::CryptoNoSupport, "KEXS: Could not find C255"},
      {"bad certificate data", [] { return HandshakeMessage{TagREJ, {{TagCRT, {2}}}}.Serialize(); }, false,
       qerr::InvalidCryptoMessageParameter, "Certificate data invalid"},
      {"oversized value", [] {
         // One entry, tag STK, whose little-endian end offset is 0x7FFFFFFF. No value bytes
         // follow, so the client must refuse on the offset alone and not wait for two gigabytes.
         return Bytes{'R', 'E', 'J', 0, 1, 0, 0, 0, 'S', 'T', 'K', 0, 0xFF, 0xFF, 0xFF, 0x7F};
       }, false, qerr::HandshakeFailed, "value too long"},
      {"too many entries", [] { return Bytes{'R', 'E', 'J', 0, 0xFF, 0, 0, 0}; }, false, qerr::HandshakeFailed,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    const HandshakeMessage hello = p.StartAndReadHello();
    EXPECT_EQ(hello.Serialize().size(), 1040u);
    EXPECT_EQ(hello.data.at(TagVER), (Bytes{'Q', '0', '3', '9'}));
    common::Error err;
    auto r = p.client->HandleCryptoData(c.reply(), Now());
    if (c.end_stream) {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->send.empty());  // a partial message waits for more
      auto end = p.client->HandleCryptoStreamEnd();
      ASSERT_FALSE(end.has_value());
      err = end.error();
    } else {
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    EXPECT_EQ(CodeOf(err), c.code) << err.message();
    if (c.text) {
      EXPECT_NE(err.message().find(c.text), std::string::npos) << err.message();
    }
    // The handshake has ended: later inputs give the same error.
    auto later = p.client->HandleCryptoData(HandshakeMessage{TagREJ, {}}.Serialize(), Now());
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), err);
  }
}

// Messages arrive in pieces of any size; each complete one is handled once.
TEST(ClientHandshakeTest, MessagesCutAnywhere) {
  // Serialized this takes 39 bytes: 8 of header, two entry heads of 8, and values of 10 and 5.
  // Pieces of 1, 3 and 8 bytes thus need 39, 13 and 5 calls; with 8, the first piece ends exactly
  // after the header.
  const Bytes rej = HandshakeMessage{TagREJ, {{TagSTK, Bytes(10, 7)}, {TagSNO, Bytes(5, 1)}}}.Serialize();
  for (size_t piece : {size_t(1), size_t(3), size_t(8), rej.size()}) {
    SCOPED_TRACE(piece);
    RawPeer p;
    p.StartAndReadHello();
    // Collects the output of all calls, so a single element proves that the REJ was acted on once
    // and that no partial piece caused a hello.
    std::vector<Bytes> sent;
    for (size_t off = 0; off < rej.size(); off += piece) {
      // The last piece is cut to what is left, for example 7 bytes when the piece size is 8.
      auto r = p.client->HandleCryptoData(std::span(rej).subspan(off, std::min(piece, rej.size() - off)), Now());
      ASSERT_TRUE(r.has_value()) << r.error().message();
      for (auto& d : r->send) sent.push_back(d.data);
    }
    // The REJ makes the client send its second hello, with the token and the server nonce.
    ASSERT_EQ(sent.size(), 1u);
    utils::ByteReader rd(sent[0]);
    auto hello = ParseHandshakeMessage(rd);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->data.at(TagSTK), Bytes(10, 7));
    EXPECT_EQ(hello->data.at(TagSNO), Bytes(5, 1));
  }
}

// The calls depend on each other: the client keeps the first nonce and compares the later ones
// with it, and the differing one ends the handshake.
TEST(ClientHandshakeTest, DiversificationNonces) {
  RawPeer p;
  p.StartAndReadHello();
  // A nonce that cannot be used yet (no verified server) makes the client send another hello.
  auto first = p.client->SetDiversificationNonce(Bytes(32, 1), Now());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->send.size(), 1u);
  EXPECT_TRUE(first->new_levels.empty());
  EXPECT_TRUE(p.client->SetDiversificationNonce(Bytes(32, 1), Now()).has_value());  // the same again is fine
  auto r = p.client->SetDiversificationNonce(Bytes(32, 2), Now());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Received two different diversification nonces");
  EXPECT_FALSE(p.client->SetDiversificationNonce(Bytes(32, 3), Now()).has_value());  // ended: returns at once
}

// The first hello a client with these settings writes.
HandshakeMessage FirstHello(const TransportParameters& t, protocol::VersionNumber version = protocol::VersionQuorvel) {
  auto client = NewCryptoSetupClient("gateway.test", kConnID, version, {}, Params(protocol::PerspectiveClient), t, {});
  auto out = client->Start(Now());
  EXPECT_TRUE(out.has_value());
  if (!out || out->send.empty()) return {};
  utils::ByteReader r(out->send[0].data);
  auto hello = ParseHandshakeMessage(r);
  EXPECT_TRUE(hello.has_value());
  return hello ? *hello : HandshakeMessage{};
}

TEST(ClientHandshakeTest, HelloEntries) {
  TransportParameters t;
  t.SchRunMode = FastSwitchingPriorityBased;
  t.DelayFactor = 0.5f;
  t.MaxDelayUntilFailed = 460ms;
  t.JitterDelay = 5;
  t.ClientVersion = "sdk-1";
  t.CongRunMode = "olia";
  const HandshakeMessage hello = FirstHello(t);
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(text(hello.data.at(TagMODE)), "FastSwitching-PriorityBased");
  // The factor travels as decimal text, unlike the delay and jitter values below, which are
  // eight-byte little-endian integers.
  EXPECT_EQ(text(hello.data.at(TagDAF)), "0.5");
  // The delay is sent in nanoseconds: 460 ms is 460,000,000, or 0x1B6B0B00, lowest byte first.
  EXPECT_EQ(hello.data.at(TagMDLF), (Bytes{0x00, 0x0B, 0x6B, 0x1B, 0, 0, 0, 0}));
  EXPECT_EQ(hello.data.at(TagJTD), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(text(hello.data.at(TagSDK)), "sdk-1");
  EXPECT_EQ(text(hello.data.at(TagCONG)), "olia");
  EXPECT_EQ(text(hello.data.at(TagPDMD)), "X509");
  EXPECT_FALSE(hello.data.contains(TagCCS));  // no common sets offered
  EXPECT_TRUE(hello.data.contains(TagCPTH));
  EXPECT_TRUE(hello.data.contains(TagFSWC));
  EXPECT_EQ(hello.Serialize().size(), 1040u);
}

TEST(ClientHandshakeTest, DefaultHelloAndPadding) {
  const HandshakeMessage hello = FirstHello({});
  std::set<Tag> tags;
  // Comparing the full set of tags also catches an entry that should not be there, which single
  // lookups would miss.
  for (const auto& [t, v] : hello.data) tags.insert(t);
  // No CCS: this build knows no common certificate set. Run mode 0, a zero delay factor and the
  // other zero settings send nothing.
  EXPECT_EQ(tags, (std::set<Tag>{TagPAD, TagSNI, TagVER, TagCFCW, TagSFCW, TagICSL, TagMIDS, TagPDMD, TagCPTH,
                                 TagFSWC, TagMSPC}));
  EXPECT_EQ(hello.Serialize().size(), 1040u);
  EXPECT_EQ(FirstHello({}, protocol::Version39).data.at(TagVER), (Bytes{0x51, 0x30, 0x33, 0x39}));

  // Entries (8 bytes each plus the value) that reach 1024 get no PAD; one byte less gets PAD.
  size_t entries = 0;
  for (const auto& [t, v] : hello.data) {
    if (t != TagPAD) entries += 8 + v.size();
  }
  // Also keeps the unsigned subtractions below from wrapping: it allows entries up to 1015, and
  // 1024 - 1015 - 9 is exactly 0.
  ASSERT_LT(entries + 8, 1024u);
  // The SDK entry costs 8 bytes plus its text. With 1024 - entries - 8 characters the entries
  // reach 1024, so there is no PAD and the message has 1032 bytes. One character less gives 1023,
  // and a PAD entry with a one-byte value follows: 8 + 1023 + 8 + 1 = 1040. A hello already beyond
  // the limit is sent at its natural size.
  struct Case {
    size_t sdk_len;
    bool padded;
    size_t size;
  } cases[] = {{1024 - entries - 8, false, 8 + 1024}, {1024 - entries - 9, true, 1040}, {2000, false, 8 + entries + 8 + 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdk_len);
    TransportParameters t;
    t.ClientVersion = std::string(c.sdk_len, 'v');
    const HandshakeMessage h = FirstHello(t);
    EXPECT_EQ(h.data.contains(TagPAD), c.padded);
    EXPECT_EQ(h.Serialize().size(), c.size);
  }
}

TEST(ServerHandshakeTest, RefusesBadHellos) {
  auto pki = MakeTestPki();
  auto chain = crypto::NewStaticCertChain(pki->Chain(), pki->leaf.key_pem);
  auto scfg = *ServerConfig::New(*chain);
  // An acceptable but incomplete hello, large enough for the size limit; unchanged it would get a
  // REJ. Each case spoils one thing, so the error belongs to that change.
  auto base = [] {
    HandshakeMessage m{TagCHLO, {}};
    m.data[TagSNI] = {'g'};
    m.data[TagVER] = {'Q', '0', '3', '9'};
    m.data[TagPAD] = Bytes(1100, 0);
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(HandshakeMessage&)> change;
    // Plain numbers, so the test also notices if the value behind an error constant changes.
    uint32_t code;
    const char* message;
  } cases[] = {
      {"HOL experiment", [](auto& m) { m.data[TagFHL2] = {}; }, 34, "HOL experiment. Unsupported"},
      {"NSTP experiment", [](auto& m) { m.data[TagNSTP] = {}; }, 34, "NSTP experiment. Unsupported"},
      {"no SNI", [](auto& m) { m.data.erase(TagSNI); }, 35, "SNI required"},
      {"empty SNI", [](auto& m) { m.data[TagSNI] = {}; }, 35, "SNI required"},
      {"no VER", [](auto& m) { m.data.erase(TagVER); }, 34, "client hello missing version tag"},
      {"short VER", [](auto& m) { m.data[TagVER] = {'Q', '0', '3'}; }, 34, "incorrect version tag"},
      {"downgrade", [](auto& m) { m.data[TagVER] = {'Q', '0', '3', '8'}; }, 55, "Downgrade attack detected"},
      {"too small", [](auto& m) { m.data[TagPAD] = Bytes(10, 0); }, 31, "CHLO too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no token callback, so this server has nothing that could accept a token and never
    // gets to the proof.
    auto server = NewCryptoSetup(kConnID, kClientAddr, protocol::Version39, scfg, Params(protocol::PerspectiveServer),
                                 protocol::SupportedVersions(), nullptr);
    HandshakeMessage m = base();
    c.change(m);
    ASSERT_TRUE((*server)->Start(Now()).has_value());
    auto r = (*server)->HandleCryptoData(m.Serialize(), Now());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    EXPECT_EQ(qerr::ToQuicError(r.error()).Message(), c.message);
    // The session recognises the two experiment refusals, also with its context in front.
    const bool experiment = std::string(c.message).find("experiment") != std::string::npos;
    EXPECT_EQ(IsExperimentRefusal(r.error()), experiment);
    EXPECT_EQ(IsExperimentRefusal(r.error().Wrap("handshake")), experiment);
  }
  // The same words in an error made without a handshake code are not recognised, so the text alone
  // does not decide.
  EXPECT_FALSE(IsExperimentRefusal(common::Error("HOL experiment. Unsupported")));
  // The size limit of an incomplete hello: 1023 bytes are too small, 1024 get a REJ.
  for (size_t size : {size_t(1023), size_t(1024)}) {
    SCOPED_TRACE(size);
    auto server = NewCryptoSetup(kConnID, kClientAddr, protocol::Version39, scfg, Params(protocol::PerspectiveServer),
                                 protocol::SupportedVersions(), nullptr);
    HandshakeMessage m = base();
    // Adding before subtracting keeps the unsigned arithmetic from wrapping. The base hello has 8
    // + 9 + 12 + 1108 = 1137 bytes, so for a size of 1023 the PAD becomes 1100 + 1023 - 1137 = 986
    // bytes.
    m.data[TagPAD].resize(m.data[TagPAD].size() + size - m.Serialize().size());
    ASSERT_EQ(m.Serialize().size(), size);
    auto out = (*server)->HandleCryptoData(m.Serialize(), Now());
    if (size == 1023) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(qerr::ToQuicError(out.error()).Message(), "CHLO too small");
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The hello before it was answered and the server now waits for another one, so a server's own
    // message type ends the handshake here.
    auto r = (*server)->HandleCryptoData(HandshakeMessage{TagSHLO, {}}.Serialize(), Now());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), uint32_t(qerr::InvalidCryptoMessageType));
    EXPECT_TRUE(out->new_levels.empty());
    ASSERT_EQ(out->send.size(), 1u);
    EXPECT_EQ(out->send[0].level, protocol::EncryptionUnencrypted);
    utils::ByteReader rd(out->send[0].data);
    auto rej = ParseHandshakeMessage(rd);
    ASSERT_TRUE(rej.has_value());
    EXPECT_EQ(rej->tag, TagREJ);
    std::set<Tag> tags;
    for (const auto& [t, v] : rej->data) tags.insert(t);
    EXPECT_EQ(tags, (std::set<Tag>{TagSCFG, TagSTK, TagSVID}));  // no accepted token: no proof, no chain
  }
  // A version outside the list is answered with a rejection.
  auto server = NewCryptoSetup(kConnID, kClientAddr, protocol::Version39, scfg, Params(protocol::PerspectiveServer),
                               protocol::SupportedVersions(), nullptr);
  HandshakeMessage m = base();
  // Differs from the downgrade case above: Q038 is refused because the server could have spoken
  // it, while a client that prefers an unknown version had good reason to end up with Version39.
  m.data[TagVER] = {'Q', '0', '9', '9'};
  auto out = (*server)->HandleCryptoData(m.Serialize(), Now());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->send.size(), 1u);
  // A message that is not a hello, or bytes that are no message, end the server's handshake
  // with the bare codes; so does the end of the stream before the SHLO.
  auto r = (*server)->HandleCryptoData(HandshakeMessage{TagSHLO, {}}.Serialize(), Now());
  EXPECT_EQ(CodeOf(r.error()), uint32_t(qerr::InvalidCryptoMessageType));
  auto server2 = NewCryptoSetup(kConnID, kClientAddr, protocol::Version39, scfg, Params(protocol::PerspectiveServer),
                                protocol::SupportedVersions(), nullptr);
  // Only a header, but its count of 65535 entries is refused at once, without waiting for the
  // entries.
  auto bad = (*server2)->HandleCryptoData(Bytes{'C', 'H', 'L', 'O', 0xFF, 0xFF, 0, 0}, Now());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), qerr::CodeError(qerr::HandshakeFailed));
  auto server3 = NewCryptoSetup(kConnID, kClientAddr, protocol::Version39, scfg, Params(protocol::PerspectiveServer),
                                protocol::SupportedVersions(), nullptr);
  // Two bytes of a tag are no error yet; only the end of the stream makes the incomplete message
  // one.
  ASSERT_TRUE((*server3)->HandleCryptoData(Bytes{'C', 'H'}, Now()).has_value());
  EXPECT_EQ((*server3)->HandleCryptoStreamEnd().error(), qerr::CodeError(qerr::HandshakeFailed));
}

}  // namespace
}  // namespace rodudo::handshake

namespace rodudo::handshake {
namespace {

// Complete hellos written by hand to a server that accepts every token.
TEST(ServerHandshakeTest, CompleteHelloChecks) {
  auto pki = MakeTestPki();
  auto chain = *crypto::NewStaticCertChain(pki->Chain(), pki->leaf.key_pem);
  auto scfg = *ServerConfig::New(chain);
  auto kex = *crypto::NewCurve25519KEX();
  // Identifies the leaf certificate the client has seen; the hello has to carry the hash of the
  // one this server uses.
  const uint64_t xlct = crypto::HashCert(pki->leaf.der);
  auto complete = [&] {
    HandshakeMessage m{TagCHLO, {}};
    m.data[TagSNI] = {'g', 'a', 't', 'e'};
    m.data[TagVER] = {'Q', '0', '3', '9'};
    m.data[TagSCID] = scfg->ID;
    Bytes x;
    // Writes the hash lowest byte first, so 0x0102 would become 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) x.push_back(uint8_t(xlct >> (8 * i)));
    m.data[TagXLCT] = x;
    m.data[TagPUBS] = Bytes(kex->PublicKey().begin(), kex->PublicKey().end());
    Bytes nonc(32, 9);
    // The server's orbit value belongs at offset 4 of the 32-byte nonce; the other bytes stay 9.
    // The other orbit case flips a bit of byte 5, the second byte of that value.
    std::copy(scfg->Obit().begin(), scfg->Obit().end(), nonc.begin() + 4);
    m.data[TagNONC] = nonc;
    m.data[TagAEAD] = {'A', 'E', 'S', 'G'};
    m.data[TagKEXS] = {'C', '2', '5', '5'};
    m.data[TagPAD] = Bytes(900, 0);
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(HandshakeMessage&)> change;
    uint32_t code;
    const char* message;  // nullptr: a SHLO is expected
  } cases[] = {
      {"valid", [](auto&) {}, 0, nullptr},
      {"other AEAD", [](auto& m) { m.data[TagAEAD] = {'C', 'C', '2', '0'}; }, 40, "Unsupported AEAD or KEXS"},
      {"short nonce", [](auto& m) { m.data[TagNONC].resize(31); }, 34, "invalid client nonce length"},
      {"other orbit", [](auto& m) { m.data[TagNONC][5] ^= 1; }, 34, "OBIT not matching"},
      {"NENC server", [](auto& m) { m.data[TagNENC] = {'s', 'e', 'r', 'v', 'e', 'r'}; }, 40, "Unsupported NENC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback returns true even when there is no cookie, which is why the hello above can do
    // without an STK entry.
    auto server = NewCryptoSetup(kConnID, kClientAddr, protocol::Version39, scfg, Params(protocol::PerspectiveServer),
                                 protocol::SupportedVersions(), [](const RemoteAddress&, const auto&) { return true; });
    HandshakeMessage m = complete();
    c.change(m);
    auto r = (*server)->HandleCryptoData(m.Serialize(), Now());
    if (c.message) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(CodeOf(r.error()), c.code);
      EXPECT_EQ(qerr::ToQuicError(r.error()).Message(), c.message);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A single hello installs both levels, because the server has both key sets as soon as it has
    // written its SHLO.
    EXPECT_EQ(r->new_levels, (std::vector<EncryptionLevel>{protocol::EncryptionSecure, protocol::EncryptionForwardSecure}));
    EXPECT_FALSE(r->complete);  // until the first forward-secure packet
    EXPECT_EQ((*server)->DiversificationNonce()->size(), 32u);
    // Still the secure level although forward-secure keys exist: the client needs the PUBS in the
    // SHLO before it can derive those.
    EXPECT_EQ((*server)->GetSealerForCryptoStream().level, protocol::EncryptionSecure);
    // The SHLO is to be sealed at level 2; data after it is not read.
    ASSERT_EQ(r->send.size(), 1u);
    EXPECT_EQ(r->send[0].level, protocol::EncryptionSecure);
    auto after = (*server)->HandleCryptoData(Bytes{1, 2, 3}, Now());
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->send.empty());
    utils::ByteReader rd(r->send[0].data);
    auto shlo = ParseHandshakeMessage(rd);
    ASSERT_TRUE(shlo.has_value());
    EXPECT_EQ(shlo->tag, TagSHLO);
    EXPECT_EQ(shlo->data.at(TagSNO).size(), 32u);
    // The bare key, without the three-byte length that stands before it in a server config.
    EXPECT_EQ(shlo->data.at(TagPUBS).size(), 32u);
    // Four bytes for each version. This is the list that the client checks against the one from
    // version negotiation.
    EXPECT_EQ(shlo->data.at(TagVER).size(), 4 * protocol::SupportedVersions().size());
    EXPECT_TRUE(shlo->data.contains(TagSFCW));
    EXPECT_TRUE(shlo->data.contains(TagICSL));
  }
}

}  // namespace
}  // namespace rodudo::handshake
