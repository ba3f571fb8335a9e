/*
 * Runs a TLS 1.3 handshake through OpenSSL without a socket: the peer's bytes go into one memory
 * buffer and the engine's output is taken from another. NewCryptoSetupTLS builds the engine from
 * the configuration and wraps it in a CryptoSetup. Each HandleCryptoData then runs one Step,
 * passes its output on for the unencrypted level and, once the engine is done, derives the
 * forward-secure AEAD from the exporter. That AEAD doubles as the completion mark; until it
 * exists, packets are sealed with the null AEAD. The first failure is stored and returned again by
 * later calls that drive the handshake.
 */
#include "rodudo/internal/handshake/crypto_setup_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <limits>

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

// Reports the oldest queued OpenSSL error, then empties the queue so that leftovers are not blamed
// on a later call. With an empty queue the result is just `what`.
std::string SslError(const std::string& what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return what + ": " + buf;
}

// The caller owns the returned certificate and must X509_free it. d2i_X509 moves p past what it
// parsed, so a p that is not at the end means trailing bytes: a 900-byte certificate in a 901-byte
// buffer is refused.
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
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return Fail(SslError("TLS versions"));
  }
  // GetCipherSuite tells only these two apart. A third suite added here would get the AES-128 and
  // SHA-256 parameters there.
  if (SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384") != 1) {
    return Fail(SslError("TLS cipher suites"));
  }
  // An OpenSSL server would otherwise finish its handshake by sending session tickets, which the
  // client side here does not read once it is complete. SSL_OP_NO_TICKET alone only makes TLS 1.3
  // tickets stateful; the count of 0 is what stops them.
  if (SSL_CTX_set_num_tickets(ctx.get(), 0) != 1) return Fail(SslError("TLS tickets"));
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  if (tls != nullptr) {
    for (const auto& cert : tls->certificates) {
      if (cert.chain.empty()) return Fail("TLS certificate without a chain");
      auto leaf = ParseDer(cert.chain.front());
      if (!leaf) return Fail(leaf.error());
      // The leaf goes in first because the chain certificates below attach to the certificate set
      // last. OpenSSL takes its own reference, so ours is released whether or not the call worked.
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
    // The first source present wins and they are not merged: with root_certs given, neither
    // root_ca_file nor the system roots are loaded.
    if (tls != nullptr && !tls->root_certs.empty()) {
      for (const auto& der : tls->root_certs) {
        auto x = ParseDer(der);
        if (!x) return Fail(x.error());
        const int ok = X509_STORE_add_cert(store, *x);
        X509_free(*x);
        if (ok != 1) return Fail(SslError("TLS root certificate"));
      }
    } else if (tls != nullptr && !tls->root_ca_file.empty()) {
      if (SSL_CTX_load_verify_file(ctx.get(), tls->root_ca_file.c_str()) != 1) return Fail(SslError("TLS CA file"));
    } else {
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Fail(SslError("TLS system roots"));
    }
  }
  return ctx;
}

