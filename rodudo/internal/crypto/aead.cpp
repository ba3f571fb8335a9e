/*
 * Builds the AEADs that seal and open packets: AES-GCM with real keys, two keyless ones whose tag
 * is an FNV hash, and one that only appends four fixed bytes. The factories at the end check sizes
 * and choose the construction. For AES-GCM, MakeAesGcm picks either the provider's own functions
 * or the generic EVP calls, and AeadAesGcm drives both through the same steps: nonce, associated
 * data, payload, tag. Each AES-GCM object holds one keyed context per direction and changes it on
 * every packet, so two Seals, or two Opens, on one object must not overlap.
 */
#include "rodudo/internal/crypto/aead.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <strings.h>

#include "rodudo/internal/crypto/fnv.h"
#include "rodudo/internal/crypto/openssl_util.h"

namespace rodudo::crypto {

using common::Fail;
using common::Result;

// Reports the oldest entry of the thread's OpenSSL error queue and empties the rest, so that
// leftovers are not blamed for a later failure. Call it straight after the failing call; with an
// empty queue the error is just `what`.
common::Error OpenSSLError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return common::Error(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return common::Error(what + ": " + buf);
}

// Allocating form of Seal: the buffer gets exactly the src.size() + Overhead() bytes that the span
// form demands, then shrinks to the count it returns.
Result<Bytes> Sealer::Seal(std::span<const uint8_t> src, protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  Bytes out(src.size() + Overhead());
  auto n = Seal(out, src, pn, ad);
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

// Allocating form of Open. The result is copied from the returned span and not from dst, because
// the keyless AEADs leave dst untouched and return a view into src.
Result<Bytes> AEAD::Open(std::span<const uint8_t> src, protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  Bytes dst(src.size());
  auto r = Open(dst, src, pn, ad);
  if (!r) return Fail(r.error());
  return Bytes(r->begin(), r->end());
}

// The nonce is the 4-byte IV followed by the packet number, little-endian: pn 0x0102 gives out[4]
// = 02, out[5] = 01 and zeros after. It depends on nothing else, so one key and IV must never seal
// two packets with the same number.
void MakeNonceGCM12(std::span<const uint8_t> iv, protocol::PacketNumber pn, uint8_t out[12]) {
  std::memset(out, 0, 12);
  std::memcpy(out, iv.data(), std::min<size_t>(4, iv.size()));
  for (int i = 0; i < 8; ++i) out[4 + i] = uint8_t(pn >> (8 * i));
}

// The packet number goes big-endian into the last 8 bytes and the whole is XORed with the IV: pn
// 0x0102 puts 01 in out[10] and 02 in out[11] before the XOR. As above, a packet number must not
// repeat under one key and IV.
void MakeNonceGCM(std::span<const uint8_t> iv, protocol::PacketNumber pn, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = uint8_t(pn >> (8 * (7 - i)));
  for (size_t i = 0; i < 12 && i < iv.size(); ++i) out[i] ^= iv[i];
}

namespace {

// Any other key length gives nullptr, which EvpGcmDirection::New turns into an error.
const EVP_CIPHER* AesGcmFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// One AES-GCM direction on a generic library context: keyed once, re-initialised with a nonce
// per packet. The fallback when the provider's own functions cannot be looked up.
class EvpGcmDirection {
 public:
  EvpGcmDirection(CipherCtxPtr ctx, bool encrypt) : ctx_(std::move(ctx)), encrypt_(encrypt) {}

  // Sets the cipher and key but passes no nonce; Start supplies that for each packet, so the key
  // schedule is computed once.
  static Result<std::unique_ptr<EvpGcmDirection>> New(std::span<const uint8_t> key, bool encrypt) {
    const EVP_CIPHER* cipher = AesGcmFor(key.size());
    if (cipher == nullptr) return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail(OpenSSLError("EVP_CIPHER_CTX_new"));
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr)
                           : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr);
    if (ok != 1) return Fail(OpenSSLError("AES-GCM init"));
    return std::make_unique<EvpGcmDirection>(std::move(ctx), encrypt);
  }

  // Null cipher and key keep what New set and replace only the nonce, whose 12 bytes are the GCM
  // default length. `encrypt` must match the value given to New, since Update and Finish go by
  // encrypt_.
  bool Start(bool encrypt, const uint8_t nonce[12]) {
    return (encrypt ? EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce)
                    : EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce)) == 1;
  }
  // A null output pointer marks the input as associated data. It has to come after Start and
  // before Crypt; empty data needs no call.
  bool Associate(std::span<const uint8_t> ad) {
    int n = 0;
    return ad.empty() || Update(nullptr, &n, ad);
  }
  // GCM works as a stream cipher, so output and input lengths must be equal; any other count is
  // treated as a failure.
  bool Crypt(uint8_t* out, std::span<const uint8_t> in) {
    int n = 0;
    return in.empty() || (Update(out, &n, in) && size_t(n) == in.size());
  }
  // When encrypting, this completes the tag for GetTag. When decrypting, it compares the tag given
  // to SetTag, and false then means that the packet is not authentic. GCM holds no bytes back,
  // hence n must be 0.
  bool Finish() {
    uint8_t rest[16];
    int n = 0;
    return (encrypt_ ? EVP_EncryptFinal_ex(ctx_.get(), rest, &n) : EVP_DecryptFinal_ex(ctx_.get(), rest, &n)) == 1 &&
           n == 0;
  }
  bool GetTag(uint8_t* tag, size_t len) {
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, int(len), tag) == 1;
  }
  bool SetTag(uint8_t* tag, size_t len) {
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, int(len), tag) == 1;
  }

 private:
  // The int casts hold because AeadAesGcm refuses inputs longer than kMaxLen (1 << 30) before they
  // get here.
  bool Update(uint8_t* out, int* n, std::span<const uint8_t> in) {
    return (encrypt_ ? EVP_EncryptUpdate(ctx_.get(), out, n, in.data(), int(in.size()))
                     : EVP_DecryptUpdate(ctx_.get(), out, n, in.data(), int(in.size()))) == 1;
  }
  const CipherCtxPtr ctx_;
  const bool encrypt_;
};

