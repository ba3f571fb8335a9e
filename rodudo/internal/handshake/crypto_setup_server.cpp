/*
 * Answers client hellos with a REJ or an SHLO and derives the server's keys. HandleCryptoData
 * takes messages from the reader and HandleMessage checks name and version, then sorts each hello
 * into incomplete or complete. An incomplete one gets config and token, plus proof and
 * certificates once its token is accepted; a complete one makes HandleCHLO install secure and
 * final keys in one go. Open completes the handshake when the first packet arrives under the final
 * keys. The first error in the crypto stream is kept and returned to later stream input.
 */
#include "rodudo/internal/handshake/crypto_setup_server.h"

#include "common/log.h"
#include "common/random.h"
#include "rodudo/internal/crypto/cert_compression.h"
#include "rodudo/internal/crypto/key_derivation.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {

using common::Fail;
using common::Result;
using protocol::EncryptionLevel;

namespace {

// These texts also identify the errors: IsExperimentRefusal compares against them, so they are
// shared constants rather than repeated literals.
constexpr const char* kHOLExperiment = "HOL experiment. Unsupported";
constexpr const char* kNSTPExperiment = "NSTP experiment. Unsupported";

}  // namespace

common::Error ErrHOLExperiment() { return qerr::QuicError(qerr::InvalidCryptoMessageParameter, kHOLExperiment).AsError(); }
common::Error ErrNSTPExperiment() {
  return qerr::QuicError(qerr::InvalidCryptoMessageParameter, kNSTPExperiment).AsError();
}

