#include "rodudo/internal/handshake/crypto_setup_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <shared_mutex>

#include "common/log.h"
#include "rodudo/internal/crypto/key_derivation.h"

namespace rodudo::handshake {

using common::Fail;
using common::Result;
using protocol::EncryptionLevel;

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::string SslError(const std::string& what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return what + ": " + buf;
}

Result<X509*> ParseDer(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x == nullptr || p != der.data() + der.size()) {
    X509_free(x);
    return Fail(SslError("x509: malformed certificate"));
  }
  return x;
}

// The engine configuration: TLS 1.3 only, AES-128-GCM then AES-256-GCM, certificates, roots.
Result<SslCtxPtr> TlsToEngineConfig(const crypto::TLSConfig* tls, protocol::Perspective p) {
  SslCtxPtr ctx(SSL_CTX_new(p == protocol::PerspectiveClient ? TLS_client_method() : TLS_server_method()));
  if (!ctx) return Fail(SslError("TLS configuration"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384") != 1) {
    return Fail(SslError("TLS cipher suites"));
  }
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  if (tls != nullptr) {
    for (const auto& cert : tls->certificates) {
      if (cert.chain.empty()) return Fail("TLS certificate without a chain");
      auto leaf = ParseDer(cert.chain.front());
      if (!leaf) return Fail(leaf.error());
      const int ok = SSL_CTX_use_certificate(ctx.get(), *leaf);
      X509_free(*leaf);
      if (ok != 1) return Fail(SslError("TLS certificate"));
      for (size_t i = 1; i < cert.chain.size(); ++i) {
        auto x = ParseDer(cert.chain[i]);
        if (!x) return Fail(x.error());
        if (SSL_CTX_add1_chain_cert(ctx.get(), *x) != 1) {
          X509_free(*x);
          return Fail(SslError("TLS chain certificate"));
        }
        X509_free(*x);
      }
      std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(cert.key_pem.data(), int(cert.key_pem.size())));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
      if (key == nullptr) return Fail(SslError("TLS private key"));
      const int kok = SSL_CTX_use_PrivateKey(ctx.get(), key);
      EVP_PKEY_free(key);
      if (kok != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) return Fail(SslError("TLS private key cannot sign"));
    }
  }
  if (p == protocol::PerspectiveClient) {
    const bool skip = tls != nullptr && tls->insecure_skip_verify;
    SSL_CTX_set_verify(ctx.get(), skip ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    if (tls != nullptr && !tls->root_certs.empty()) {
      for (const auto& der : tls->root_certs) {
        auto x = ParseDer(der);
        if (!x) return Fail(x.error());
        X509_STORE_add_cert(store, *x);
        X509_free(*x);
      }
    } else if (tls != nullptr && !tls->root_ca_file.empty()) {
      if (SSL_CTX_load_verify_file(ctx.get(), tls->root_ca_file.c_str()) != 1) return Fail(SslError("TLS CA file"));
    } else {
      SSL_CTX_set_default_verify_paths(ctx.get());
    }
  }
  return ctx;
}

// Drives the engine over the crypto stream and offers what the key derivation needs.
class TlsEngineController final : public crypto::TLSEngineController {
 public:
  TlsEngineController(SslCtxPtr ctx, SslPtr ssl, std::shared_ptr<CryptoStream> stream)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), stream_(std::move(stream)) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), rbio, wbio);  // the SSL object owns both
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_info_callback(ssl_.get(), [](const SSL* s, int where, int ret) {
      if ((where & SSL_CB_ALERT) == 0) return;
      auto* self = static_cast<TlsEngineController*>(SSL_get_app_data(s));
      if (self->alert_ == 255) self->alert_ = ret & 0xFF;
    });
  }

  Result<Bytes> ComputeExporter(const std::string& label, std::span<const uint8_t> context, size_t length) override {
    Bytes out(length);
    if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(),
                                   context.empty() ? nullptr : context.data(), context.size(), context.empty() ? 0 : 1) != 1) {
      return Fail(SslError("TLS exporter"));
    }
    return out;
  }

  crypto::CipherSuiteParams GetCipherSuite() override {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_.get());
    if (c != nullptr && (SSL_CIPHER_get_id(c) & 0xFFFF) == 0x1302) return {"SHA384", 48, 32, 12};
    return {"SHA256", 32, 16, 12};
  }

  // Runs the handshake to its end; "" on success, else the alert's name.
  std::string Handshake() override {
    for (;;) {
      const int rc = SSL_do_handshake(ssl_.get());
      if (!Flush()) return Failed(80);
      if (rc == 1) return "";
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err != SSL_ERROR_WANT_READ) return Failed(alert_ != 255 ? alert_ : 80);
      uint8_t buf[4096];
      auto n = stream_->Read(buf);
      if (!n || *n == 0) return Failed(alert_ != 255 ? alert_ : 80);
      BIO_write(rbio_, buf, int(*n));
    }
  }

  int Alert() const { return alert_; }

 private:
  std::string Failed(int alert) {
    if (alert_ == 255) alert_ = alert;
    Flush();  // the alert to the peer
    ERR_clear_error();
    return SSL_alert_desc_string_long(alert_);
  }

  bool Flush() {
    char buf[4096];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof(buf))) > 0) {
      if (!stream_->Write(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf), size_t(n)))) return false;
    }
    return true;
  }

  SslCtxPtr ctx_;
  SslPtr ssl_;
  std::shared_ptr<CryptoStream> stream_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  int alert_ = 255;
};