// The functions of one AES-GCM cipher as its provider implements them, looked up once per process.
// Calling them directly keeps the per-packet work to the nonce, the data and the tag: the generic
// context calls also query the nonce length by name on every re-initialisation, and tags travel
// through the name-keyed control call.
struct GcmFunctions {
  EVP_CIPHER* cipher = nullptr;  // fetched and kept for the process: keeps its provider loaded
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;

  // All eight functions are needed, so a partial lookup counts as none and the caller falls back
  // to the generic calls.
  bool Complete() const {
    return newctx && freectx && encrypt_init && decrypt_init && update && final && get_ctx_params && set_ctx_params;
  }
};

// Whether `names` (the provider's "A:B:C" list) holds `name`, compared without case.
bool NamesHold(const char* names, const char* name) {
  const size_t len = std::strlen(name);
  for (const char* p = names; p != nullptr && *p != '\0';) {
    const char* end = std::strchr(p, ':');
    const size_t n = end == nullptr ? std::strlen(p) : size_t(end - p);
    // Lengths are compared first because an entry ends at a colon, not at a NUL, and a mere prefix
    // must not match: 11-character "AES-128-GCM" is not found in a 15-character "AES-128-GCM-SIV".
    if (n == len && strncasecmp(p, name, len) == 0) return true;
    p = end == nullptr ? nullptr : end + 1;
  }
  return false;
}

