/*
 * Turns a peer address and a Unix time into a DER sequence, has the token source seal it, and
 * reverses both steps on the way back. NewToken builds the inner elements first, because each DER
 * header needs the length of what follows it. DecodeToken unseals, then parses strictly with one
 * running position shared by successive ReadElement calls. The address octets start with a marker
 * byte, 0x00 for raw IP bytes and 0x01 for text, which decides how decoding renders them.
 */
#include "rodudo/internal/handshake/cookie_generator.h"

#include <arpa/inet.h>


namespace rodudo::handshake {

using common::Fail;
using common::Result;

namespace {

// Lengths below 128 take one byte; longer ones take a byte holding 0x80 plus the count, then the
// length in big-endian order. So 300 becomes 82 01 2C.
void PutLength(Bytes& out, size_t len) {
  if (len < 0x80) {
    out.push_back(uint8_t(len));
    return;
  }
  Bytes tmp;
  for (size_t l = len; l > 0; l >>= 8) tmp.insert(tmp.begin(), uint8_t(l));
  out.push_back(uint8_t(0x80 | tmp.size()));
  out.insert(out.end(), tmp.begin(), tmp.end());
}

// Reads one DER element header; returns the content length.
Result<size_t> ReadElement(std::span<const uint8_t> in, size_t& pos, uint8_t tag) {
  if (pos >= in.size()) return Fail("asn1: syntax error: sequence truncated");
  if (in[pos] != tag) return Fail("asn1: structure error: tags don't match");
  ++pos;
  if (pos >= in.size()) return Fail("asn1: syntax error: truncated tag or length");
  size_t len = in[pos++];
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    // A count of 0 is BER's indefinite form, which DER forbids; the cap of 4 keeps the accumulated
    // length within 32 bits.
    if (n == 0 || n > 4) return Fail("asn1: syntax error: invalid length");
    if (in.size() - pos < n) return Fail("asn1: syntax error: truncated tag or length");
    if (in[pos] == 0) return Fail("asn1: structure error: superfluous leading zeros in length");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[pos++];
    if (len < 0x80) return Fail("asn1: structure error: non-minimal length");
  }
  // Since pos never exceeds the input size here, the subtraction cannot wrap, whereas adding len
  // to pos could on a narrow size_t.
  if (len > in.size() - pos) return Fail("asn1: syntax error: data truncated");
  return len;
}

}  // namespace

Result<std::unique_ptr<CookieGenerator>> CookieGenerator::New() {
  auto src = crypto::NewStkSource();
  if (!src) return Fail(src.error());
  return std::make_unique<CookieGenerator>(std::move(*src));
}

Result<Bytes> CookieGenerator::NewToken(const RemoteAddress& addr, int64_t now_unix) const {
  Bytes data;
  if (addr.udp) {
    data.push_back(0x00);
    data.insert(data.end(), addr.ip.begin(), addr.ip.end());
  } else {
    data.push_back(0x01);
    data.insert(data.end(), addr.text.begin(), addr.text.end());
  }
  Bytes inner = {0x04};
  PutLength(inner, data.size());
  inner.insert(inner.end(), data.begin(), data.end());
  // Minimal two's-complement INTEGER.
  Bytes num;
  for (int i = 7; i >= 0; --i) num.push_back(uint8_t(uint64_t(now_unix) >> (8 * i)));
  // A leading byte goes only if the next byte's top bit still carries the same sign: 128 stays 00
  // 80, while 1 shrinks to 01.
  while (num.size() > 1 && ((num[0] == 0x00 && !(num[1] & 0x80)) || (num[0] == 0xFF && (num[1] & 0x80)))) {
    num.erase(num.begin());
  }
  inner.push_back(0x02);
  PutLength(inner, num.size());
  inner.insert(inner.end(), num.begin(), num.end());
  Bytes der = {0x30};
  PutLength(der, inner.size());
  der.insert(der.end(), inner.begin(), inner.end());
  return cookieSource_->NewToken(der);
}

Result<std::optional<Cookie>> CookieGenerator::DecodeToken(std::span<const uint8_t> token) const {
  if (token.empty()) return std::optional<Cookie>();
  auto der = cookieSource_->DecodeToken(token);
  if (!der) return Fail(der.error());
  std::span<const uint8_t> in(*der);
  size_t pos = 0;
  auto seq_len = ReadElement(in, pos, 0x30);
  if (!seq_len) return Fail(seq_len.error());
  const size_t seq_end = pos + *seq_len;
  // The view starts at the front of the input, not at pos, so pos stays valid for both; it only
  // stops inner elements from running past the sequence.
  std::span<const uint8_t> seq = in.first(seq_end);
  auto data_len = ReadElement(seq, pos, 0x04);
  if (!data_len) return Fail(data_len.error());
  Bytes data(seq.begin() + long(pos), seq.begin() + long(pos + *data_len));
  pos += *data_len;
  auto int_len = ReadElement(seq, pos, 0x02);
  if (!int_len) return Fail(int_len.error());
  if (*int_len == 0 || *int_len > 8) return Fail("asn1: structure error: integer too large");
  // Mirrors the trimming in NewToken, so each time stamp has a single accepted encoding.
  if (*int_len > 1 && ((seq[pos] == 0 && !(seq[pos + 1] & 0x80)) || (seq[pos] == 0xFF && (seq[pos + 1] & 0x80)))) {
    return Fail("asn1: structure error: integer not minimally-encoded");
  }
  // Starting from all ones extends the sign of a short negative value: the single byte 80 gives
  // -128, not 128.
  int64_t ts = (seq[pos] & 0x80) ? -1 : 0;
  for (size_t i = 0; i < *int_len; ++i) ts = int64_t(uint64_t(ts) << 8 | seq[pos + i]);
  pos += *int_len;
  if (pos != seq_end) return Fail("asn1: syntax error: trailing data in sequence");
  if (in.size() > seq_end) return Fail("rest when unpacking token: " + std::to_string(in.size() - seq_end));

  Cookie c;
  c.SentTimeUnix = ts;
  if (!data.empty()) {
    if (data[0] == 0x00) {
      char buf[INET6_ADDRSTRLEN] = {};
      const size_t n = data.size() - 1;
      // IPv4-mapped IPv6 (ten zero bytes, then FF FF) prints as plain IPv4, so both forms of one
      // address give the same text. The n - 4 offset below picks the last four bytes in either
      // case.
      if (n == 4 || (n == 16 && std::equal(data.begin() + 1, data.begin() + 11, Bytes(10, 0).begin()) &&
                     data[11] == 0xFF && data[12] == 0xFF)) {
        inet_ntop(AF_INET, data.data() + 1 + (n - 4), buf, sizeof(buf));
        c.RemoteAddr = buf;
      } else if (n == 16) {
        inet_ntop(AF_INET6, data.data() + 1, buf, sizeof(buf));
        c.RemoteAddr = buf;
      } else {
        // Not an IP address: hexadecimal like an unknown-length IP prints.
        c.RemoteAddr = "?";
        static const char* hex = "0123456789abcdef";
        for (size_t i = 1; i < data.size(); ++i) {
          c.RemoteAddr += hex[data[i] >> 4];
          c.RemoteAddr += hex[data[i] & 15];
        }
      }
    } else {
      c.RemoteAddr.assign(data.begin() + 1, data.end());
    }
  }
  return std::optional<Cookie>(std::move(c));
}

}  // namespace rodudo::handshake