class CryptoSetupTLS final : public CryptoSetup {
 public:
  CryptoSetupTLS(protocol::Perspective p, std::unique_ptr<TlsEngineController> conn, std::shared_ptr<LevelQueue> q,
                 protocol::VersionNumber v)
      : perspective_(p), conn_(std::move(conn)), nullAEAD_(crypto::NewNullAEAD(p, v)), aeadChanged_(std::move(q)) {}

  void DisableCrypto() override {
    LOG_FATAL("disable crypto is not supported for TLS");
    std::abort();
  }
  crypto::Bytes DiversificationNonce() override {
    LOG_FATAL("diversification nonce not needed for TLS");
    std::abort();
  }
  void SetDiversificationNonce(std::span<const uint8_t>) override {
    LOG_FATAL("diversification nonce not needed for TLS");
    std::abort();
  }

  Result<void> HandleCryptoStream() override {
    const std::string alert = conn_->Handshake();
    if (!alert.empty()) {
      return Fail("TLS handshake error: " + alert + " (Alert " + std::to_string(conn_->Alert()) + ")");
    }
    auto aead = crypto::DeriveAESKeys(*conn_, perspective_);
    if (!aead) return Fail(aead.error());
    {
      std::unique_lock lock(mutex_);
      aead_ = std::move(*aead);
    }
    aeadChanged_->Put(protocol::EncryptionForwardSecure);
    aeadChanged_->Close();
    return {};
  }

  Result<OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override {
    std::shared_lock lock(mutex_);
    if (aead_) {
      auto r = aead_->Open(dst, src, pn, ad);
      if (!r) return Fail(r.error());
      return OpenResult{*r, protocol::EncryptionForwardSecure};
    }
    auto r = nullAEAD_->Open(dst, src, pn, ad);
    if (!r) return Fail(r.error());
    return OpenResult{*r, protocol::EncryptionUnencrypted};
  }

  std::pair<EncryptionLevel, std::shared_ptr<Sealer>> GetSealer() override {
    std::shared_lock lock(mutex_);
    if (aead_) return {protocol::EncryptionForwardSecure, aead_};
    return {protocol::EncryptionUnencrypted, nullAEAD_};
  }
  std::pair<EncryptionLevel, std::shared_ptr<Sealer>> GetSealerForCryptoStream() override {
    return {protocol::EncryptionUnencrypted, nullAEAD_};
  }
  Result<std::shared_ptr<Sealer>> GetSealerWithEncryptionLevel(EncryptionLevel l) override {
    std::shared_lock lock(mutex_);
    if (l == protocol::EncryptionUnencrypted) return std::shared_ptr<Sealer>(nullAEAD_);
    if (l == protocol::EncryptionForwardSecure && aead_) return std::shared_ptr<Sealer>(aead_);
    return Fail("CryptoSetup: no sealer with encryption level " + protocol::String(l));
  }

 private:
  const protocol::Perspective perspective_;
  const std::unique_ptr<TlsEngineController> conn_;
  const std::shared_ptr<crypto::AEAD> nullAEAD_;
  std::shared_ptr<crypto::AEAD> aead_;
  const std::shared_ptr<LevelQueue> aeadChanged_;
  std::shared_mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupTLS(const std::string& hostname, protocol::Perspective perspective,
                                                      protocol::VersionNumber version, const crypto::TLSConfig* tls,
                                                      std::shared_ptr<CryptoStream> crypto_stream,
                                                      std::shared_ptr<LevelQueue> aead_changed) {
  auto ctx = TlsToEngineConfig(tls, perspective);
  if (!ctx) return Fail(ctx.error());
  SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl) return Fail(SslError("TLS connection"));
  if (perspective == protocol::PerspectiveClient) {
    SSL_set_connect_state(ssl.get());
    if (!hostname.empty()) {
      SSL_set_tlsext_host_name(ssl.get(), hostname.c_str());
      const std::string& check = tls != nullptr && !tls->server_name.empty() ? tls->server_name : hostname;
      if (SSL_set1_host(ssl.get(), check.c_str()) != 1) return Fail(SslError("TLS host name"));
    }
  } else {
    SSL_set_accept_state(ssl.get());
  }
  auto conn = std::make_unique<TlsEngineController>(std::move(*ctx), std::move(ssl), std::move(crypto_stream));
  return std::unique_ptr<CryptoSetup>(
      std::make_unique<CryptoSetupTLS>(perspective, std::move(conn), std::move(aead_changed), version));
}

}  // namespace rodudo::handshake