// The engine over memory buffers, and what the key derivation needs of it.
class TlsEngineController final : public crypto::TLSEngineController {
 public:
  TlsEngineController(SslCtxPtr ctx, SslPtr ssl) : ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  // Takes ownership of the two memory buffers; fails when they cannot be made.
  [[nodiscard]] Result<void> Init() {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
      BIO_free(rbio);
      BIO_free(wbio);
      return Fail(SslError("TLS memory buffers"));
    }
    SSL_set_bio(ssl_.get(), rbio, wbio);  // the SSL object owns both
    rbio_ = rbio;
    wbio_ = wbio;
    // The callback below finds the controller through this raw pointer, so the object must stay at
    // one address from here on. NewCryptoSetupTLS therefore puts it on the heap before calling
    // Init.
    if (SSL_set_app_data(ssl_.get(), this) != 1) return Fail(SslError("TLS connection"));
    SSL_set_info_callback(ssl_.get(), [](const SSL* s, int where, int ret) {
      if ((where & SSL_CB_ALERT) == 0) return;
      auto* self = static_cast<TlsEngineController*>(SSL_get_app_data(s));
      // For an alert OpenSSL passes level and description in one value: 0x0228 gives 0x28, alert
      // 40. Only the first alert is kept, so a later one cannot hide the cause.
      if (self->alert_ == 255) self->alert_ = ret & 0xFF;
    });
    return {};
  }

  // Called through the key derivation, which HandleCryptoData starts only after Step has reported
  // done. An empty context is passed as none, which in TLS 1.3 gives the same output as a
  // zero-length one.
  [[nodiscard]] Result<Bytes> ComputeExporter(const std::string& label, std::span<const uint8_t> context, size_t length) override {
    Bytes out(length);
    if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(),
                                   context.empty() ? nullptr : context.data(), context.size(), context.empty() ? 0 : 1) != 1) {
      return Fail(SslError("TLS exporter"));
    }
    return out;
  }

  crypto::CipherSuiteParams GetCipherSuite() override {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_.get());
    // The low 16 bits of OpenSSL's cipher id are the TLS suite number: 0x03001302 becomes 0x1302,
    // the AES-256 suite. Everything else, including no cipher chosen yet, gets the AES-128 values.
    if (c != nullptr && (SSL_CIPHER_get_id(c) & 0xFFFF) == 0x1302) return {"SHA384", 48, 32, 12};
    return {"SHA256", 32, 16, 12};
  }

  struct StepResult {
    bool done = false;  // the handshake is complete
    Bytes send;         // engine output for the crypto stream
  };

  // One handshake step over the bytes received so far: feeds `in`, runs the engine and takes
  // what it wrote. An alert (received, or raised by a failed check) gives the error
  // "TLS handshake error: <alert name> (Alert <number>)"; certificate validity is checked at
  // `now_unix`.
  [[nodiscard]] Result<StepResult> Step(std::span<const uint8_t> in, int64_t now_unix) {
    StepResult out;
    if (!in.empty()) {
      // BIO_write takes an int length, so a larger span is refused before the cast could cut it.
      if (in.size() > size_t(std::numeric_limits<int>::max()) || BIO_write(rbio_, in.data(), int(in.size())) != int(in.size())) {
        return Failed(80);
      }
    }
    // Must precede the engine run, because certificates are checked inside SSL_do_handshake;
    // without it OpenSSL would use the system clock.
    X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl_.get()), time_t(now_unix));
    const int rc = SSL_do_handshake(ssl_.get());
    // Output is taken before rc is judged: the step that completes the handshake can still write,
    // as with the client's Finished, and a step that waits for more input may have a flight to
    // send.
    if (auto r = Drain(out.send); !r) return Failed(80);
    if (rc == 1) {
      out.done = true;
      return out;
    }
    const int err = SSL_get_error(ssl_.get(), rc);
    // WANT_READ only means that the input buffer ran dry: the step returns with done false and the
    // next crypto data resumes it. Any other error ends the handshake with the recorded alert, or
    // with 80 (internal error) when none was seen.
    if (err != SSL_ERROR_WANT_READ) return Failed(alert_ != 255 ? alert_ : 80);
    return out;
  }

  int Alert() const { return alert_; }

 private:
  common::Error AlertError(int alert) const {
    return common::Error("TLS handshake error: " + std::string(SSL_alert_desc_string_long(alert)) + " (Alert " +
                         std::to_string(alert) + ")");
  }

  // An alert already recorded outranks the argument: with 42 stored, Failed(80) still reports 42.
  [[nodiscard]] std::unexpected<common::Error> Failed(int alert) {
    if (alert_ == 255) alert_ = alert;
    ERR_clear_error();
    return std::unexpected(AlertError(alert_));
  }

  [[nodiscard]] Result<void> Drain(Bytes& to) {
    char buf[4096];
    for (;;) {
      // Reads until the buffer is dry: 5000 bytes arrive as 4096 and then 904, and the next read
      // gives n <= 0 with the end or retry condition set, which counts as success.
      const int n = BIO_read(wbio_, buf, sizeof(buf));
      if (n <= 0) {
        if (BIO_eof(wbio_) || BIO_should_retry(wbio_)) return {};
        return Fail(SslError("TLS output"));
      }
      to.insert(to.end(), buf, buf + n);
    }
  }

  SslCtxPtr ctx_;
  SslPtr ssl_;
  // Both buffers are borrowed: ssl_ frees them, so they must not be freed here or used after it.
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // The first alert sent or received, with 255 standing for none so far.
  int alert_ = 255;
};

// Moves one way, from running to either complete (aead_ set) or failed (failed_ set), never both:
// no engine step runs after either, and a stream end after completion is not a failure.
class CryptoSetupTLS final : public CryptoSetup {
 public:
  CryptoSetupTLS(protocol::Perspective p, std::unique_ptr<TlsEngineController> conn, protocol::VersionNumber v)
      : perspective_(p), conn_(std::move(conn)), nullAEAD_(crypto::NewNullAEAD(p, v)) {}

  [[nodiscard]] Result<void> DisableCrypto() override { return Fail("disable crypto is not supported for TLS"); }
  [[nodiscard]] Result<std::span<const uint8_t>> DiversificationNonce() const override {
    return Fail("diversification nonce not needed for TLS");
  }
  [[nodiscard]] Result<HandshakeOutput> SetDiversificationNonce(std::span<const uint8_t>, WallTime) override {
    return Fail("diversification nonce not needed for TLS");
  }

  // The client speaks first, so its start is a step without input that makes the engine write the
  // ClientHello. A server has nothing to send until data arrives.
  [[nodiscard]] Result<HandshakeOutput> Start(WallTime now) override {
    if (perspective_ == protocol::PerspectiveServer) {
      if (failed_) return Fail(*failed_);
      return HandshakeOutput{};
    }
    return HandleCryptoData({}, now);
  }