// Collects the function pointers of one cipher from its provider's dispatch tables. It never fails
// outright: whatever is not found stays null and Complete() reports it.
GcmFunctions LookUpGcm(const char* name) {
  GcmFunctions f;
  f.cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (f.cipher == nullptr) {
    // A cipher that cannot be fetched is an expected case here, so its error must not stay queued
    // for a later OpenSSLError to pick up.
    ERR_clear_error();
    return f;
  }
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(f.cipher);
  if (prov == nullptr) return f;
  f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache);
  for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (!NamesHold(a->algorithm_names, name)) continue;
    // A dispatch table ends at the entry whose function_id is 0; entries of no interest are
    // skipped by the default case.
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
      switch (d->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: f.newctx = OSSL_FUNC_cipher_newctx(d); break;
        case OSSL_FUNC_CIPHER_FREECTX: f.freectx = OSSL_FUNC_cipher_freectx(d); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: f.encrypt_init = OSSL_FUNC_cipher_encrypt_init(d); break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT: f.decrypt_init = OSSL_FUNC_cipher_decrypt_init(d); break;
        case OSSL_FUNC_CIPHER_UPDATE: f.update = OSSL_FUNC_cipher_update(d); break;
        case OSSL_FUNC_CIPHER_FINAL: f.final = OSSL_FUNC_cipher_final(d); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: f.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(d); break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: f.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(d); break;
        default: break;
      }
    }
    break;
  }
  // Pairs with the query above. The pointers have been copied into f by now, so the table itself
  // is no longer needed.
  if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  return f;
}

// The looked-up functions for a key length; nullptr when the provider does not offer them.
const GcmFunctions* GcmFunctionsFor(size_t key_len) {
  // The first call looks up all three ciphers, whatever key_len is, and the language makes that
  // initialisation thread-safe. The statics live as long as the process, so GcmDirection may keep
  // a reference to one.
  static const GcmFunctions f128 = LookUpGcm("AES-128-GCM");
  static const GcmFunctions f192 = LookUpGcm("AES-192-GCM");
  static const GcmFunctions f256 = LookUpGcm("AES-256-GCM");
  const GcmFunctions* f = key_len == 16 ? &f128 : key_len == 24 ? &f192 : key_len == 32 ? &f256 : nullptr;
  return f != nullptr && f->Complete() ? f : nullptr;
}

// One AES-GCM direction on the provider's own context: keyed once, given a nonce per packet.
class GcmDirection {
 public:
  // Takes ownership of ctx, which the destructor frees. Copying is deleted because two owners
  // would free it twice.
  GcmDirection(const GcmFunctions& f, void* ctx) : f_(f), ctx_(ctx) {}
  GcmDirection(const GcmDirection&) = delete;
  GcmDirection& operator=(const GcmDirection&) = delete;
  ~GcmDirection() { f_.freectx(ctx_); }

  static Result<std::unique_ptr<GcmDirection>> New(const GcmFunctions& f, std::span<const uint8_t> key, bool encrypt) {
    void* ctx = f.newctx(f.provctx);
    if (ctx == nullptr) return Fail(OpenSSLError("AES-GCM context"));
    // Wrapped before the key is set, so that a failing init below still frees the context.
    auto d = std::make_unique<GcmDirection>(f, ctx);
    const int ok = encrypt ? f.encrypt_init(ctx, key.data(), key.size(), nullptr, 0, nullptr)
                           : f.decrypt_init(ctx, key.data(), key.size(), nullptr, 0, nullptr);
    if (ok != 1) return Fail(OpenSSLError("AES-GCM init"));
    return d;
  }

  // A null key of length 0 keeps the key set by New and changes only the nonce. `encrypt` must
  // again match the direction the context was keyed for.
  bool Start(bool encrypt, const uint8_t nonce[12]) {
    return (encrypt ? f_.encrypt_init(ctx_, nullptr, 0, nonce, 12, nullptr)
                    : f_.decrypt_init(ctx_, nullptr, 0, nonce, 12, nullptr)) == 1;
  }
  // As with the EVP calls, a null output pointer means associated data, which must be given before
  // the payload.
  bool Associate(std::span<const uint8_t> ad) {
    size_t n = 0;
    return ad.empty() || f_.update(ctx_, nullptr, &n, ad.size(), ad.data(), ad.size()) == 1;
  }
  bool Crypt(uint8_t* out, std::span<const uint8_t> in) {
    size_t n = 0;
    return in.empty() || (f_.update(ctx_, out, &n, in.size(), in.data(), in.size()) == 1 && n == in.size());
  }
  // Same contract as EvpGcmDirection::Finish: it produces the tag when encrypting and verifies it
  // when decrypting, so SetTag has to come before it and GetTag after it.
  bool Finish() {
    uint8_t rest[16];
    size_t n = 0;
    return f_.final(ctx_, rest, &n, sizeof(rest)) == 1 && n == 0;
  }
  bool GetTag(uint8_t* tag, size_t len) {
    // The parameter points straight at the caller's buffer, so the provider writes the tag there
    // without another copy. The end marker is required, as the array carries no length.
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, len), OSSL_PARAM_construct_end()};
    return f_.get_ctx_params(ctx_, p) == 1;
  }
  bool SetTag(uint8_t* tag, size_t len) {
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, len), OSSL_PARAM_construct_end()};
    return f_.set_ctx_params(ctx_, p) == 1;
  }

 private:
  const GcmFunctions& f_;
  void* const ctx_;
};

