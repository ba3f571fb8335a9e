#include "rodudo/internal/handshake/crypto_setup_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <thread>

#include "common/log.h"
#include "common/random.h"
#include "rodudo/internal/handshake/server_config.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {

using common::Fail;
using common::Result;
using protocol::EncryptionLevel;

namespace {

constexpr int kMaxClientHellos = 3;
constexpr size_t kClientHelloMinimumSize = 1024;

Bytes Le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads from the crypto stream until `out` is full or the stream ends.
ReadFunc StreamReader(CryptoStream& s) {
  return [&s](std::span<uint8_t> out) -> Result<size_t> {
    size_t got = 0;
    while (got < out.size()) {
      auto n = s.Read(out.subspan(got));
      if (!n) {
        if (got == 0) return Fail(n.error());
        return got;  // the parser reports the unexpected end
      }
      if (*n == 0) break;
      got += *n;
    }
    return got;
  };
}

// A host name usable inside a cache file name.
bool SafeForFileName(const std::string& host) {
  if (host.empty() || host == "." || host == ".." || host.size() > 253) return false;
  for (char c : host) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

class CryptoSetupClient final : public CryptoSetup {
 public:
  CryptoSetupClient(const std::string& hostname, protocol::ConnectionID conn_id, protocol::VersionNumber version,
                    std::shared_ptr<CryptoStream> stream, crypto::TLSConfig tls,
                    std::shared_ptr<ConnectionParametersManager> params, std::shared_ptr<LevelQueue> aead_changed,
                    TransportParameters transport, std::vector<protocol::VersionNumber> negotiated,
                    const crypto::CertCompression& compression)
      : hostname_(hostname),
        connID_(conn_id),
        version_(version),
        negotiatedVersions_(std::move(negotiated)),
        cryptoStream_(std::move(stream)),
        certManager_(crypto::NewCertManager(std::move(tls), compression)),
        keyDerivation_(crypto::DeriveQuicCryptoAESKeys),
        nullAEAD_(crypto::NewNullAEAD(protocol::PerspectiveClient, version)),
        aeadChanged_(std::move(aead_changed)),
        params_(std::move(transport)),
        connectionParameters_(std::move(params)) {}

  ~CryptoSetupClient() override { StopReader(); }

  void DisableCrypto() override { disableEncryption_ = true; }

  crypto::Bytes DiversificationNonce() override {
    LOG_FATAL("not needed for cryptoSetupClient");
    std::abort();
  }

  std::pair<EncryptionLevel, std::shared_ptr<Sealer>> GetSealer() override {
    std::shared_lock lock(mutex_);
    if (disableAEAD_) return {protocol::EncryptionDisabled, disableAEAD_};
    if (forwardSecureAEAD_) return {protocol::EncryptionForwardSecure, forwardSecureAEAD_};
    if (secureAEAD_) return {protocol::EncryptionSecure, secureAEAD_};
    return {protocol::EncryptionUnencrypted, nullAEAD_};
  }

  std::pair<EncryptionLevel, std::shared_ptr<Sealer>> GetSealerForCryptoStream() override {
    return {protocol::EncryptionUnencrypted, nullAEAD_};
  }

  Result<std::shared_ptr<Sealer>> GetSealerWithEncryptionLevel(EncryptionLevel l) override {
    std::shared_lock lock(mutex_);
    return GquicSealerForLevel("CryptoSetupClient", l, {nullAEAD_, secureAEAD_, forwardSecureAEAD_, disableAEAD_});
  }

  Result<OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override {
    std::shared_lock lock(mutex_);
    if (disableAEAD_) {
      auto r = disableAEAD_->Open(dst, src, pn, ad);
      if (!r) return Fail(r.error());
      return OpenResult{*r, protocol::EncryptionDisabled};
    }
    if (forwardSecureAEAD_) {
      auto r = forwardSecureAEAD_->Open(dst, src, pn, ad);
      if (!r) return Fail(r.error());
      return OpenResult{*r, protocol::EncryptionForwardSecure};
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

  // The nonce goes into a slot the loop reads; a second, different nonce is remembered as a
  // conflict. Never waits, also after the handshake ended.
  void SetDiversificationNonce(std::span<const uint8_t> nonce) override {
    std::lock_guard lock(ev_mu_);
    if (loopDone_) return;
    Bytes n(nonce.begin(), nonce.end());
    if (pendingNonce_ && *pendingNonce_ != n) nonceConflict_ = true;
    pendingNonce_ = std::move(n);
    ev_cv_.notify_all();
  }

  Result<void> HandleCryptoStream() override {
    auto r = Run();
    StopReader();
    return r;
  }

 private:
  Result<void> Run() {
    if (params_.CacheHandshake) UseHandshakeCache();
    {
      std::lock_guard lock(ev_mu_);
      if (reader_.joinable()) return Fail("CryptoSetup BUG: handshake already running");
    }
    reader_ = std::thread([this] { ReadMessages(); });
    for (;;) {
      if (auto r = MaybeUpgradeCrypto(); !r) return r;
      bool secure;
      {
        std::shared_lock lock(mutex_);
        secure = secureAEAD_ != nullptr;
      }
      if (!secure) {
        if (auto r = SendCHLO(); !r) return r;
      }
      std::optional<HandshakeMessage> msg;
      std::optional<Bytes> nonce;
      {
        std::unique_lock lock(ev_mu_);
        ev_cv_.wait(lock, [&] { return readerErr_ || pendingMsg_ || pendingNonce_ || nonceConflict_; });
        if (nonceConflict_) return Fail("Received two different diversification nonces");
        if (pendingNonce_) {
          nonce = std::move(pendingNonce_);
          pendingNonce_.reset();
        } else if (pendingMsg_) {
          msg = std::move(pendingMsg_);
          pendingMsg_.reset();
          ev_cv_.notify_all();  // the reader may go on
        } else {
          return Fail(*readerErr_);
        }
      }
      if (nonce) {
        if (!diversificationNonce_.empty() && diversificationNonce_ != *nonce) {
          return Fail("Received two different diversification nonces");
        }
        diversificationNonce_ = std::move(*nonce);
        continue;
      }
      LOG_DEBUG("Got {}", msg->String());
      if (msg->tag == TagREJ) {
        if (auto r = HandleREJ(*msg); !r) return r;
      } else if (msg->tag == TagSHLO) {
        if (auto r = HandleSHLO(*msg); !r) return r;
        if (params_.CacheHandshake) CacheHandshake();
      } else {
        return qerr::Fail(qerr::InvalidCryptoMessageType);
      }
    }
  }

  void ReadMessages() {
    const ReadFunc read = StreamReader(*cryptoStream_);
    for (;;) {
      auto msg = ParseHandshakeMessage(read);
      std::unique_lock lock(ev_mu_);
      if (!msg) {
        readerErr_ = qerr::QuicError(qerr::HandshakeFailed, msg.error().message()).AsError();
        ev_cv_.notify_all();
        return;
      }
      ev_cv_.wait(lock, [&] { return !pendingMsg_ || stopReader_; });
      if (stopReader_) return;
      pendingMsg_ = std::move(*msg);
      ev_cv_.notify_all();
    }
  }

  void StopReader() {
    {
      std::lock_guard lock(ev_mu_);
      stopReader_ = true;
      loopDone_ = true;
      ev_cv_.notify_all();
    }
    if (reader_.joinable()) {
      cryptoStream_->Close();  // wakes a blocked read
      reader_.join();
    }
  }

  Result<void> SendCHLO() {
    ++clientHelloCounter_;
    if (clientHelloCounter_ > kMaxClientHellos) {
      return qerr::Fail(qerr::CryptoTooManyRejects, "More than " + std::to_string(kMaxClientHellos) + " rejects");
    }
    auto tags = GetTags();
    if (!tags) return Fail(tags.error());
    HandshakeMessage chlo{TagCHLO, std::move(*tags)};
    AddPadding(chlo);
    LOG_DEBUG("Sending {}", chlo.String());
    Bytes encoded = chlo.Serialize();
    if (auto r = cryptoStream_->Write(encoded); !r) return r;
    lastSentCHLO_ = std::move(encoded);
    return {};
  }

  Result<std::map<Tag, Bytes>> GetTags() {
    std::map<Tag, Bytes> tags = connectionParameters_->GetHelloMap();
    tags[TagSNI] = Text(hostname_);
    tags[TagPDMD] = Text("X509");
    if (Bytes ccs = certManager_->GetCommonCertificateHashes(); !ccs.empty()) tags[TagCCS] = std::move(ccs);
    tags[TagVER] = Le32(protocol::VersionNumberToTag(version_));
    if (params_.RequestConnectionIDTruncation) tags[TagTCID] = Bytes(4, 0);
    if (!stk_.empty()) tags[TagSTK] = stk_;
    if (!sno_.empty()) tags[TagSNO] = sno_;
    if (serverConfig_) {
      tags[TagSCID] = serverConfig_->ID;
      // Key material only for a config whose proof was verified.
      if (!certManager_->GetLeafCert().empty() && serverVerified_) {
        auto hash = certManager_->GetLeafCertHash();
        tags[TagXLCT] = Le64(hash ? *hash : 0);
        tags[TagNONC] = nonc_;
        tags[TagKEXS] = Text("C255");
        tags[TagAEAD] = Text("AESG");
        const auto pub = serverConfig_->kex->PublicKey();
        tags[TagPUBS] = Bytes(pub.begin(), pub.end());
      }
    }
    if (disableEncryption_) tags[TagNENC] = Text("client");
    if (params_.SchRunMode != LowRTTFirst && SchRunningModeFromName(String(params_.SchRunMode)) == params_.SchRunMode) {
      tags[TagMODE] = Text(String(params_.SchRunMode));
    }
    if (!params_.CongRunMode.empty()) tags[TagCONG] = Text(params_.CongRunMode);
    tags[TagCPTH] = Text(MarshalCheckPathParams(params_.CheckPathConfig));
    if (params_.DisableConnectionFlowControl) tags[TagNCFC] = Text("DisableConnectionFlowControl");
    if (params_.DisablePacing) tags[TagPCNG] = Text("DisablePacing");
    if (params_.DisableReinject) tags[TagRJET] = Text("DisableReinject");
    if (params_.EnableEnhancedDatagram) tags[TagEDG] = Text("EnableEnhancedDatagram");
    if (params_.EnableSinglePathSmoothing) tags[TagSPS] = Text("EnableSinglePathSmoothing");
    if (params_.IgnorePotentiallyFailed) tags[TagIPF] = Text("IgnorePotentiallyFailed");
    if (params_.EnableDatagramRetransmit) tags[TagEDR] = Text("EnableDatagramRetransmit");
    if (params_.DelayFactor > 0) tags[TagDAF] = Text(FormatFloat32(params_.DelayFactor));
    if (params_.JitterDelay != 0) tags[TagJTD] = Le64(params_.JitterDelay);
    if (params_.PathIdleTimeout != 0) tags[TagPIT] = Le64(params_.PathIdleTimeout);
    if (params_.MaxDelayUntilFailed.count() > 0) tags[TagMDLF] = Le64(uint64_t(params_.MaxDelayUntilFailed.count()));
    if (params_.MinDelayUntilLost.count() > 0) tags[TagMDLY] = Le64(uint64_t(params_.MinDelayUntilLost.count()));
    if (params_.TimeReorderingFraction > 0) tags[TagFRCT] = Text(FormatFloat64(params_.TimeReorderingFraction));
    tags[TagFSWC] = Text(MarshalFastSwitchingParams(params_.FastSwitchingConfig));
    if (!params_.ClientVersion.empty()) tags[TagSDK] = Text(params_.ClientVersion);
    return tags;
  }

  static void AddPadding(HandshakeMessage& m) {
    size_t size = 0;
    for (const auto& [t, v] : m.data) size += 8 + v.size();
    if (size < kClientHelloMinimumSize) m.data[TagPAD] = Bytes(kClientHelloMinimumSize - size, 0);
  }

  Result<void> HandleREJ(const HandshakeMessage& rej) {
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
      if (serverConfig_->IsExpired()) return qerr::Fail(qerr::CryptoServerConfigExpired);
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
      chloForSignature_ = lastSentCHLO_;
    }
    if (auto it = d.find(TagCRT); it != d.end()) {
      if (!certManager_->SetData(it->second)) {
        return qerr::Fail(qerr::InvalidCryptoMessageParameter, "Certificate data invalid");
      }
      certData_ = it->second;
      if (auto r = certManager_->Verify(hostname_); !r) {
        LOG_INFO("Certificate validation failed: {}", r.error().message());
        return qerr::Fail(qerr::ProofInvalid);
      }
    }
    if (serverConfig_ && !proof_.empty() && !certManager_->GetLeafCert().empty()) {
      if (!certManager_->VerifyServerProof(proof_, chloForSignature_, serverConfig_->Get())) {
        LOG_INFO("Server proof verification failed");
        return qerr::Fail(qerr::ProofInvalid);
      }
      serverVerified_ = true;
    }
    return {};
  }

  Result<void> GenerateClientNonce() {
    if (!nonc_.empty()) return Fail("CryptoSetup BUG: A client nonce was already generated");
    if (!serverConfig_ || serverConfig_->obit.size() != 8) return Fail("CryptoSetup BUG: No OBIT for client nonce available");
    Bytes n;
    const uint32_t t = uint32_t(std::time(nullptr));
    n = {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
    n.insert(n.end(), serverConfig_->obit.begin(), serverConfig_->obit.end());
    Bytes rnd(20);
    if (auto r = common::CryptoRandomFill(rnd); !r) return r;
    n.insert(n.end(), rnd.begin(), rnd.end());
    nonc_ = std::move(n);
    return {};
  }

  Result<void> MaybeUpgradeCrypto() {
    if (!serverVerified_) return {};
    std::unique_lock lock(mutex_);
    const Bytes leaf = certManager_->GetLeafCert();
    if (!secureAEAD_ && serverConfig_ && !serverConfig_->sharedSecret.empty() && !nonc_.empty() && !leaf.empty() &&
        !diversificationNonce_.empty() && !lastSentCHLO_.empty()) {
      Bytes nonces = nonc_;
      nonces.insert(nonces.end(), sno_.begin(), sno_.end());
      auto aead = keyDerivation_(false, serverConfig_->sharedSecret, nonces, connID_, lastSentCHLO_,
                                 serverConfig_->Get(), leaf, diversificationNonce_, protocol::PerspectiveClient);
      if (!aead) return Fail(aead.error());
      secureAEAD_ = std::move(*aead);
      aeadChanged_->Put(protocol::EncryptionSecure);
    }
    return {};
  }

  bool ValidateVersionList(const Bytes& ver) const {
    if (negotiatedVersions_.empty()) return true;
    if (ver.size() % 4 != 0 || ver.size() / 4 != negotiatedVersions_.size()) return false;
    for (size_t i = 0; i < negotiatedVersions_.size(); ++i) {
      const uint32_t tag = uint32_t(ver[4 * i]) | uint32_t(ver[4 * i + 1]) << 8 | uint32_t(ver[4 * i + 2]) << 16 |
                           uint32_t(ver[4 * i + 3]) << 24;
      protocol::VersionNumber v = protocol::VersionTagToNumber(tag);
      if (!protocol::IsSupportedVersion(protocol::SupportedVersions(), v)) v = protocol::VersionUnsupported;
      if (v != negotiatedVersions_[i]) return false;
    }
    return true;
  }

  Result<void> HandleSHLO(const HandshakeMessage& shlo) {
    std::unique_lock lock(mutex_);
    if (aeadChanged_->Closed() || forwardSecureAEAD_ || disableAEAD_) {
      return qerr::Fail(qerr::CryptoMessageAfterHandshakeComplete, "unexpected second SHLO message");
    }
    if (!receivedSecurePacket_.load()) {
      return qerr::Fail(qerr::CryptoEncryptionLevelIncorrect, "unencrypted SHLO message");
    }
    const auto& d = shlo.data;
    if (auto it = d.find(TagSNO); it != d.end()) sno_ = it->second;
    auto pubs = d.find(TagPUBS);
    if (pubs == d.end()) return qerr::Fail(qerr::CryptoMessageParameterNotFound, "PUBS");
    auto ver = d.find(TagVER);
    if (ver == d.end()) return qerr::Fail(qerr::InvalidCryptoMessageParameter, "server hello missing version list");
    if (!ValidateVersionList(ver->second)) return qerr::Fail(qerr::VersionNegotiationMismatch, "Downgrade attack detected");
    Bytes nonces = nonc_;
    nonces.insert(nonces.end(), sno_.begin(), sno_.end());
    auto secret = serverConfig_->kex->CalculateSharedKey(pubs->second);
    if (!secret) return Fail(secret.error());
    auto fs = keyDerivation_(true, *secret, nonces, connID_, lastSentCHLO_, serverConfig_->Get(),
                             certManager_->GetLeafCert(), {}, protocol::PerspectiveClient);
    if (!fs) return Fail(fs.error());
    forwardSecureAEAD_ = std::move(*fs);
    if (!connectionParameters_->SetFromMap(d)) return qerr::Fail(qerr::InvalidCryptoMessageParameter);
    LOG_INFO("handleSHLOMessage done");
    if (disableEncryption_) {
      forwardSecureAEAD_.reset();
      disableAEAD_ = crypto::NewDisableAEAD(protocol::PerspectiveClient);
      aeadChanged_->Put(protocol::EncryptionDisabled);
    } else {
      aeadChanged_->Put(protocol::EncryptionForwardSecure);
    }
    aeadChanged_->Close();
    return {};
  }

  std::string CachePath(const char* prefix) const {
    const std::string dir = params_.CacheDir.empty() ? "." : params_.CacheDir;
    return dir + "/" + prefix + hostname_;
  }

  // Writes a cache file with mode 0600 unless one exists already.
  static void WriteBinaryFile(const std::string& path, std::span<const uint8_t> data) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno != EEXIST) LOG_INFO("Cannot write cache to {}", path);
      return;
    }
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, std::min<size_t>(4096, data.size() - off));
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fd);
  }

  static Result<Bytes> ReadBinaryFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const std::string err = std::strerror(errno);
      if (errno != ENOENT) LOG_INFO("error when opening handshake cache {}: {}", path, err);
      return Fail("open " + path + ": " + err);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1 << 20 || (st.st_mode & 077) != 0) {
      ::close(fd);
      return Fail("handshake cache " + path + ": not a private regular file");
    }
    Bytes out(size_t(st.st_size));
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::read(fd, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fd);
    out.resize(off);
    return out;
  }

  void CacheHandshake() {
    if (!SafeForFileName(hostname_)) return;
    WriteBinaryFile(CachePath("cache_sni_"), Text(hostname_));
    WriteBinaryFile(CachePath("cache_stk_"), stk_);
    WriteBinaryFile(CachePath("cache_cert_"), certData_);
    WriteBinaryFile(CachePath("cache_scfg_"), scfgData_);
    Bytes prof = Le32(uint32_t(chloForSignature_.size()));
    prof.insert(prof.end(), chloForSignature_.begin(), chloForSignature_.end());
    prof.insert(prof.end(), proof_.begin(), proof_.end());
    WriteBinaryFile(CachePath("cache_prof_"), prof);
  }

  // Restores the server's credentials and checks them again: the chain against the roots and
  // host name, the config's expiry and the proof over the config.
  void UseHandshakeCache() {
    if (!SafeForFileName(hostname_)) return;
    auto sni = ReadBinaryFile(CachePath("cache_sni_"));
    if (!sni) {
      LOG_INFO("{}", sni.error().message());
      return;
    }
    if (Text(hostname_) != *sni) {
      LOG_INFO("error when comparing SNI: {} != {}", hostname_, std::string(sni->begin(), sni->end()));
      return;
    }
    auto stk = ReadBinaryFile(CachePath("cache_stk_"));
    if (!stk) {
      LOG_INFO("{}", stk.error().message());
      return;
    }
    stk_ = *stk;
    auto cert = ReadBinaryFile(CachePath("cache_cert_"));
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
    auto scfg = ReadBinaryFile(CachePath("cache_scfg_"));
    if (!scfg) {
      LOG_INFO("{}", scfg.error().message());
      return;
    }
    scfgData_ = *scfg;
    auto cfg = parseServerConfig(scfgData_);
    if (!cfg) {
      LOG_INFO("error when parsing server config: {}", cfg.error().message());
      return;
    }
    if ((*cfg)->IsExpired()) {
      LOG_INFO("cached server config expired");
      return;
    }
    auto prof = ReadBinaryFile(CachePath("cache_prof_"));
    if (!prof || prof->size() < 4) {
      LOG_INFO("handshake cache has no proof");
      return;
    }
    const size_t chlo_len = size_t((*prof)[0]) | size_t((*prof)[1]) << 8 | size_t((*prof)[2]) << 16 | size_t((*prof)[3]) << 24;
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
    chloForSignature_.assign(chlo.begin(), chlo.end());
    proof_.assign(proof.begin(), proof.end());
    if (auto r = GenerateClientNonce(); !r) {
      LOG_INFO("error when generating client nonce: {}", r.error().message());
      return;
    }
    serverVerified_ = true;
  }

  const std::string hostname_;
  const protocol::ConnectionID connID_;
  const protocol::VersionNumber version_;
  const std::vector<protocol::VersionNumber> negotiatedVersions_;
  const std::shared_ptr<CryptoStream> cryptoStream_;
  std::shared_ptr<serverConfigClient> serverConfig_;
  Bytes stk_, sno_, nonc_, proof_, chloForSignature_, lastSentCHLO_;
  std::unique_ptr<crypto::CertManager> certManager_;
  Bytes certData_, scfgData_;
  Bytes diversificationNonce_;
  int clientHelloCounter_ = 0;
  bool serverVerified_ = false;
  QuicCryptoKeyDerivationFunction keyDerivation_;
  std::atomic<bool> receivedSecurePacket_{false};
  const std::shared_ptr<crypto::AEAD> nullAEAD_;
  std::shared_ptr<crypto::AEAD> secureAEAD_, forwardSecureAEAD_, disableAEAD_;
  std::atomic<bool> disableEncryption_{false};
  const std::shared_ptr<LevelQueue> aeadChanged_;
  const TransportParameters params_;
  const std::shared_ptr<ConnectionParametersManager> connectionParameters_;
  mutable std::shared_mutex mutex_;

  // Hand-over between the reader thread, the receive path and the handshake loop.
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::optional<HandshakeMessage> pendingMsg_;
  std::optional<common::Error> readerErr_;
  std::optional<Bytes> pendingNonce_;
  bool nonceConflict_ = false;
  bool stopReader_ = false;
  bool loopDone_ = false;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<CryptoSetup> NewCryptoSetupClient(const std::string& hostname, protocol::ConnectionID conn_id,
                                                  protocol::VersionNumber version,
                                                  std::shared_ptr<CryptoStream> crypto_stream, crypto::TLSConfig tls,
                                                  std::shared_ptr<ConnectionParametersManager> params,
                                                  std::shared_ptr<LevelQueue> aead_changed,
                                                  TransportParameters transport,
                                                  std::vector<protocol::VersionNumber> negotiated_versions,
                                                  const crypto::CertCompression& compression) {
  return std::make_unique<CryptoSetupClient>(hostname, conn_id, version, std::move(crypto_stream), std::move(tls),
                                             std::move(params), std::move(aead_changed), std::move(transport),
                                             std::move(negotiated_versions), compression);
}

}  // namespace rodudo::handshake
