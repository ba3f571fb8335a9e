/*
 * Decides whether a relay address is blocked and masks IPv4 addresses with a keystream.
 * EncryptIPv4 hashes the sign into a key and has ChaCha20Xor change a copy of the address in
 * place. IsBlockedIP works on the clear address and depends on the BlockPrivate switch at each
 * call.
 */
#include "mpcore/proxy/address.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "mpcore/common/ipcidr/prefix.h"
#include "mpcore/proxy/settings.h"

namespace mpcore::proxy {

using common::Fail;
using common::Result;

Result<void> ChaCha20Xor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, uint32_t counter,
                         std::span<uint8_t> data) {
  // The cipher's 16-byte IV: the block counter, little-endian, then the nonce.
  uint8_t iv[16] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                    static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
  // Counter 1 with this nonce gives 01 00 00 00 followed by the 12 nonce bytes.
  std::copy(nonce.begin(), nonce.end(), iv + 4);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("chacha20: no cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv) != 1) return Fail("chacha20: init failed");
  int out_len = 0;
  // Input and output are the same buffer, which a stream cipher allows because it yields one byte
  // for each byte taken.
  if (EVP_EncryptUpdate(ctx.get(), data.data(), &out_len, data.data(), static_cast<int>(data.size())) != 1 ||
      out_len != static_cast<int>(data.size())) {
    return Fail("chacha20: update failed");
  }
  return {};
}

Result<std::array<uint8_t, 4>> EncryptIPv4(std::span<const uint8_t> addr, std::span<const uint8_t> sign) {
  auto v4 = ipcidr::To4(addr);
  if (!v4) return Fail("invalid ipv4 address");
  std::array<uint8_t, 32> key;
  if (SHA256(sign.data(), sign.size(), key.data()) == nullptr) return Fail("sha256 failed");
  std::array<uint8_t, 4> out = *v4;
  if (auto r = ChaCha20Xor(key, kObfuscationNonce, 0, out); !r) return Fail(r.error());
  return out;
}

bool IsBlockedIP(std::span<const uint8_t> addr) {
  if (!BlockPrivate()) return false;
  if (auto v4 = ipcidr::To4(addr)) {
    const uint8_t a = (*v4)[0];
    const uint8_t b = (*v4)[1];
    switch (a) {
      case 10:
      case 9:
      case 11:
      case 21:
      case 22:
      case 26:
      case 28:
      case 29:
      case 30:
      case 127:  // loopback
      case 0:    // "this network"
        return true;
      case 172: return b >= 16 && b <= 31;
      case 192: return b == 168;
      case 100: return b == 64 || b == 65;
      case 169: return b == 254;
      default: return false;
    }
  }
  // Anything that is neither IPv4 nor 16 bytes long counts as not blocked.
  if (addr.size() != 16) return false;
  if ((addr[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  // The mask keeps the top two bits, so the second byte may run from 0x80 to 0xBF.
  if (addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80) return true;  // fe80::/10
  for (size_t i = 0; i < 15; ++i) {
    if (addr[i] != 0) return false;
  }
  return addr[15] <= 1;  // :: and ::1
}

std::string BytesList(std::span<const uint8_t> addr) {
  std::string s = "[";
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(addr[i]);
  }
  return s + "]";
}

}  // namespace mpcore::proxy