using NonceFn = void (*)(std::span<const uint8_t>, protocol::PacketNumber, uint8_t*);

// AES-GCM over two directions (the provider's own functions or the generic library calls), each
// keyed once; per packet only the nonce, the data and the tag.
template <class Direction>
class AeadAesGcm final : public AEAD {
 public:
  AeadAesGcm(Bytes other_iv, Bytes my_iv, std::unique_ptr<Direction> enc, std::unique_ptr<Direction> dec, int tag_len,
             NonceFn nonce)
      : other_iv_(std::move(other_iv)),
        my_iv_(std::move(my_iv)),
        enc_(std::move(enc)),
        dec_(std::move(dec)),
        tag_len_(size_t(tag_len)),
        nonce_(nonce) {}

  size_t Overhead() const override { return tag_len_; }

  [[nodiscard]] Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> src, protocol::PacketNumber pn,
                                    std::span<const uint8_t> ad) override {
    // This bound comes first: it keeps the sum in the next check from wrapping and the lengths
    // within the int that the EVP calls take.
    if (src.size() > kMaxLen || ad.size() > kMaxLen) return Fail("AES-GCM seal: input too long");
    if (out.size() < src.size() + tag_len_) return Fail("AES-GCM seal: output buffer too small");
    uint8_t nonce[12];
    // Sealing uses our own IV and Open the peer's, matching the way the two keys are assigned to
    // enc_ and dec_.
    nonce_(my_iv_, pn, nonce);
    if (!enc_->Start(true, nonce)) return Fail(OpenSSLError("AES-GCM seal init"));
    if (!enc_->Associate(ad)) return Fail(OpenSSLError("AES-GCM seal associated data"));
    if (!enc_->Crypt(out.data(), src)) return Fail(OpenSSLError("AES-GCM seal"));
    if (!enc_->Finish()) return Fail(OpenSSLError("AES-GCM seal final"));
    // The tag exists only after Finish and goes right behind the ciphertext. With 100 bytes of src
    // and a 12-byte tag, it fills bytes 100 to 111 and the result is 112.
    if (!enc_->GetTag(out.data() + src.size(), tag_len_)) return Fail(OpenSSLError("AES-GCM seal tag"));
    return src.size() + tag_len_;
  }

  [[nodiscard]] Result<std::span<const uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                      protocol::PacketNumber pn, std::span<const uint8_t> ad) override {
    // Must precede the subtraction below, which would wrap for a short input. A packet too short
    // to hold a tag is reported just like one with a wrong tag.
    if (src.size() < tag_len_) return Fail(kAuthFailed);
    if (src.size() > kMaxLen || ad.size() > kMaxLen) return Fail("AES-GCM open: input too long");
    const size_t plain_len = src.size() - tag_len_;
    if (dst.size() < plain_len) return Fail("AES-GCM open: output buffer too small");
    uint8_t nonce[12];
    nonce_(other_iv_, pn, nonce);
    // Sized for the longest tag in use; the factories ask for 12 or 16 bytes.
    uint8_t tag[16];
    std::memcpy(tag, src.data() + plain_len, tag_len_);  // dst may overwrite src
    if (!dec_->Start(false, nonce)) return Fail(OpenSSLError("AES-GCM open init"));
    if (!dec_->Associate(ad)) return Fail(OpenSSLError("AES-GCM open associated data"));
    // The plaintext reaches dst before the tag has been checked, so the contents of dst count only
    // when Open succeeds.
    if (!dec_->Crypt(dst.data(), src.first(plain_len))) return Fail(OpenSSLError("AES-GCM open"));
    if (!dec_->SetTag(tag, tag_len_)) return Fail(OpenSSLError("AES-GCM open tag"));
    if (!dec_->Finish()) {
      // A packet that does not authenticate is ordinary input, so whatever it queued is dropped
      // and cannot turn up in the message of a later OpenSSLError.
      ERR_clear_error();
      return Fail(kAuthFailed);
    }
    return std::span<const uint8_t>(dst.data(), plain_len);
  }

 private:
  const Bytes other_iv_;
  const Bytes my_iv_;
  static constexpr size_t kMaxLen = 1 << 30;
  static constexpr const char* kAuthFailed = "cipher: message authentication failed";
  const std::unique_ptr<Direction> enc_;  // used by Seal only
  const std::unique_ptr<Direction> dec_;  // used by Open only
  const size_t tag_len_;
  const NonceFn nonce_;
};

