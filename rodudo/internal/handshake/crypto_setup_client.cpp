/*
 * Runs the client half of the gQUIC crypto handshake as a state machine fed by Start,
 * HandleCryptoData and SetDiversificationNonce. Each of them goes through Run, which stores the
 * caller's time and collects outgoing hellos and new key levels. A REJ supplies token, config,
 * certificates and proof; Step then derives the secure keys or sends another hello, and the SHLO
 * brings the final keys. Open and the sealer getters choose among the AEADs installed so far, and
 * opening a secure packet sets the flag that HandleSHLO demands. The first failure of a handshake
 * input is kept and returned to later ones.
 */
#include "rodudo/internal/handshake/crypto_setup_client.h"

#include "common/log.h"
#include "common/random.h"
#include "rodudo/internal/handshake/server_config.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {

using common::Fail;
using common::Result;
using protocol::EncryptionLevel;
using Entry = HandshakeCache::Entry;

namespace {

// The first hello counts too, so the fourth attempt to send one fails the handshake.
constexpr int kMaxClientHellos = 3;
// Matches the server's HandleInchoateCHLO, which refuses a serialized hello of fewer than 1024
// bytes.
constexpr size_t kClientHelloMinimumSize = 1024;

// Little-endian whatever the host order: 0x01020304 becomes 04 03 02 01.
Bytes Le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CryptoSetupClient final : public CryptoSetup {
 public:
  CryptoSetupClient(const std::string& hostname, protocol::ConnectionID conn_id, protocol::VersionNumber version,
                    crypto::TLSConfig tls, std::shared_ptr<ConnectionParametersManager> params,
                    TransportParameters transport, std::vector<protocol::VersionNumber> negotiated,
                    HandshakeCache* cache, const crypto::CertCompression& compression)
      : hostname_(hostname),
        connID_(conn_id),
        version_(version),
        negotiatedVersions_(std::move(negotiated)),
        keyDerivation_(crypto::DeriveQuicCryptoAESKeys),
        nullAEAD_(crypto::NewNullAEAD(protocol::PerspectiveClient, version)),
        params_(std::move(transport)),
        connectionParameters_(std::move(params)),
        cache_(cache) {
    // The callback captures this and reads now_, so the object must stay at one address, and now_
    // has to be set before a certificate is verified. Run does that before it starts any work.
    if (!tls.time_unix) tls.time_unix = [this] { return NowUnix(); };
    certManager_ = crypto::NewCertManager(std::move(tls), compression);
  }

  // Only hellos built after this call carry NENC, so it belongs before Start. The AEAD itself
  // changes later, in HandleSHLO.
  [[nodiscard]] Result<void> DisableCrypto() override {
    disableEncryption_ = true;
    return {};
  }

  [[nodiscard]] Result<std::span<const uint8_t>> DiversificationNonce() const override {
    return Fail("not needed for cryptoSetupClient");
  }

  // Picks the strongest keys installed so far. HandleSHLO installs either the disable AEAD or the
  // forward-secure one, so the first two tests do not compete.
  LevelSealer GetSealer() override {
    if (disableAEAD_) return {protocol::EncryptionDisabled, *disableAEAD_};
    if (forwardSecureAEAD_) return {protocol::EncryptionForwardSecure, *forwardSecureAEAD_};
    if (secureAEAD_) return {protocol::EncryptionSecure, *secureAEAD_};
    return {protocol::EncryptionUnencrypted, *nullAEAD_};
  }

  // The client's crypto stream data is never encrypted.
  LevelSealer GetSealerForCryptoStream() override { return {protocol::EncryptionUnencrypted, *nullAEAD_}; }

  // Levels whose keys are not installed yet are passed on as null pointers.
  [[nodiscard]] Result<Sealer*> GetSealerWithEncryptionLevel(EncryptionLevel l) override {
    return GquicSealerForLevel("CryptoSetupClient", l,
                               {nullAEAD_.get(), secureAEAD_.get(), forwardSecureAEAD_.get(), disableAEAD_.get()});
  }

  // disable or forward-secure (final), then secure (final once it opened a packet), then null.
  [[nodiscard]] Result<OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override {
    // The flag for the secure rung is copied before the open, so the first secure packet changes
    // the fallback only from the next call on.
    const OpenRung rungs[] = {
        {disableAEAD_ ? disableAEAD_.get() : forwardSecureAEAD_.get(),
         disableAEAD_ ? protocol::EncryptionDisabled : protocol::EncryptionForwardSecure, true},
        {secureAEAD_.get(), protocol::EncryptionSecure, receivedSecurePacket_},
        {nullAEAD_.get(), protocol::EncryptionUnencrypted, true},
    };
    auto r = OpenWithFallback(rungs, dst, src, pn, ad);
    // Besides closing the fallback, this is the proof HandleSHLO relies on that the server holds
    // the secure keys.
    if (r && r->level == protocol::EncryptionSecure) receivedSecurePacket_ = true;
    return r;
  }

  // A second Start fails inside Run and therefore ends the handshake, even if it was going well.
  // The first hello is not sent here but by the Step that Run adds.
  [[nodiscard]] Result<HandshakeOutput> Start(WallTime now) override {
    return Run(now, [&](HandshakeOutput&) -> Result<void> {
      if (started_) return Fail("CryptoSetup BUG: handshake already started");
      started_ = true;
      // Has to come before the first hello is built: with a verified cached config that hello
      // already carries the key material and can save the REJ rounds.
      if (params_.CacheHandshake && cache_ != nullptr) UseHandshakeCache();
      return {};
    });
  }

  [[nodiscard]] Result<HandshakeOutput> HandleCryptoData(std::span<const uint8_t> data, WallTime now) override {
    return Run(now, [&](HandshakeOutput& out) -> Result<void> {
      // The bytes may hold part of a message or several. An incomplete rest stays in the reader
      // for the next call, and each complete message gets its own Step, so two REJs in one chunk
      // can trigger two hellos.
      reader_.Feed(data);
      for (;;) {
        auto next = reader_.Next();
        if (!next) return qerr::Fail(qerr::HandshakeFailed, next.error().message());
        if (!*next) return {};
        const HandshakeMessage& msg = (*next)->message;
        LOG_DEBUG("Got {}", msg.String());
        if (msg.tag == TagREJ) {
          if (auto r = HandleREJ(msg); !r) return r;
        } else if (msg.tag == TagSHLO) {
          if (auto r = HandleSHLO(msg, out); !r) return r;
          // Credentials are stored only after an accepted SHLO, so an abandoned handshake leaves
          // the cache as it was.
          if (params_.CacheHandshake && cache_ != nullptr) CacheHandshake();
        } else {
          return qerr::Fail(qerr::InvalidCryptoMessageType);
        }
        if (auto r = Step(out); !r) return r;
      }
    });
  }

  // The handshake never ends successfully on the client: it waits for nonces and messages for
  // as long as the connection lives.
  [[nodiscard]] Result<void> HandleCryptoStreamEnd() override {
    if (failed_) return Fail(*failed_);
    // Buffered bytes mean that the stream ended in the middle of a message.
    common::Error e = qerr::QuicError(qerr::HandshakeFailed, reader_.Buffered() > 0 ? "unexpected EOF" : "EOF").AsError();
    failed_ = e;
    return Fail(e);
  }

  [[nodiscard]] Result<HandshakeOutput> SetDiversificationNonce(std::span<const uint8_t> nonce, WallTime now) override {
    return Run(now, [&](HandshakeOutput& out) -> Result<void> {
      Bytes n(nonce.begin(), nonce.end());
      // A repeat of the same nonce is harmless, but a different one is refused because the secure
      // keys depend on it and are derived only once.
      if (!diversificationNonce_.empty() && diversificationNonce_ != n) {
        return Fail("Received two different diversification nonces");
      }
      diversificationNonce_ = std::move(n);
      // If the keys still cannot be derived, this step sends another hello, which counts towards
      // the limit.
      return Step(out);
    });
  }

 private:
  // Runs one input: its own work, then (for Start) the first step; a failure ends the
  // handshake for good.
  template <typename F>
  [[nodiscard]] Result<HandshakeOutput> Run(WallTime now, F&& work) {
    if (failed_) return Fail(*failed_);
    // Set before the work because certificate validity, config expiry and the client nonce all
    // read this time.
    now_ = now;
    HandshakeOutput out;
    auto r = work(out);
    // The work of the other inputs may already have called Step; stepped_ prevents a second hello
    // for the same input.
    if (r && !stepped_) r = Step(out);
    // On failure the collected output is dropped, including hellos queued earlier in the same
    // input.
    if (!r) {
      failed_ = r.error();
      return Fail(r.error());
    }
    return out;
  }

  // The tick count is passed on without conversion and serves as Unix time for expiry checks and
  // the client nonce.
  int64_t NowUnix() const { return int64_t(now_.time_since_epoch().count()); }

  // One pass of the handshake after an event: upgrade the keys when possible, and while there
  // are no encrypted keys yet, send a hello.
  [[nodiscard]] Result<void> Step(HandshakeOutput& out) {
    stepped_ = true;
    // The upgrade is tried first because success makes a further hello needless. A typical run
    // without a cache sends hello 1, gets a REJ with a token, sends hello 2, gets a REJ with proof
    // and certificates, and sends hello 3 with key material. The diversification nonce then lets
    // this call derive the secure keys.
    if (auto r = MaybeUpgradeCrypto(out); !r) return r;
    if (!secureAEAD_) {
      if (auto r = SendCHLO(out); !r) return r;
    }
    return {};
  }

  [[nodiscard]] Result<void> SendCHLO(HandshakeOutput& out) {
    // Counted before the check: 1, 2 and 3 pass and 4 fails.
    ++clientHelloCounter_;
    if (clientHelloCounter_ > kMaxClientHellos) {
      return qerr::Fail(qerr::CryptoTooManyRejects, "More than " + std::to_string(kMaxClientHellos) + " rejects");
    }
    auto tags = GetTags();
    if (!tags) return Fail(tags.error());
    HandshakeMessage chlo{TagCHLO, std::move(*tags)};
    AddPadding(chlo);
    LOG_DEBUG("Sending {}", chlo.String());
    // The exact bytes sent are kept, since both the server's proof and the key derivation cover
    // them. Serializing again later from changed state would give other bytes and other keys.
    Bytes encoded = chlo.Serialize();
    out.send.push_back({protocol::EncryptionUnencrypted, encoded});
    lastSentCHLO_ = std::move(encoded);
    return {};
  }

  [[nodiscard]] Result<std::map<Tag, Bytes>> GetTags() {
    // The negotiated connection parameters form the base; a tag assigned below replaces an entry
    // of the same name.
    std::map<Tag, Bytes> tags = connectionParameters_->GetHelloMap();
    tags[TagSNI] = Text(hostname_);
    tags[TagPDMD] = Text("X509");
    if (Bytes ccs = certManager_->GetCommonCertificateHashes(); !ccs.empty()) tags[TagCCS] = std::move(ccs);
    tags[TagVER] = Le32(protocol::VersionNumberToTag(version_));
    if (params_.RequestConnectionIDTruncation) tags[TagTCID] = Bytes(4, 0);
    // Token and server nonce are echoed from the latest REJ that had them. The token may also come
    // from the cache.
    if (!stk_.empty()) tags[TagSTK] = stk_;
    if (!sno_.empty()) tags[TagSNO] = sno_;
    if (serverConfig_) {
      // Sent even while the config is unproven. Without PUBS the server still treats the hello as
      // incomplete and answers with a REJ.
      tags[TagSCID] = serverConfig_->ID;
      // Key material only for a config whose proof was verified.
      if (!certManager_->GetLeafCert().empty() && serverVerified_) {
        auto hash = certManager_->GetLeafCertHash();
        // Tells the server which leaf certificate the client used. If no hash is available 0 is
        // sent, and a server whose leaf hashes differently answers with a REJ instead of deriving
        // mismatched keys.
        tags[TagXLCT] = Le64(hash ? *hash : 0);
        tags[TagNONC] = nonc_;
        // The server's HandleCHLO accepts exactly these two values for key exchange and AEAD.
        tags[TagKEXS] = Text("C255");
        tags[TagAEAD] = Text("AESG");
        // The private half stays in kex, which HandleSHLO uses again with the server's ephemeral
        // key.
        const auto pub = serverConfig_->kex->PublicKey();
        tags[TagPUBS] = Bytes(pub.begin(), pub.end());
      }
    }
    if (disableEncryption_) tags[TagNENC] = Text("client");
    // The default mode is left out, and so is a value whose name does not map back to the same
    // mode, which filters out enum values without a proper name.
    if (params_.SchRunMode != LowRTTFirst && SchRunningModeFromName(String(params_.SchRunMode)) == params_.SchRunMode) {
      tags[TagMODE] = Text(String(params_.SchRunMode));
    }
    if (!params_.CongRunMode.empty()) tags[TagCONG] = Text(params_.CongRunMode);
    // A failure here is only logged and an empty tag is sent, whereas a failure to marshal
    // FastSwitchingConfig below ends the handshake.
    if (auto cpth = MarshalCheckPathParams(params_.CheckPathConfig)) {
      tags[TagCPTH] = Text(*cpth);
    } else {
      LOG_ERROR("marshal CheckPathConfig {} err: {}", CheckPathParamsText(params_.CheckPathConfig),
                cpth.error().message());
      tags[TagCPTH] = Bytes{};
    }
    // Each of these switches is sent only when it is on, with its own name as the value; a switch
    // that is off adds no tag.
    if (params_.DisableConnectionFlowControl) tags[TagNCFC] = Text("DisableConnectionFlowControl");
    if (params_.DisablePacing) tags[TagPCNG] = Text("DisablePacing");
    if (params_.DisableReinject) tags[TagRJET] = Text("DisableReinject");
    if (params_.EnableEnhancedDatagram) tags[TagEDG] = Text("EnableEnhancedDatagram");
    if (params_.EnableSinglePathSmoothing) tags[TagSPS] = Text("EnableSinglePathSmoothing");
    if (params_.IgnorePotentiallyFailed) tags[TagIPF] = Text("IgnorePotentiallyFailed");
    if (params_.EnableDatagramRetransmit) tags[TagEDR] = Text("EnableDatagramRetransmit");
    // Fractions travel as text, while the integer values around them use eight little-endian
    // bytes. Zero or negative settings are omitted.
    if (params_.DelayFactor > 0) tags[TagDAF] = Text(FormatFloat32(params_.DelayFactor));
    if (params_.JitterDelay != 0) tags[TagJTD] = Le64(params_.JitterDelay);
    if (params_.PathIdleTimeout != 0) tags[TagPIT] = Le64(params_.PathIdleTimeout);
    if (params_.MaxDelayUntilFailed.count() > 0) tags[TagMDLF] = Le64(uint64_t(params_.MaxDelayUntilFailed.count()));
    if (params_.MinDelayUntilLost.count() > 0) tags[TagMDLY] = Le64(uint64_t(params_.MinDelayUntilLost.count()));
    if (params_.TimeReorderingFraction > 0) tags[TagFRCT] = Text(FormatFloat64(params_.TimeReorderingFraction));
    auto fswc = MarshalFastSwitchingParams(params_.FastSwitchingConfig);
    if (!fswc) {
      LOG_ERROR("marshal FastSwitchingConfig {} err: {}", FastSwitchingParamsText(params_.FastSwitchingConfig),
                fswc.error().message());
      return Fail(fswc.error());
    }
    tags[TagFSWC] = Text(*fswc);
    if (!params_.ClientVersion.empty()) tags[TagSDK] = Text(params_.ClientVersion);
    return tags;
  }

  static void AddPadding(HandshakeMessage& m) {
    size_t size = 0;
    // Each entry costs 8 bytes besides its value, for the tag and its end offset. With 300 bytes
    // counted, PAD gets 724 zeros. The PAD entry's own 8 bytes are not counted, so the message
    // ends up above the minimum rather than below it.
    for (const auto& [t, v] : m.data) size += 8 + v.size();
    if (size < kClientHelloMinimumSize) m.data[TagPAD] = Bytes(kClientHelloMinimumSize - size, 0);
  }

  // Takes over whatever the REJ contains and keeps earlier values for absent tags, so config,
  // proof and certificates may arrive in different REJs. Once all three are present the proof is
  // checked.
  [[nodiscard]] Result<void> HandleREJ(const HandshakeMessage& rej) {
    const auto& d = rej.data;
    if (auto it = d.find(TagSTK); it != d.end()) stk_ = it->second;
    if (auto it = d.find(TagSNO); it != d.end()) sno_ = it->second;
    if (auto it = d.find(TagSCFG); it != d.end()) {
      auto cfg = parseServerConfig(it->second);
      if (!cfg) {
        serverConfig_.reset();
        return Fail(cfg.error());
      }
      // A config other than the verified one must be proven again before it is used.
      if (!serverConfig_ || serverConfig_->Get() != it->second) {
        serverVerified_ = false;
        proof_.clear();
        chloForSignature_.clear();
      }
      serverConfig_ = *cfg;
      // Checked before the config reaches the nonce, the proof check or a hello.
      if (serverConfig_->IsExpired(NowUnix())) return qerr::Fail(qerr::CryptoServerConfigExpired);
      scfgData_ = it->second;
      // A nonce made for another orbit would be refused by the server.
      if (!nonc_.empty() && !std::equal(serverConfig_->obit.begin(), serverConfig_->obit.end(), nonc_.begin() + 4)) {
        nonc_.clear();
      }
      if (nonc_.empty()) {
        if (auto r = GenerateClientNonce(); !r) return r;
      }
    }
    if (auto it = d.find(TagPROF); it != d.end()) {
      proof_ = it->second;
      // The server signs the hello it is answering. The copy is needed because the next SendCHLO
      // overwrites lastSentCHLO_.
      chloForSignature_ = lastSentCHLO_;
    }
    if (auto it = d.find(TagCRT); it != d.end()) {
      if (!certManager_->SetData(it->second)) {
        return qerr::Fail(qerr::InvalidCryptoMessageParameter, "Certificate data invalid");
      }
      certData_ = it->second;
      // The chain and host name must hold before the leaf is used to check the server's proof
      // below.
      if (auto r = certManager_->Verify(hostname_); !r) {
        LOG_INFO("Certificate validation failed: {}", r.error().message());
        return qerr::Fail(qerr::ProofInvalid);
      }
    }
    // Runs again for later REJs too, so changed certificates must still fit the stored proof.
    // Until it has succeeded, GetTags withholds the key material.
    if (serverConfig_ && !proof_.empty() && !certManager_->GetLeafCert().empty()) {
      if (!certManager_->VerifyServerProof(proof_, chloForSignature_, serverConfig_->Get())) {
        LOG_INFO("Server proof verification failed");
        return qerr::Fail(qerr::ProofInvalid);
      }
      serverVerified_ = true;
    }
    return {};
  }

  // Builds the 32 bytes the server insists on: 4 of time in big-endian order, 8 of orbit and 20
  // random ones. For the time 0x5F000001 the nonce starts with 5F 00 00 01.
  [[nodiscard]] Result<void> GenerateClientNonce() {
    if (!nonc_.empty()) return Fail("CryptoSetup BUG: A client nonce was already generated");
    if (!serverConfig_ || serverConfig_->obit.size() != 8) return Fail("CryptoSetup BUG: No OBIT for client nonce available");
    const uint32_t t = uint32_t(NowUnix());
    Bytes n = {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
    n.insert(n.end(), serverConfig_->obit.begin(), serverConfig_->obit.end());
    Bytes rnd(20);
    if (auto r = common::CryptoRandomFill(rnd); !r) return r;
    n.insert(n.end(), rnd.begin(), rnd.end());
    // Assigned last, so a failed random fill leaves no partial nonce behind.
    nonc_ = std::move(n);
    return {};
  }

  // Derives the secure keys once, as soon as every input exists, and otherwise returns success
  // without doing anything. The server makes the diversification nonce while answering a complete
  // hello, so it is normally the last piece to arrive.
  [[nodiscard]] Result<void> MaybeUpgradeCrypto(HandshakeOutput& out) {
    if (!serverVerified_) return {};
    const Bytes leaf = certManager_->GetLeafCert();
    if (!secureAEAD_ && serverConfig_ && !serverConfig_->sharedSecret.empty() && !nonc_.empty() && !leaf.empty() &&
        !diversificationNonce_.empty() && !lastSentCHLO_.empty()) {
      Bytes nonces = nonc_;
      // Adds the server nonce if a REJ carried one. Without it the input is just the 32-byte
      // client nonce, as in the server's derivation of these keys.
      nonces.insert(nonces.end(), sno_.begin(), sno_.end());
      // The first argument selects the secure keys with false and the forward-secure ones with
      // true. Both sides must pass identical bytes or no packet will open.
      auto aead = keyDerivation_(false, serverConfig_->sharedSecret, nonces, connID_, lastSentCHLO_,
                                 serverConfig_->Get(), leaf, diversificationNonce_, protocol::PerspectiveClient);
      if (!aead) return Fail(aead.error());
      secureAEAD_ = std::move(*aead);
      out.new_levels.push_back(protocol::EncryptionSecure);
    }
    return {};
  }

  bool ValidateVersionList(const Bytes& ver) const {
    // Without a version negotiation there is nothing to compare.
    if (negotiatedVersions_.empty()) return true;
    // Three offered versions need exactly 12 bytes; this also keeps the indexing below in range.
    if (ver.size() % 4 != 0 || ver.size() / 4 != negotiatedVersions_.size()) return false;
    for (size_t i = 0; i < negotiatedVersions_.size(); ++i) {
      const uint32_t tag = uint32_t(ver[4 * i]) | uint32_t(ver[4 * i + 1]) << 8 | uint32_t(ver[4 * i + 2]) << 16 |
                           uint32_t(ver[4 * i + 3]) << 24;
      protocol::VersionNumber v = protocol::VersionTagToNumber(tag);
      // Versions unknown to this client collapse into one value, so the stored list has to hold
      // the same value in those places. Order matters as well.
      if (!protocol::IsSupportedVersion(protocol::SupportedVersions(), v)) v = protocol::VersionUnsupported;
      if (v != negotiatedVersions_[i]) return false;
    }
    return true;
  }

  [[nodiscard]] Result<void> HandleSHLO(const HandshakeMessage& shlo, HandshakeOutput& out) {
    if (complete_) {
      return qerr::Fail(qerr::CryptoMessageAfterHandshakeComplete, "unexpected second SHLO message");
    }
    // Also guarantees that serverConfig_ is set, since the secure keys that opened the packet are
    // derived only with a config.
    if (!receivedSecurePacket_) {
      return qerr::Fail(qerr::CryptoEncryptionLevelIncorrect, "unencrypted SHLO message");
    }
    const auto& d = shlo.data;
    // The server nonce has to be stored before the nonces are joined below; with it they are 64
    // bytes long, as on the server.
    if (auto it = d.find(TagSNO); it != d.end()) sno_ = it->second;
    auto pubs = d.find(TagPUBS);
    if (pubs == d.end()) return qerr::Fail(qerr::CryptoMessageParameterNotFound, "PUBS");
    auto ver = d.find(TagVER);
    if (ver == d.end()) return qerr::Fail(qerr::InvalidCryptoMessageParameter, "server hello missing version list");
    if (!ValidateVersionList(ver->second)) return qerr::Fail(qerr::VersionNegotiationMismatch, "Downgrade attack detected");
    Bytes nonces = nonc_;
    nonces.insert(nonces.end(), sno_.begin(), sno_.end());
    // PUBS holds the server's ephemeral key here, so this secret differs from the one behind the
    // secure keys.
    auto secret = serverConfig_->kex->CalculateSharedKey(pubs->second);
    if (!secret) return Fail(secret.error());
    auto fs = keyDerivation_(true, *secret, nonces, connID_, lastSentCHLO_, serverConfig_->Get(),
                             certManager_->GetLeafCert(), {}, protocol::PerspectiveClient);
    if (!fs) return Fail(fs.error());
    // Done before any key is installed, so rejected parameters leave the current sealer unchanged.
    if (!connectionParameters_->SetFromMap(d)) return qerr::Fail(qerr::InvalidCryptoMessageParameter);
    LOG_INFO("handleSHLOMessage done");
    // Exactly one final AEAD is installed. With encryption off the derived forward-secure keys are
    // discarded.
    if (disableEncryption_) {
      disableAEAD_ = crypto::NewDisableAEAD(protocol::PerspectiveClient);
      out.new_levels.push_back(protocol::EncryptionDisabled);
    } else {
      forwardSecureAEAD_ = std::move(*fs);
      out.new_levels.push_back(protocol::EncryptionForwardSecure);
    }
    complete_ = true;
    out.complete = true;
    return {};
  }

  void CacheHandshake() {
    cache_->Write(hostname_, Entry::kSni, Text(hostname_));
    cache_->Write(hostname_, Entry::kStk, stk_);
    cache_->Write(hostname_, Entry::kCert, certData_);
    cache_->Write(hostname_, Entry::kScfg, scfgData_);
    // The record is the hello's length in four little-endian bytes, the hello and then the proof.
    // A hello of 1040 bytes gives the prefix 10 04 00 00. The hello is needed because the proof
    // covers it.
    Bytes prof = Le32(uint32_t(chloForSignature_.size()));
    prof.insert(prof.end(), chloForSignature_.begin(), chloForSignature_.end());
    prof.insert(prof.end(), proof_.begin(), proof_.end());
    cache_->Write(hostname_, Entry::kProof, prof);
  }

  // Restores the server's credentials and checks them again: the chain against the roots and
  // host name, the config's expiry and the proof over the config. Every failure is logged and
  // leaves the client to start without the cache.
  void UseHandshakeCache() {
    auto sni = cache_->Read(hostname_, Entry::kSni);
    if (!sni) {
      LOG_INFO("{}", sni.error().message());
      return;
    }
    if (Text(hostname_) != *sni) {
      LOG_INFO("error when comparing SNI: {} != {}", hostname_, std::string(sni->begin(), sni->end()));
      return;
    }
    auto stk = cache_->Read(hostname_, Entry::kStk);
    if (!stk) {
      LOG_INFO("{}", stk.error().message());
      return;
    }
    // Kept even if a later check fails, so the first hello can still present the cached token.
    stk_ = *stk;
    auto cert = cache_->Read(hostname_, Entry::kCert);
    if (!cert) {
      LOG_INFO("{}", cert.error().message());
      return;
    }
    certData_ = *cert;
    if (auto r = certManager_->SetData(certData_); !r) {
      LOG_INFO("error when parsing certData: {}", r.error().message());
      return;
    }
    if (auto r = certManager_->Verify(hostname_); !r) {
      LOG_INFO("error when verifying cached certificate: {}", r.error().message());
      return;
    }
    auto scfg = cache_->Read(hostname_, Entry::kScfg);
    if (!scfg) {
      LOG_INFO("{}", scfg.error().message());
      return;
    }
    scfgData_ = *scfg;
    // Parsed into a local; serverConfig_ stays unset until the proof over these bytes has been
    // checked.
    auto cfg = parseServerConfig(scfgData_);
    if (!cfg) {
      LOG_INFO("error when parsing server config: {}", cfg.error().message());
      return;
    }
    if ((*cfg)->IsExpired(NowUnix())) {
      LOG_INFO("cached server config expired");
      return;
    }
    auto prof = cache_->Read(hostname_, Entry::kProof);
    if (!prof || prof->size() < 4) {
      LOG_INFO("handshake cache has no proof");
      return;
    }
    const size_t chlo_len = size_t((*prof)[0]) | size_t((*prof)[1]) << 8 | size_t((*prof)[2]) << 16 | size_t((*prof)[3]) << 24;
    // The size check above keeps this subtraction from wrapping. In a record of 1100 bytes with a
    // length of 1040, the hello fills offsets 4 to 1043 and the proof the last 56 bytes.
    if (chlo_len > prof->size() - 4) {
      LOG_INFO("handshake cache proof malformed");
      return;
    }
    const std::span<const uint8_t> chlo(prof->data() + 4, chlo_len);
    const std::span<const uint8_t> proof(prof->data() + 4 + chlo_len, prof->size() - 4 - chlo_len);
    if (!certManager_->VerifyServerProof(proof, chlo, scfgData_)) {
      LOG_INFO("error when verifying cached server config");
      return;
    }
    serverConfig_ = *cfg;
    // The spans point into the local cache record, so the bytes are copied. CacheHandshake can
    // then write them again if no REJ replaces them.
    chloForSignature_.assign(chlo.begin(), chlo.end());
    proof_.assign(proof.begin(), proof.end());
    if (auto r = GenerateClientNonce(); !r) {
      LOG_INFO("error when generating client nonce: {}", r.error().message());
      return;
    }
    // Set last: if the nonce could not be made, the hello names the config but carries no key
    // material.
    serverVerified_ = true;
  }

  const std::string hostname_;
  const protocol::ConnectionID connID_;
  const protocol::VersionNumber version_;
  const std::vector<protocol::VersionNumber> negotiatedVersions_;
  std::shared_ptr<serverConfigClient> serverConfig_;
  // Empty means not received or not made yet. chloForSignature_ is the hello that proof_ covers,
  // while lastSentCHLO_ is the newest one.
  Bytes stk_, sno_, nonc_, proof_, chloForSignature_, lastSentCHLO_;
  std::unique_ptr<crypto::CertManager> certManager_;
  // Raw bytes as the server sent them, kept so that the cache can be written from them.
  Bytes certData_, scfgData_;
  Bytes diversificationNonce_;
  int clientHelloCounter_ = 0;
  // True only while proof_ has been checked against the current config; a different config clears
  // it.
  bool serverVerified_ = false;
  QuicCryptoKeyDerivationFunction keyDerivation_;
  bool receivedSecurePacket_ = false;
  const std::unique_ptr<crypto::AEAD> nullAEAD_;
  std::unique_ptr<crypto::AEAD> secureAEAD_, forwardSecureAEAD_, disableAEAD_;
  bool disableEncryption_ = false;
  const TransportParameters params_;
  const std::shared_ptr<ConnectionParametersManager> connectionParameters_;
  // Not owned and possibly null, so uses are guarded together with CacheHandshake.
  HandshakeCache* const cache_;

  HandshakeMessageReader reader_;
  // Time of the input being handled; the class reads no clock of its own.
  WallTime now_{};
  bool started_ = false;
  bool stepped_ = false;  // the first step (the first hello) was taken
  bool complete_ = false;
  std::optional<common::Error> failed_;
};

}  // namespace

std::unique_ptr<CryptoSetup> NewCryptoSetupClient(const std::string& hostname, protocol::ConnectionID conn_id,
                                                  protocol::VersionNumber version, crypto::TLSConfig tls,
                                                  std::shared_ptr<ConnectionParametersManager> params,
                                                  TransportParameters transport,
                                                  std::vector<protocol::VersionNumber> negotiated_versions,
                                                  HandshakeCache* cache, const crypto::CertCompression& compression) {
  return std::make_unique<CryptoSetupClient>(hostname, conn_id, version, std::move(tls), std::move(params),
                                             std::move(transport), std::move(negotiated_versions), cache, compression);
}

}  // namespace rodudo::handshake
