#include "rodudo/internal/handshake/crypto_setup_server.h"

#include <atomic>
#include <shared_mutex>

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

constexpr const char* kHOLExperiment = "HOL experiment. Unsupported";
constexpr const char* kNSTPExperiment = "NSTP experiment. Unsupported";

}  // namespace

common::Error ErrHOLExperiment() { return qerr::QuicError(qerr::InvalidCryptoMessageParameter, kHOLExperiment).AsError(); }
common::Error ErrNSTPExperiment() {
  return qerr::QuicError(qerr::InvalidCryptoMessageParameter, kNSTPExperiment).AsError();
}

bool IsExperimentRefusal(const common::Error& e) {
  if (e.code() != uint32_t(qerr::InvalidCryptoMessageParameter) || !e.Is(common::ErrorKind::kQuicError)) return false;
  return e.detail() == kHOLExperiment || e.detail() == kNSTPExperiment;
}

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CryptoSetupServer final : public CryptoSetup {
 public:
  CryptoSetupServer(protocol::ConnectionID conn_id, RemoteAddress remote, protocol::VersionNumber version,
                    std::shared_ptr<ServerConfig> scfg, std::unique_ptr<CookieGenerator> stk,
                    std::shared_ptr<CryptoStream> stream, std::shared_ptr<ConnectionParametersManager> params,
                    std::vector<protocol::VersionNumber> supported, AcceptSTKCallback accept,
                    std::shared_ptr<LevelQueue> aead_changed)
      : connID_(conn_id),
        remoteAddr_(std::move(remote)),
        scfg_(std::move(scfg)),
        stkGenerator_(std::move(stk)),
        version_(version),
        supportedVersions_(std::move(supported)),
        acceptSTKCallback_(std::move(accept)),
        nullAEAD_(crypto::NewNullAEAD(protocol::PerspectiveServer, version)),
        aeadChanged_(std::move(aead_changed)),
        cryptoStream_(std::move(stream)),
        connectionParameters_(std::move(params)) {}

  void DisableCrypto() override { disableEncryption_ = true; }

  crypto::Bytes DiversificationNonce() override {
    std::shared_lock lock(mutex_);
    return diversificationNonce_;
  }

  std::pair<EncryptionLevel, std::shared_ptr<Sealer>> GetSealer() override {
    std::shared_lock lock(mutex_);
    // Before a hello with NENC was accepted there is no disable AEAD yet: seal as if not disabled.
    if (disableEncryption_ && disableAEAD_) return {protocol::EncryptionDisabled, disableAEAD_};
    if (forwardSecureAEAD_) return {protocol::EncryptionForwardSecure, forwardSecureAEAD_};
    return {protocol::EncryptionUnencrypted, nullAEAD_};
  }

  std::pair<EncryptionLevel, std::shared_ptr<Sealer>> GetSealerForCryptoStream() override {
    std::shared_lock lock(mutex_);
    if (secureAEAD_) return {protocol::EncryptionSecure, secureAEAD_};
    return {protocol::EncryptionUnencrypted, nullAEAD_};
  }

  Result<std::shared_ptr<Sealer>> GetSealerWithEncryptionLevel(EncryptionLevel l) override {
    std::shared_lock lock(mutex_);
    return GquicSealerForLevel("CryptoSetupServer", l, {nullAEAD_, secureAEAD_, forwardSecureAEAD_, disableAEAD_});
  }

  void SetDiversificationNonce(std::span<const uint8_t>) override {
    LOG_FATAL("not needed for cryptoSetupServer");
    std::abort();
  }

  Result<OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override {
    std::shared_lock lock(mutex_);
    const std::shared_ptr<crypto::AEAD> final_aead = disableAEAD_ ? disableAEAD_ : forwardSecureAEAD_;
    if (final_aead) {
      auto r = final_aead->Open(dst, src, pn, ad);
      if (r) {
        bool expected = false;
        if (receivedForwardSecurePacket_.compare_exchange_strong(expected, true)) {
          WaitSentSHLO();
          aeadChanged_->Close();
        }
        return OpenResult{*r, disableAEAD_ ? protocol::EncryptionDisabled : protocol::EncryptionForwardSecure};
      }
      if (receivedForwardSecurePacket_.load()) return Fail(r.error());
    }
    if (secureAEAD_) {
      auto r = secureAEAD_->Open(dst, src, pn, ad);
      if (r) {
        receivedSecurePacket_.store(true);
        return OpenResult{*r, protocol::EncryptionSecure};
      }
      if (receivedSecurePacket_.load()) return Fail(r.error());
    }
    auto r = nullAEAD_->Open(dst, src, pn, ad);
    if (!r) return Fail(r.error());
    return OpenResult{*r, protocol::EncryptionUnencrypted};
  }

  Result<void> HandleCryptoStream() override {
    auto r = Run();
    GiveSentSHLO();  // an Open waiting for it must not hang when the handshake failed
    return r;
  }

 private:
  Result<void> Run() {
    for (;;) {
      Bytes raw;
      const ReadFunc read = [&](std::span<uint8_t> out) -> Result<size_t> {
        size_t got = 0;
        while (got < out.size()) {
          auto n = cryptoStream_->Read(out.subspan(got));
          if (!n) {
            if (got == 0) return Fail(n.error());
            break;
          }
          if (*n == 0) break;
          got += *n;
        }
        raw.insert(raw.end(), out.begin(), out.begin() + long(got));
        return got;
      };
      auto msg = ParseHandshakeMessage(read);
      if (!msg) return qerr::Fail(qerr::HandshakeFailed);
      if (msg->tag != TagCHLO) return qerr::Fail(qerr::InvalidCryptoMessageType);
      LOG_DEBUG("Got {}", msg->String());
      auto done = HandleMessage(raw, msg->data);
      if (!done) return Fail(done.error());
      if (*done) return {};
    }
  }

  Result<bool> HandleMessage(const Bytes& chlo, const std::map<Tag, Bytes>& d) {
    if (d.contains(TagFHL2)) return std::unexpected(ErrHOLExperiment());
    if (d.contains(TagNSTP)) return std::unexpected(ErrNSTPExperiment());
    auto sni_it = d.find(TagSNI);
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
    if (client_version != version_ && protocol::IsSupportedVersion(supportedVersions_, client_version)) {
      return qerr::Fail(qerr::VersionNegotiationMismatch, "Downgrade attack detected");
    }
    auto leaf = scfg_->CertChain().GetLeafCert(sni);
    if (!leaf) return Fail(leaf.error());
    if (IsInchoateCHLO(d, *leaf)) {
      auto reply = HandleInchoateCHLO(sni, chlo, d);
      if (!reply) return Fail(reply.error());
      if (auto w = cryptoStream_->Write(*reply); !w) return Fail(w.error());
      return false;
    }
    auto reply = HandleCHLO(sni, chlo, d);
    if (!reply) return Fail(reply.error());
    if (auto w = cryptoStream_->Write(*reply); !w) return Fail(w.error());
    aeadChanged_->Put(disableEncryption_ ? protocol::EncryptionDisabled : protocol::EncryptionForwardSecure);
    GiveSentSHLO();
    return true;
  }

  bool IsInchoateCHLO(const std::map<Tag, Bytes>& d, const Bytes& leaf) {
    if (!d.contains(TagPUBS)) return true;
    auto scid = d.find(TagSCID);
    if (scid == d.end() || scid->second != scfg_->ID) return true;
    auto xlct = d.find(TagXLCT);
    if (xlct == d.end() || xlct->second.size() != 8) return true;
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h |= uint64_t(xlct->second[size_t(i)]) << (8 * i);
    if (h != crypto::HashCert(leaf)) return true;
    auto stk = d.find(TagSTK);
    return !AcceptSTK(stk == d.end() ? Bytes{} : stk->second);
  }

  bool AcceptSTK(const Bytes& token) {
    auto cookie = stkGenerator_->DecodeToken(token);
    if (!cookie) {
      LOG_DEBUG("STK invalid: {}", cookie.error().message());
      return false;
    }
    return acceptSTKCallback_ && acceptSTKCallback_(remoteAddr_, *cookie);
  }

  Result<Bytes> HandleInchoateCHLO(const std::string& sni, const Bytes& chlo, const std::map<Tag, Bytes>& d) {
    if (chlo.size() < 1024) return qerr::Fail(qerr::CryptoInvalidValueLength, "CHLO too small");
    auto token = stkGenerator_->NewToken(remoteAddr_);
    if (!token) return Fail(token.error());
    HandshakeMessage rej{TagREJ, {}};
    rej.data[TagSCFG] = scfg_->Get();
    rej.data[TagSTK] = *token;
    rej.data[TagSVID] = Text("tessara");
    auto stk = d.find(TagSTK);
    if (AcceptSTK(stk == d.end() ? Bytes{} : stk->second)) {
      auto proof = scfg_->Sign(sni, chlo);
      if (!proof) return Fail(proof.error());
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

  Result<Bytes> HandleCHLO(const std::string& sni, const Bytes& chlo, const std::map<Tag, Bytes>& d) {
    auto pubs_it = d.find(TagPUBS);
    const Bytes pubs = pubs_it == d.end() ? Bytes{} : pubs_it->second;
    auto shared = scfg_->Kex().CalculateSharedKey(pubs);
    if (!shared) return Fail(shared.error());
    std::unique_lock lock(mutex_);
    auto leaf = scfg_->CertChain().GetLeafCert(sni);
    if (!leaf) return Fail(leaf.error());
    Bytes server_nonce(32), div(32);
    if (auto r = common::CryptoRandomFill(server_nonce); !r) return Fail(r.error());
    if (auto r = common::CryptoRandomFill(div); !r) return Fail(r.error());
    auto nonc_it = d.find(TagNONC);
    const Bytes nonc = nonc_it == d.end() ? Bytes{} : nonc_it->second;
    if (nonc.size() != 32) return qerr::Fail(qerr::InvalidCryptoMessageParameter, "invalid client nonce length");
    if (scfg_->Obit().size() != 8 || !std::equal(nonc.begin() + 4, nonc.begin() + 12, scfg_->Obit().begin())) {
      return qerr::Fail(qerr::InvalidCryptoMessageParameter, "OBIT not matching");
    }
    auto aead = d.find(TagAEAD), kexs = d.find(TagKEXS);
    if (aead == d.end() || aead->second != Text("AESG") || kexs == d.end() || kexs->second != Text("C255")) {
      return qerr::Fail(qerr::CryptoNoSupport, "Unsupported AEAD or KEXS");
    }
    const Bytes scfg = scfg_->Get();
    auto secure = crypto::DeriveQuicCryptoAESKeys(false, *shared, nonc, connID_, chlo, scfg, *leaf, div,
                                                 protocol::PerspectiveServer);
    if (!secure) return Fail(secure.error());
    diversificationNonce_ = div;
    secureAEAD_ = std::move(*secure);
    LOG_INFO("new secureAEAD for CID {:x}", connID_);
    aeadChanged_->Put(protocol::EncryptionSecure);

    auto ephemeral = getEphermalKEX();
    if (!ephemeral) return Fail("could not get an ephemeral key exchange");
    auto eph_shared = ephemeral->CalculateSharedKey(pubs);
    if (!eph_shared) return Fail(eph_shared.error());
    Bytes fs_nonces = nonc;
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
      forwardSecureAEAD_.reset();
    }
    if (auto r = connectionParameters_->SetFromMap(d); !r) return Fail(r.error());
    LOG_INFO("Update CID {:x} connectionParameters {}", connID_, connectionParameters_->RecordString());
    HandshakeMessage shlo{TagSHLO, connectionParameters_->GetHelloMap()};
    const auto pub = ephemeral->PublicKey();
    shlo.data[TagPUBS] = Bytes(pub.begin(), pub.end());
    shlo.data[TagSNO] = server_nonce;
    Bytes vers;
    for (auto v : supportedVersions_) {
      const uint32_t t = protocol::VersionNumberToTag(v);
      vers.insert(vers.end(), {uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24)});
    }
    shlo.data[TagVER] = vers;
    LOG_DEBUG("Sending {}", shlo.String());
    return shlo.Serialize();
  }

  void GiveSentSHLO() {
    std::lock_guard lock(shlo_mu_);
    sentSHLO_ = true;
    shlo_cv_.notify_all();
  }
  void WaitSentSHLO() {
    std::unique_lock lock(shlo_mu_);
    shlo_cv_.wait(lock, [&] { return sentSHLO_; });
  }

  const protocol::ConnectionID connID_;
  const RemoteAddress remoteAddr_;
  const std::shared_ptr<ServerConfig> scfg_;
  const std::unique_ptr<CookieGenerator> stkGenerator_;
  Bytes diversificationNonce_;
  const protocol::VersionNumber version_;
  const std::vector<protocol::VersionNumber> supportedVersions_;
  const AcceptSTKCallback acceptSTKCallback_;
  std::atomic<bool> disableEncryption_{false};
  const std::shared_ptr<crypto::AEAD> nullAEAD_;
  std::shared_ptr<crypto::AEAD> secureAEAD_, forwardSecureAEAD_, disableAEAD_;
  std::atomic<bool> receivedForwardSecurePacket_{false}, receivedSecurePacket_{false};
  std::mutex shlo_mu_;
  std::condition_variable shlo_cv_;
  bool sentSHLO_ = false;
  const std::shared_ptr<LevelQueue> aeadChanged_;
  const std::shared_ptr<CryptoStream> cryptoStream_;
  const std::shared_ptr<ConnectionParametersManager> connectionParameters_;
  mutable std::shared_mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<CryptoSetup>> NewCryptoSetup(protocol::ConnectionID conn_id, RemoteAddress remote,
                                                   protocol::VersionNumber version, std::shared_ptr<ServerConfig> scfg,
                                                   std::shared_ptr<CryptoStream> crypto_stream,
                                                   std::shared_ptr<ConnectionParametersManager> params,
                                                   std::vector<protocol::VersionNumber> supported_versions,
                                                   AcceptSTKCallback accept_stk, std::shared_ptr<LevelQueue> aead_changed) {
  auto gen = CookieGenerator::New();
  if (!gen) return Fail(gen.error());
  return std::unique_ptr<CryptoSetup>(std::make_unique<CryptoSetupServer>(
      conn_id, std::move(remote), version, std::move(scfg), std::move(*gen), std::move(crypto_stream),
      std::move(params), std::move(supported_versions), std::move(accept_stk), std::move(aead_changed)));
}

}  // namespace rodudo::handshake