Result<std::unique_ptr<AEAD>> MakeAesGcmGeneric(std::span<const uint8_t> other_key, std::span<const uint8_t> my_key,
                                                std::span<const uint8_t> other_iv, std::span<const uint8_t> my_iv,
                                                int tag_len, NonceFn nonce) {
  // Our key seals and the peer's key opens. Swapping them would still build an object, but neither
  // side could open the other's packets.
  auto enc = EvpGcmDirection::New(my_key, true);
  if (!enc) return Fail(enc.error());
  auto dec = EvpGcmDirection::New(other_key, false);
  if (!dec) return Fail(dec.error());
  return std::make_unique<AeadAesGcm<EvpGcmDirection>>(Bytes(other_iv.begin(), other_iv.end()),
                                                       Bytes(my_iv.begin(), my_iv.end()), std::move(*enc),
                                                       std::move(*dec), tag_len, nonce);
}

// The provider's own functions when it offers them for both key lengths, else the generic calls.
Result<std::unique_ptr<AEAD>> MakeAesGcm(std::span<const uint8_t> other_key, std::span<const uint8_t> my_key,
                                         std::span<const uint8_t> other_iv, std::span<const uint8_t> my_iv,
                                         int tag_len, NonceFn nonce) {
  const GcmFunctions* fe = GcmFunctionsFor(my_key.size());
  const GcmFunctions* fd = GcmFunctionsFor(other_key.size());
  // AeadAesGcm takes one Direction type for both contexts, so a single missing set of functions
  // sends both directions to the generic calls. An unsupported key length also ends up there and
  // gets its error from EvpGcmDirection::New.
  if (fe == nullptr || fd == nullptr) return MakeAesGcmGeneric(other_key, my_key, other_iv, my_iv, tag_len, nonce);
  auto enc = GcmDirection::New(*fe, my_key, true);
  if (!enc) return Fail(enc.error());
  auto dec = GcmDirection::New(*fd, other_key, false);
  if (!dec) return Fail(dec.error());
  return std::make_unique<AeadAesGcm<GcmDirection>>(Bytes(other_iv.begin(), other_iv.end()),
                                                    Bytes(my_iv.begin(), my_iv.end()), std::move(*enc),
                                                    std::move(*dec), tag_len, nonce);
}

// Hashed after the payload so that the same packet has a different tag in each direction. The
// arrays hold just the letters, with no terminating zero that would change the hash.
constexpr uint8_t kLabelServer[] = {'S', 'e', 'r', 'v', 'e', 'r'};
constexpr uint8_t kLabelClient[] = {'C', 'l', 'i', 'e', 'n', 't'};

// The 12 bytes the 128-bit null AEAD writes: low 64 bits then bits 64..95, little-endian.
void Fnv128Tag(std::span<const uint8_t> ad, std::span<const uint8_t> payload, bool server_label, uint8_t out[12]) {
  Fnv128a h;
  h.Write(ad);
  h.Write(payload);
  h.Write(server_label ? std::span<const uint8_t>(kLabelServer) : std::span<const uint8_t>(kLabelClient));
  const uint64_t lo = h.Low(), hi = h.High();
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(lo >> (8 * i));
  // Only four bytes of the high half are written, which leaves the top 32 bits of the 128-bit hash
  // out of the tag.
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(hi >> (8 * i));
}