  // After completion further data is not read.
  [[nodiscard]] Result<HandshakeOutput> HandleCryptoData(std::span<const uint8_t> data, WallTime now) override {
    if (failed_) return Fail(*failed_);
    HandshakeOutput out;
    if (aead_) return out;
    // Step hands this count to OpenSSL as a time_t, so WallTime has to count whole seconds since
    // the Unix epoch.
    auto step = conn_->Step(data, int64_t(now.time_since_epoch().count()));
    if (!step) return Failed(step.error());
    // Queued before the check for completion, because the last flight may come out of the very
    // step that finishes the handshake and the peer needs it to finish too.
    if (!step->send.empty()) out.send.push_back({protocol::EncryptionUnencrypted, std::move(step->send)});
    if (!step->done) return out;
    auto aead = crypto::DeriveAESKeys(*conn_, perspective_);
    // If the derivation fails, aead_ stays null and the setup counts as failed, although the TLS
    // engine itself was done.
    if (!aead) return Failed(aead.error());
    aead_ = std::move(*aead);
    out.new_levels.push_back(protocol::EncryptionForwardSecure);
    out.complete = true;
    return out;
  }

  // A stream that ends before the keys exist can never complete the handshake, so the end becomes
  // a lasting failure. After completion it is normal and gives success.
  [[nodiscard]] Result<void> HandleCryptoStreamEnd() override {
    if (failed_) return Fail(*failed_);
    if (aead_) return {};
    failed_ = common::Error("TLS handshake error: " + std::string(SSL_alert_desc_string_long(80)) + " (Alert 80)");
    return Fail(*failed_);
  }

  // The 1-RTT keys (final), else the null keys.
  [[nodiscard]] Result<OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override {
    const OpenRung rungs[] = {
        {aead_.get(), protocol::EncryptionForwardSecure, true},
        {nullAEAD_.get(), protocol::EncryptionUnencrypted, true},
    };
    return OpenWithFallback(rungs, dst, src, pn, ad);
  }

  LevelSealer GetSealer() override {
    if (aead_) return {protocol::EncryptionForwardSecure, *aead_};
    return {protocol::EncryptionUnencrypted, *nullAEAD_};
  }
  // Stays on the null keys even after completion, since the peer may still need these bytes to
  // derive its own 1-RTT keys.
  LevelSealer GetSealerForCryptoStream() override { return {protocol::EncryptionUnencrypted, *nullAEAD_}; }
  [[nodiscard]] Result<Sealer*> GetSealerWithEncryptionLevel(EncryptionLevel l) override {
    if (l == protocol::EncryptionUnencrypted) return nullAEAD_.get();
    // Asking for the forward-secure level before completion falls through to the error below; it
    // does not yield a weaker sealer.
    if (l == protocol::EncryptionForwardSecure && aead_) return aead_.get();
    return Fail("CryptoSetup: no sealer with encryption level " + protocol::String(l));
  }

 private:
  [[nodiscard]] std::unexpected<common::Error> Failed(common::Error e) {
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  const protocol::Perspective perspective_;
  const std::unique_ptr<TlsEngineController> conn_;
  const std::unique_ptr<crypto::AEAD> nullAEAD_;
  std::unique_ptr<crypto::AEAD> aead_;
  std::optional<common::Error> failed_;
};

}  // namespace

Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupTLS(const std::string& hostname, protocol::Perspective perspective,
                                                      protocol::VersionNumber version, const crypto::TLSConfig* tls) {
  auto ctx = TlsToEngineConfig(tls, perspective);
  if (!ctx) return Fail(ctx.error());
  SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl) return Fail(SslError("TLS connection"));
  if (perspective == protocol::PerspectiveClient) {
    SSL_set_connect_state(ssl.get());
    if (!hostname.empty()) {
      if (SSL_set_tlsext_host_name(ssl.get(), hostname.c_str()) != 1) return Fail(SslError("TLS server name"));
      // The name sent to the server and the name checked in its certificate can differ: with
      // hostname h1 and server_name h2, the hello carries h1 and the certificate must match h2.
      const std::string& check = tls != nullptr && !tls->server_name.empty() ? tls->server_name : hostname;
      if (SSL_set1_host(ssl.get(), check.c_str()) != 1) return Fail(SslError("TLS host name"));
    }
  } else {
    SSL_set_accept_state(ssl.get());
  }
  auto conn = std::make_unique<TlsEngineController>(std::move(*ctx), std::move(ssl));
  if (auto r = conn->Init(); !r) return Fail(r.error());
  return std::unique_ptr<CryptoSetup>(std::make_unique<CryptoSetupTLS>(perspective, std::move(conn), version));
}

}  // namespace rodudo::handshake
