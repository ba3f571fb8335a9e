/*
 * Encodes tag-value messages, renders them as text, and decodes them either from a pull-style
 * source or from a buffer that grows as bytes arrive. Both decoding routes end in the
 * ParseHandshakeMessage that takes a ReadFunc: the ByteReader overload wraps its reader in a
 * callback, while HandshakeMessageReader::Next first works out the full length from header and
 * index and then hands over exactly that many bytes. The limits on entry count and value length
 * are therefore tested in two places and must stay equal in both.
 */
#include "rodudo/internal/handshake/handshake_message.h"

#include <cstdio>

#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {

using common::Fail;
using common::Result;

std::string TagToString(Tag t) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = char(t >> (8 * i));
    if (c != 0) s[size_t(i)] = c;
  }
  return s;
}

void HandshakeMessage::Write(utils::Buffer& b) const {
  utils::LittleEndian.WriteUint32(b, tag);
  utils::LittleEndian.WriteUint16(b, uint16_t(data.size()));
  // The parser reads the count and this zero half as one 32-bit number, so anything nonzero here
  // would be refused as too many entries.
  utils::LittleEndian.WriteUint16(b, 0);
  uint32_t offset = 0;
  for (const auto& [t, v] : data) {
    // The size is added before writing because the index holds end offsets, not starts: values of
    // 3 and 5 bytes are written as 3 and 8.
    offset += uint32_t(v.size());
    utils::LittleEndian.WriteUint32(b, t);
    utils::LittleEndian.WriteUint32(b, offset);
  }
  for (const auto& [t, v] : data) b.insert(b.end(), v.begin(), v.end());
}

Bytes HandshakeMessage::Serialize() const {
  Bytes b;
  Write(b);
  return b;
}

namespace {

// A Go-style double-quoted literal.
std::string Quote(const Bytes& v) {
  std::string s = "\"";
  for (uint8_t c : v) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\a': s += "\\a"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      case '\v': s += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          s += char(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          s += buf;
        }
    }
  }
  return s + "\"";
}

common::Error UnexpectedEOF() { return common::Error("unexpected EOF", common::ErrorKind::kEndOfInput); }

}  // namespace

std::string HandshakeMessage::String() const {
  std::string out = TagToString(tag);
  out.append(":\n");
  // PAD is held back and printed after the other entries, wherever its tag sorts.
  const Bytes* pad = nullptr;
  for (const auto& [t, v] : data) {
    if (t == TagPAD) {
      pad = &v;
      continue;
    }
    out.push_back('\t');
    out.append(TagToString(t));
    out.append(": ");
    out.append(Quote(v));
    out.push_back('\n');
  }
  if (pad != nullptr) {
    out.push_back('\t');
    out.append(TagToString(TagPAD));
    out.append(": (");
    out.append(std::to_string(pad->size()));
    out.append(" bytes)\n");
  }
  return out;
}

Result<HandshakeMessage> ParseHandshakeMessage(const ReadFunc& read) {
  auto read_full = [&](std::span<uint8_t> out, bool first) -> Result<void> {
    auto n = read(out);
    if (!n) return Fail(n.error());
    if (*n == out.size()) return {};
    // Getting nothing on the very first read means the stream ended between messages; one to three
    // bytes, or a shortfall in a later read, means a message was cut off.
    if (first && *n == 0) return Fail(common::Error::EndOfInput());
    return Fail(UnexpectedEOF());
  };
  uint8_t head[8];
  if (auto r = read_full(std::span(head, 4), true); !r) return Fail(r.error());
  if (auto r = read_full(std::span(head + 4, 4), false); !r) return Fail(r.error());
  auto le32 = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
  HandshakeMessage msg;
  msg.tag = le32(head);
  const uint32_t n = le32(head + 4);
  if (n > uint32_t(protocol::CryptoMaxParams)) return qerr::Fail(qerr::CryptoTooManyEntries);
  // The count is already bounded here, so a hostile header can cost at most 128 * 8 = 1024 bytes.
  Bytes index(size_t(n) * 8);
  if (n > 0) {
    if (auto r = read_full(index, false); !r) return Fail(r.error());
  }
  uint32_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Tag t = le32(&index[i * 8]);
    const uint32_t end = le32(&index[i * 8 + 4]);
    const uint32_t len = end - prev;  // wraps for a smaller end offset, which is then refused
    if (len > uint32_t(protocol::CryptoParameterMaxLength)) {
      return qerr::Fail(qerr::CryptoInvalidValueLength, "value too long");
    }
    Bytes v(len);
    if (len > 0) {
      if (auto r = read_full(v, false); !r) return Fail(r.error());
    }
    // A repeated tag replaces the earlier value, but the bytes of both have been consumed, so the
    // following values still line up.
    msg.data[t] = std::move(v);
    prev = end;
  }
  return msg;
}

Result<HandshakeMessage> ParseHandshakeMessage(utils::ByteReader& r) {
  return ParseHandshakeMessage([&r](std::span<uint8_t> out) -> Result<size_t> {
    // Asking for no more than is left keeps ReadBytes within bounds; the short count is how
    // read_full learns of the end.
    const size_t n = std::min(out.size(), r.Len());
    auto bytes = r.ReadBytes(n);
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return n;
  });
}

Result<std::optional<HandshakeMessageReader::Message>> HandshakeMessageReader::Next() {
  auto le32 = [this](size_t at) {
    const uint8_t* p = pending_.data() + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  if (pending_.size() < 8) return std::nullopt;
  const uint32_t n = le32(4);
  // Checked before waiting for the index, so an excessive count fails after eight bytes instead of
  // making the reader buffer more.
  if (n > uint32_t(protocol::CryptoMaxParams)) return qerr::Fail(qerr::CryptoTooManyEntries);
  const size_t index_end = 8 + size_t(n) * 8;
  if (pending_.size() < index_end) return std::nullopt;
  uint32_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t end = le32(8 + size_t(i) * 8 + 4);
    // Unsigned subtraction also catches offsets that go backwards: end 6 after prev 10 gives
    // 4294967292, far above the limit.
    if (end - prev > uint32_t(protocol::CryptoParameterMaxLength)) {
      return qerr::Fail(qerr::CryptoInvalidValueLength, "value too long");
    }
    prev = end;
  }
  // The last end offset is the size of all values together. Two entries ending at 3 and 8 give 8 +
  // 16 + 8 = 32 bytes.
  const size_t total = index_end + prev;
  if (pending_.size() < total) return std::nullopt;
  utils::ByteReader r(std::span<const uint8_t>(pending_.data(), total));
  auto msg = ParseHandshakeMessage(r);
  if (!msg) return Fail(msg.error());
  // The raw bytes must be copied before the erase; whatever follows them moves to the front and
  // starts the next message.
  Message out{std::move(*msg), Bytes(pending_.begin(), pending_.begin() + long(total))};
  pending_.erase(pending_.begin(), pending_.begin() + long(total));
  return out;
}

}  // namespace rodudo::handshake
