// Source-address cookies: the client's address and a time stamp sealed into a token.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "rodudo/internal/crypto/stk_source.h"
#include "rodudo/internal/handshake/handshake_message.h"

namespace rodudo::handshake {

// A peer address as the cookie encodes it: UDP addresses by their IP bytes (4 or 16), any
// other kind by its text.
struct RemoteAddress {
  bool udp = true;
  Bytes ip;          // for UDP
  std::string text;  // for other kinds
};

struct Cookie {
  std::string RemoteAddr;
  int64_t SentTimeUnix = 0;
};

class CookieGenerator {
 public:
  // A generator over a fresh token source.
  [[nodiscard]] static common::Result<std::unique_ptr<CookieGenerator>> New();
  explicit CookieGenerator(std::shared_ptr<crypto::StkSource> src) : cookieSource_(std::move(src)) {}

  // DER SEQUENCE { OCTET STRING address, INTEGER unix seconds } sealed by the token source.
  // `now_unix`: the caller's wall clock, Unix seconds.
  [[nodiscard]] common::Result<Bytes> NewToken(const RemoteAddress& addr, int64_t now_unix) const;
  // Empty input gives no cookie and no error. Errors: the token source's, the DER parser's,
  // "rest when unpacking token: %d".
  [[nodiscard]] common::Result<std::optional<Cookie>> DecodeToken(std::span<const uint8_t> token) const;

 private:
  std::shared_ptr<crypto::StkSource> cookieSource_;
};

}  // namespace rodudo::handshake