bool IsExperimentRefusal(const common::Error& e) {
  // The code alone is not enough, since a wrong nonce length or a missing version tag uses it too.
  // The detail text decides.
  if (e.code() != uint32_t(qerr::InvalidCryptoMessageParameter) || !e.Is(common::ErrorKind::kQuicError)) return false;
  return e.detail() == kHOLExperiment || e.detail() == kNSTPExperiment;
}

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CryptoSetupServer final : public CryptoSetup {
 public:
  CryptoSetupServer(protocol::ConnectionID conn_id, RemoteAddress remote, protocol::VersionNumber version,
                    std::shared_ptr<ServerConfig> scfg, std::unique_ptr<CookieGenerator> stk,
                    std::shared_ptr<ConnectionParametersManager> params, std::vector<protocol::VersionNumber> supported,
                    AcceptSTKCallback accept)
      : connID_(conn_id),
        remoteAddr_(std::move(remote)),
        scfg_(std::move(scfg)),
        stkGenerator_(std::move(stk)),
        version_(version),
        supportedVersions_(std::move(supported)),
        acceptSTKCallback_(std::move(accept)),
        nullAEAD_(crypto::NewNullAEAD(protocol::PerspectiveServer, version)),
        connectionParameters_(std::move(params)) {}

  [[nodiscard]] Result<void> DisableCrypto() override {
    disableEncryption_ = true;
    return {};
  }

  // Empty until HandleCHLO has derived the secure keys. The span points into this object and must
  // not outlive it.
  [[nodiscard]] Result<std::span<const uint8_t>> DiversificationNonce() const override {
    return std::span<const uint8_t>(diversificationNonce_);
  }

  LevelSealer GetSealer() override {
    // Before a hello with NENC was accepted there is no disable AEAD yet: seal as if not disabled.
    if (disableEncryption_ && disableAEAD_) return {protocol::EncryptionDisabled, *disableAEAD_};
    // The secure level is skipped on purpose: HandleCHLO installs secure and final keys in the
    // same call, and only crypto stream data is sealed with the secure ones.
    if (forwardSecureAEAD_) return {protocol::EncryptionForwardSecure, *forwardSecureAEAD_};
    return {protocol::EncryptionUnencrypted, *nullAEAD_};
  }

  // The REJ travels unencrypted, the SHLO encrypted.
  LevelSealer GetSealerForCryptoStream() override {
    if (secureAEAD_) return {protocol::EncryptionSecure, *secureAEAD_};
    return {protocol::EncryptionUnencrypted, *nullAEAD_};
  }

  [[nodiscard]] Result<Sealer*> GetSealerWithEncryptionLevel(EncryptionLevel l) override {
    return GquicSealerForLevel("CryptoSetupServer", l,
                               {nullAEAD_.get(), secureAEAD_.get(), forwardSecureAEAD_.get(), disableAEAD_.get()});
  }

  // The server makes this nonce itself. The error is not stored, so the handshake can go on.
  [[nodiscard]] Result<HandshakeOutput> SetDiversificationNonce(std::span<const uint8_t>, WallTime) override {
    return Fail("not needed for cryptoSetupServer");
  }

  // disable or forward-secure (final once it opened a packet), secure (likewise), then null.
  // The first packet opened with the final keys completes the handshake.
  [[nodiscard]] Result<OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override {
    // Unlike on the client, the final keys do not rule out the others at once: the client keeps
    // using older keys until the SHLO reaches it.
    const OpenRung rungs[] = {
        {disableAEAD_ ? disableAEAD_.get() : forwardSecureAEAD_.get(),
         disableAEAD_ ? protocol::EncryptionDisabled : protocol::EncryptionForwardSecure, receivedForwardSecurePacket_},
        {secureAEAD_.get(), protocol::EncryptionSecure, receivedSecurePacket_},
        {nullAEAD_.get(), protocol::EncryptionUnencrypted, true},
    };
    auto r = OpenWithFallback(rungs, dst, src, pn, ad);
    if (!r) return r;
    if (r->level == protocol::EncryptionSecure) receivedSecurePacket_ = true;
    // A packet under the final keys shows that the client processed the SHLO. The flag makes
    // complete appear once, on the first such packet.
    if ((r->level == protocol::EncryptionForwardSecure || r->level == protocol::EncryptionDisabled) &&
        !receivedForwardSecurePacket_) {
      receivedForwardSecurePacket_ = true;
      r->complete = true;
    }
    return r;
  }

  // The client speaks first, so there is nothing to send yet.
  [[nodiscard]] Result<HandshakeOutput> Start(WallTime) override {
    if (failed_) return Fail(*failed_);
    return HandshakeOutput{};
  }

  // Hellos until the complete one; data after the SHLO is not read.
  [[nodiscard]] Result<HandshakeOutput> HandleCryptoData(std::span<const uint8_t> data, WallTime now) override {
    if (failed_) return Fail(*failed_);
    HandshakeOutput out;
    if (sentSHLO_) return out;
    // Used as the issue time of the source-address token.
    now_ = now;
    reader_.Feed(data);
    // Handles every complete message in the buffer, but stops after an SHLO even if more data is
    // waiting. An incomplete message ends the loop without an error.
    while (!sentSHLO_) {
      auto next = reader_.Next();
      common::Error err;
      if (!next) {
        err = qerr::CodeError(qerr::HandshakeFailed);
      } else if (!*next) {
        break;
      } else if ((*next)->message.tag != TagCHLO) {
        err = qerr::CodeError(qerr::InvalidCryptoMessageType);
      } else {
        LOG_DEBUG("Got {}", (*next)->message.String());
        // The raw bytes go along with the parsed tags because the proof and the key derivation
        // cover the hello exactly as the client sent it.
        auto r = HandleMessage((*next)->raw, (*next)->message.data, out);
        if (r) continue;
        err = r.error();
      }
      failed_ = err;
      return Fail(err);
    }
    return out;
  }

  [[nodiscard]] Result<void> HandleCryptoStreamEnd() override {
    if (failed_) return Fail(*failed_);
    // Once the SHLO is out the client may close the stream; before that its end is a failure.
    if (sentSHLO_) return {};
    failed_ = qerr::CodeError(qerr::HandshakeFailed);
    return Fail(*failed_);
  }

 private:
  [[nodiscard]] Result<void> HandleMessage(const Bytes& chlo, const std::map<Tag, Bytes>& d, HandshakeOutput& out) {
    // Refused before any other check, with errors that IsExperimentRefusal can recognise.
    if (d.contains(TagFHL2)) return std::unexpected(ErrHOLExperiment());
    if (d.contains(TagNSTP)) return std::unexpected(ErrNSTPExperiment());
    auto sni_it = d.find(TagSNI);
    // The name is needed first because it selects the certificate, whose hash decides whether the
    // hello is complete.
    if (sni_it == d.end() || sni_it->second.empty()) {
      return qerr::Fail(qerr::CryptoMessageParameterNotFound, "SNI required");
    }
    const std::string sni(sni_it->second.begin(), sni_it->second.end());
    auto ver = d.find(TagVER);
    if (ver == d.end()) return qerr::Fail(qerr::InvalidCryptoMessageParameter, "client hello missing version tag");
    if (ver->second.size() != 4) return qerr::Fail(qerr::InvalidCryptoMessageParameter, "incorrect version tag");
    const uint32_t tag = uint32_t(ver->second[0]) | uint32_t(ver->second[1]) << 8 | uint32_t(ver->second[2]) << 16 |
                         uint32_t(ver->second[3]) << 24;
    const protocol::VersionNumber client_version = protocol::VersionTagToNumber(tag);
    // VER names the version the client wanted first. If the connection runs on B but the hello
    // names A, and the server supports A, there was no reason to move to B. A version the server
    // does not support is fine, since negotiation was then needed.
    if (client_version != version_ && protocol::IsSupportedVersion(supportedVersions_, client_version)) {
      return qerr::Fail(qerr::VersionNegotiationMismatch, "Downgrade attack detected");
    }
    auto leaf = scfg_->CertChain().GetLeafCert(sni);
    if (!leaf) return Fail(leaf.error());
    if (IsInchoateCHLO(d, *leaf)) {
      auto reply = HandleInchoateCHLO(sni, chlo, d);
      if (!reply) return Fail(reply.error());
      out.send.push_back({protocol::EncryptionUnencrypted, std::move(*reply)});
      return {};
    }
    auto reply = HandleCHLO(sni, chlo, d, out);
    if (!reply) return Fail(reply.error());
    out.send.push_back({protocol::EncryptionSecure, std::move(*reply)});
    out.new_levels.push_back(disableEncryption_ ? protocol::EncryptionDisabled : protocol::EncryptionForwardSecure);
    // Set only after success; from here on HandleCryptoData ignores further data.
    sentSHLO_ = true;
    return {};
  }

  // Decides whether the client has all it needs for keys. A missing or outdated value is no error:
  // it leads to a REJ with fresh values, so a client with an old config or certificate can
  // recover.
  bool IsInchoateCHLO(const std::map<Tag, Bytes>& d, const Bytes& leaf) {
    if (!d.contains(TagPUBS)) return true;
    auto scid = d.find(TagSCID);
    if (scid == d.end() || scid->second != scfg_->ID) return true;
    auto xlct = d.find(TagXLCT);
    if (xlct == d.end() || xlct->second.size() != 8) return true;
    uint64_t h = 0;
    // Rebuilds the little-endian number the client wrote with Le64; the length check above keeps
    // the index in range.
    for (int i = 0; i < 8; ++i) h |= uint64_t(xlct->second[size_t(i)]) << (8 * i);
    if (h != crypto::HashCert(leaf)) return true;
    auto stk = d.find(TagSTK);
    // A missing token is treated like an empty one. It is tested last, so the callback runs only
    // for hellos that are otherwise complete.
    return !AcceptSTK(stk == d.end() ? Bytes{} : stk->second);
  }

  bool AcceptSTK(const Bytes& token) {
    auto cookie = stkGenerator_->DecodeToken(token);
    if (!cookie) {
      LOG_DEBUG("STK invalid: {}", cookie.error().message());
      return false;
    }
    // Without a callback no token is accepted, and then every valid hello ends in a REJ without
    // proof or certificates.
    return acceptSTKCallback_ && acceptSTKCallback_(remoteAddr_, *cookie);
  }

  [[nodiscard]] Result<Bytes> HandleInchoateCHLO(const std::string& sni, const Bytes& chlo, const std::map<Tag, Bytes>& d) {
    // The client pads its hellos for this check. It keeps a small packet from drawing a much
    // larger reply.
    if (chlo.size() < 1024) return qerr::Fail(qerr::CryptoInvalidValueLength, "CHLO too small");
    // Every REJ carries a new token made from the client's address and the current time, which the
    // next hello echoes as STK.
    auto token = stkGenerator_->NewToken(remoteAddr_, int64_t(now_.time_since_epoch().count()));
    if (!token) return Fail(token.error());
    HandshakeMessage rej{TagREJ, {}};
    rej.data[TagSCFG] = scfg_->Get();
    rej.data[TagSTK] = *token;
    rej.data[TagSVID] = Text("tessara");
    auto stk = d.find(TagSTK);
    // The large and costly part is sent only to a client whose token was accepted. A first hello
    // without a cached token thus gets config and token, and the next one gets proof and
    // certificates.
    if (AcceptSTK(stk == d.end() ? Bytes{} : stk->second)) {
      // Signs for this very hello; the client checks the proof against its own copy of the bytes
      // it sent.
      auto proof = scfg_->Sign(sni, chlo);
      if (!proof) return Fail(proof.error());
      // Absent tags become empty lists, so the certificates are then compressed without relying on
      // sets or certificates named by the client.
      auto ccs = d.find(TagCCS), ccrt = d.find(TagCCRT);
      auto certs = scfg_->GetCertsCompressed(sni, ccs == d.end() ? Bytes{} : ccs->second,
                                             ccrt == d.end() ? Bytes{} : ccrt->second);
      if (!certs) return Fail(certs.error());
      rej.data[TagPROF] = *proof;
      rej.data[TagCRT] = *certs;
    }
    LOG_DEBUG("Sending {}", rej.String());
    return rej.Serialize();
  }

  [[nodiscard]] Result<Bytes> HandleCHLO(const std::string& sni, const Bytes& chlo, const std::map<Tag, Bytes>& d,
                          HandshakeOutput& out) {
    auto pubs_it = d.find(TagPUBS);
    const Bytes pubs = pubs_it == d.end() ? Bytes{} : pubs_it->second;
    // Uses the long-lived key of the server config, so the client can compute the same secret
    // before it sees an SHLO.
    auto shared = scfg_->Kex().CalculateSharedKey(pubs);
    if (!shared) return Fail(shared.error());
    auto leaf = scfg_->CertChain().GetLeafCert(sni);
    if (!leaf) return Fail(leaf.error());
    Bytes server_nonce(32), div(32);
    if (auto r = common::CryptoRandomFill(server_nonce); !r) return Fail(r.error());
    if (auto r = common::CryptoRandomFill(div); !r) return Fail(r.error());
    auto nonc_it = d.find(TagNONC);
    const Bytes nonc = nonc_it == d.end() ? Bytes{} : nonc_it->second;
    // Must come before the orbit comparison, which reads bytes 4 to 11. The layout is 4 bytes of
    // time, 8 of orbit and 20 random ones.
    if (nonc.size() != 32) return qerr::Fail(qerr::InvalidCryptoMessageParameter, "invalid client nonce length");
    if (scfg_->Obit().size() != 8 || !std::equal(nonc.begin() + 4, nonc.begin() + 12, scfg_->Obit().begin())) {
      return qerr::Fail(qerr::InvalidCryptoMessageParameter, "OBIT not matching");
    }
    auto aead = d.find(TagAEAD), kexs = d.find(TagKEXS);
    if (aead == d.end() || aead->second != Text("AESG") || kexs == d.end() || kexs->second != Text("C255")) {
      return qerr::Fail(qerr::CryptoNoSupport, "Unsupported AEAD or KEXS");
    }
    const Bytes scfg = scfg_->Get();
    // These keys use the client nonce alone plus the diversification nonce; the server nonce is
    // left out because the client first learns it from the SHLO that these keys protect.
    auto secure = crypto::DeriveQuicCryptoAESKeys(false, *shared, nonc, connID_, chlo, scfg, *leaf, div,
                                                 protocol::PerspectiveServer);
    if (!secure) return Fail(secure.error());
    // Published through DiversificationNonce, since the client cannot derive the secure keys
    // without it.
    diversificationNonce_ = div;
    secureAEAD_ = std::move(*secure);
    LOG_INFO("new secureAEAD for CID {:x}", connID_);
    out.new_levels.push_back(protocol::EncryptionSecure);

    // A separate key pair supplies the secret for the final keys, so they do not depend on the
    // config's long-lived key.
    auto ephemeral = getEphermalKEX();
    if (!ephemeral) return Fail("could not get an ephemeral key exchange");
    auto eph_shared = ephemeral->CalculateSharedKey(pubs);
    if (!eph_shared) return Fail(eph_shared.error());
    Bytes fs_nonces = nonc;
    // Client nonce first, then server nonce, 64 bytes in all. The client joins them in the same
    // order after reading SNO.
    fs_nonces.insert(fs_nonces.end(), server_nonce.begin(), server_nonce.end());
    auto fs = crypto::DeriveQuicCryptoAESKeys(true, *eph_shared, fs_nonces, connID_, chlo, scfg, *leaf, {},
                                             protocol::PerspectiveServer);
    if (!fs) return Fail(fs.error());
    forwardSecureAEAD_ = std::move(*fs);
    if (auto nenc = d.find(TagNENC); nenc != d.end()) {
      if (nenc->second != Text("client")) return qerr::Fail(qerr::CryptoNoSupport, "Unsupported NENC");
      LOG_INFO("disable encyption for CID {:x}", connID_);
      disableAEAD_ = crypto::NewDisableAEAD(protocol::PerspectiveServer);
      disableEncryption_ = true;
      // Leaves the disable AEAD as the only final one, so sealing and opening agree on the level.
      forwardSecureAEAD_.reset();
    }
    // The client's parameters are applied before the same manager supplies the values for the
    // SHLO.
    if (auto r = connectionParameters_->SetFromMap(d); !r) return Fail(r.error());
    LOG_INFO("Update CID {:x} connectionParameters {}", connID_, connectionParameters_->RecordString());
    HandshakeMessage shlo{TagSHLO, connectionParameters_->GetHelloMap()};
    const auto pub = ephemeral->PublicKey();
    // These tags are set after the parameter map and replace entries of the same name. PUBS is the
    // ephemeral key, not the config's.
    shlo.data[TagPUBS] = Bytes(pub.begin(), pub.end());
    shlo.data[TagSNO] = server_nonce;
    Bytes vers;
    // The order is kept, as the client compares the list entry by entry with the one from version
    // negotiation. Two versions give 8 bytes.
    for (auto v : supportedVersions_) {
      const uint32_t t = protocol::VersionNumberToTag(v);
      vers.insert(vers.end(), {uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24)});
    }
    shlo.data[TagVER] = vers;
    LOG_DEBUG("Sending {}", shlo.String());
    return shlo.Serialize();
  }

  const protocol::ConnectionID connID_;
  const RemoteAddress remoteAddr_;
  const std::shared_ptr<ServerConfig> scfg_;
  const std::unique_ptr<CookieGenerator> stkGenerator_;
  Bytes diversificationNonce_;
  const protocol::VersionNumber version_;
  const std::vector<protocol::VersionNumber> supportedVersions_;
  const AcceptSTKCallback acceptSTKCallback_;
  bool disableEncryption_ = false;
  const std::unique_ptr<crypto::AEAD> nullAEAD_;
  std::unique_ptr<crypto::AEAD> secureAEAD_, forwardSecureAEAD_, disableAEAD_;
  // Each turns true on the first packet opened at that level and stays true, which closes the
  // fallback to weaker keys.
  bool receivedForwardSecurePacket_ = false, receivedSecurePacket_ = false;
  bool sentSHLO_ = false;
  const std::shared_ptr<ConnectionParametersManager> connectionParameters_;

  HandshakeMessageReader reader_;
  WallTime now_{};
  std::optional<common::Error> failed_;
};

}  // namespace

Result<std::unique_ptr<CryptoSetup>> NewCryptoSetup(protocol::ConnectionID conn_id, RemoteAddress remote,
                                                   protocol::VersionNumber version, std::shared_ptr<ServerConfig> scfg,
                                                   std::shared_ptr<ConnectionParametersManager> params,
                                                   std::vector<protocol::VersionNumber> supported_versions,
                                                   AcceptSTKCallback accept_stk) {
  // A generator that cannot be made is reported here, so a constructed server has one to use.
  auto gen = CookieGenerator::New();
  if (!gen) return Fail(gen.error());
  return std::unique_ptr<CryptoSetup>(std::make_unique<CryptoSetupServer>(
      conn_id, std::move(remote), version, std::move(scfg), std::move(*gen), std::move(params),
      std::move(supported_versions), std::move(accept_stk)));
}

}  // namespace rodudo::handshake