// Leaves the payload readable and puts a 12-byte tag in front of it. No key or packet number
// enters the tag, only the associated data, the payload and the sender's side.
class NullAeadFnv128a final : public AEAD {
 public:
  explicit NullAeadFnv128a(protocol::Perspective p) : perspective_(p) {}
  size_t Overhead() const override { return 12; }

  [[nodiscard]] Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> src, protocol::PacketNumber,
                      std::span<const uint8_t> ad) override {
    if (out.size() < src.size() + 12) return Fail("NullAEAD seal: output buffer too small");
    uint8_t tag[12];
    Fnv128Tag(ad, src, perspective_ == protocol::PerspectiveServer, tag);
    // The order matters when src and out share a buffer: the tag is hashed before anything moves,
    // and the payload shifts up by 12 before the tag is written over the start.
    if (!src.empty()) std::memmove(out.data() + 12, src.data(), src.size());
    std::memcpy(out.data(), tag, 12);
    return src.size() + 12;
  }

  [[nodiscard]] Result<std::span<const uint8_t>> Open(std::span<uint8_t>, std::span<const uint8_t> src, protocol::PacketNumber,
                                        std::span<const uint8_t> ad) override {
    if (src.size() < 12) return Fail("NullAEAD: ciphertext cannot be less than 12 bytes long");
    uint8_t tag[12];
    // Expects the label of the other side: a client checks against the server's label and so
    // rejects packets it sealed itself.
    Fnv128Tag(ad, src.subspan(12), perspective_ != protocol::PerspectiveServer, tag);
    if (std::memcmp(tag, src.data(), 12) != 0) return Fail("NullAEAD: failed to authenticate received data");
    // Returns a view into src and never uses the output buffer, so src must outlive the result.
    return src.subspan(12);
  }

 private:
  const protocol::Perspective perspective_;
};

uint64_t Fnv64Of(std::span<const uint8_t> ad, std::span<const uint8_t> payload) {
  Fnv64a h;
  h.Write(ad);
  h.Write(payload);
  return h.Sum64();
}

// Like the 128-bit form this leaves the payload readable, but the 8-byte tag follows it and no
// side is hashed in. One object can therefore open what it sealed itself.
class NullAeadFnv64a final : public AEAD {
 public:
  size_t Overhead() const override { return 8; }

  [[nodiscard]] Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> src, protocol::PacketNumber,
                      std::span<const uint8_t> ad) override {
    if (out.size() < src.size() + 8) return Fail("NullAEAD seal: output buffer too small");
    const uint64_t h = Fnv64Of(ad, src);
    if (!src.empty()) std::memmove(out.data(), src.data(), src.size());
    // The tag is written most significant byte first: a hash of 0x0102030405060708 ends the packet
    // with 01 02 up to 08. Open rebuilds it in the same order.
    for (int i = 0; i < 8; ++i) out[src.size() + size_t(i)] = uint8_t(h >> (8 * (7 - i)));
    return src.size() + 8;
  }

  [[nodiscard]] Result<std::span<const uint8_t>> Open(std::span<uint8_t>, std::span<const uint8_t> src, protocol::PacketNumber,
                                        std::span<const uint8_t> ad) override {
    if (src.size() < 8) return Fail("NullAEAD: ciphertext cannot be less than 8 bytes long");
    // The length check above keeps this from wrapping. An input of exactly 8 bytes is valid and
    // has an empty payload, with the tag covering just the associated data.
    const auto payload = src.first(src.size() - 8);
    uint64_t got = 0;
    for (size_t i = 0; i < 8; ++i) got = got << 8 | src[payload.size() + i];
    if (got != Fnv64Of(ad, payload)) return Fail("NullAEAD: failed to authenticate received data");
    return payload;
  }
};

// Neither encrypts nor hashes: the trailer is four 0xFF bytes whatever the content. Open checks
// that trailer alone, so a changed payload or header goes unnoticed.
class DisableAead final : public AEAD {
 public:
  explicit DisableAead(protocol::Perspective p) : perspective_(p) {}
  size_t Overhead() const override { return 4; }

  [[nodiscard]] Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> src, protocol::PacketNumber,
                      std::span<const uint8_t>) override {
    if (out.size() < src.size() + 4) return Fail("disableAEAD seal: output buffer too small");
    if (!src.empty()) std::memmove(out.data(), src.data(), src.size());
    std::memset(out.data() + src.size(), 0xFF, 4);
    return src.size() + 4;
  }

  [[nodiscard]] Result<std::span<const uint8_t>> Open(std::span<uint8_t>, std::span<const uint8_t> src, protocol::PacketNumber,
                                        std::span<const uint8_t>) override {
    if (src.size() < 4) return Fail("disableAEAD: ciphertext cannot be less than 4 bytes long");
    for (size_t i = src.size() - 4; i < src.size(); ++i) {
      if (src[i] != 0xFF) return Fail("disableAEAD: failed to authenticate received data");
    }
    return src.first(src.size() - 4);
  }

 private:
  [[maybe_unused]] const protocol::Perspective perspective_;
};

}  // namespace

// Fixes the sizes for this form: 16-byte keys, 4-byte IVs and a tag cut to 12 bytes. The short IV
// fits MakeNonceGCM12, which fills the other 8 nonce bytes from the packet number.
Result<std::unique_ptr<AEAD>> NewAEADAESGCM12(std::span<const uint8_t> other_key, std::span<const uint8_t> my_key,
                                              std::span<const uint8_t> other_iv, std::span<const uint8_t> my_iv) {
  if (other_key.size() != 16 || my_key.size() != 16 || other_iv.size() != 4 || my_iv.size() != 4) {
    return Fail("AES-GCM: expected 16-byte keys and 4-byte IVs");
  }
  return MakeAesGcm(other_key, my_key, other_iv, my_iv, 12, &MakeNonceGCM12);
}

// Only the IVs are checked here, so keys of 16, 24 or 32 bytes all work with the full 16-byte tag.
// A 20-byte key finds no provider functions, passes to the generic path and fails there as an
// invalid key size.
Result<std::unique_ptr<AEAD>> NewAEADAESGCM(std::span<const uint8_t> other_key, std::span<const uint8_t> my_key,
                                            std::span<const uint8_t> other_iv, std::span<const uint8_t> my_iv) {
  if (other_iv.size() != 12 || my_iv.size() != 12) return Fail("AES-GCM: expected 12 byte IVs");
  return MakeAesGcm(other_key, my_key, other_iv, my_iv, 16, &MakeNonceGCM);
}

namespace detail {

// Takes the EVP path even where the provider's functions are available. Checks, tag length and
// nonce layout must stay equal to those of NewAEADAESGCM12, or the two could not open each other's
// packets.
Result<std::unique_ptr<AEAD>> NewAEADAESGCM12Generic(std::span<const uint8_t> other_key,
                                                     std::span<const uint8_t> my_key,
                                                     std::span<const uint8_t> other_iv,
                                                     std::span<const uint8_t> my_iv) {
  if (other_key.size() != 16 || my_key.size() != 16 || other_iv.size() != 4 || my_iv.size() != 4) {
    return Fail("AES-GCM: expected 16-byte keys and 4-byte IVs");
  }
  return MakeAesGcmGeneric(other_key, my_key, other_iv, my_iv, 12, &MakeNonceGCM12);
}

}  // namespace detail

std::unique_ptr<AEAD> NewNullAEADFNV128a(protocol::Perspective p) { return std::make_unique<NullAeadFnv128a>(p); }
std::unique_ptr<AEAD> NewNullAEADFNV64a() { return std::make_unique<NullAeadFnv64a>(); }
std::unique_ptr<AEAD> NewDisableAEAD(protocol::Perspective p) { return std::make_unique<DisableAead>(p); }

// Both ends have to arrive at the same version, since the two forms differ in tag length, in tag
// position and in whether the side is hashed.
std::unique_ptr<AEAD> NewNullAEAD(protocol::Perspective p, protocol::VersionNumber v) {
  if (v == protocol::VersionTLS) return NewNullAEADFNV64a();
  return NewNullAEADFNV128a(p);
}

}  // namespace rodudo::crypto
