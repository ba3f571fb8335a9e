/*
 * Extracts host names from raw bytes by walking line-based or length-prefixed formats, checking
 * the remaining size before reading on. SniffTCP tries SniffHTTP, then SniffTLS. SniffHTTP first
 * asks BeginWithHTTPMethod whether the data can be a request, while SniffTLS checks the record
 * header and hands one record body to ReadClientHello. SniffDNSReply stands apart: it uses
 * ParseDomainName for the question and for each answer's owner name, and continues from the offset
 * that call returns.
 */
#include "mpcore/common/sniff/sniff.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "fmt/format.h"

namespace mpcore::sniff {

using common::Error;
using common::Fail;
using common::Result;

// Like the other error functions here, this keeps its object in a function-local static: it is
// built on the first call, even during another file's static initialisation, and the reference
// stays usable afterwards.
const Error& ErrNotHTTPMethod() {
  static const Error e("not an HTTP method");
  return e;
}
const Error& ErrNotEnoughData() {
  static const Error e("not enough data to sniff");
  return e;
}
const Error& ErrUnknownContent() {
  static const Error e("unknown content");
  return e;
}
const Error& ErrNotTLSHeader() {
  static const Error e("not TLS header");
  return e;
}
const Error& ErrNotClientHello() {
  static const Error e("not client hello");
  return e;
}

std::string_view SniffHeader::Protocol() const {
  switch (version) {
    case 1: return "http1";
    case 2: return "http2";
    case 22: return "https";
    default: return "unknown";
  }
}

namespace {

// Pointer jumps followed within one name.
constexpr int kMaxPointerJumps = 64;
// The longest name in its wire form (labels with their length bytes and the root byte).
constexpr size_t kMaxNameWireBytes = 255;

// Big-endian read without a bounds check; the caller must make sure that at + 1 is inside b. Bytes
// 0x01 0xBB give 443.
uint16_t Be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

std::unexpected<Error> Panic(std::string_view what) { return Fail(fmt::format("SniffDNSReply panic: {}", what)); }

}  // namespace

// Appends labels until the zero byte, moving pos to the target at each compression pointer. The
// offset for the caller is fixed at the first pointer, because bytes reached through a jump belong
// to an earlier part of the message.
Result<ParsedName> ParseDomainName(std::span<const uint8_t> msg, size_t offset) {
  ParsedName out;
  size_t pos = offset;
  size_t wire = 1;          // the root byte
  int jumps = 0;
  bool jumped = false;
  size_t floor = offset;    // a pointer must point before the start of the part it ends
  for (;;) {
    if (pos >= msg.size()) return Fail(fmt::format("name at offset {} runs past the message ({} bytes)", offset, msg.size()));
    const uint8_t c = msg[pos];
    if (c == 0) {
      if (!jumped) out.next = pos + 1;
      return out;
    }
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return Fail(fmt::format("compression pointer at offset {} is cut short", pos));
      // The low six bits of the first byte are the high bits of a 14-bit offset: 0xC0 0x0C gives
      // 12.
      const size_t target = static_cast<size_t>(c & 0x3F) << 8 | msg[pos + 1];
      // Each target must be lower than the one before it, so a chain of pointers cannot loop. A
      // pointer at offset 12 to offset 12 fails here, since floor is still 12.
      if (target >= floor) return Fail(fmt::format("compression pointer at offset {} does not point backwards", pos));
      if (++jumps > kMaxPointerJumps) return Fail("too many compression pointers");
      if (!jumped) out.next = pos + 2;
      jumped = true;
      floor = target;
      pos = target;
      continue;
    }
    const size_t len = c;
    if (pos + 1 + len > msg.size()) return Fail(fmt::format("label at offset {} runs past the message", pos));
    // Counts the labels gathered across all jumps but not the pointer bytes, so the limit applies
    // to the expanded name. The dotted text is two bytes shorter than this count, at most 253.
    wire += 1 + len;
    if (wire > kMaxNameWireBytes) return Fail("name longer than 255 bytes");
    if (!out.name.empty()) out.name.push_back('.');
    out.name.append(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    pos += 1 + len;
  }
}

Result<DnsReply> SniffDNSReply(std::span<const uint8_t> msg) {
  if (msg.size() < 12) return Fail(ErrNotEnoughData());
  if ((msg[2] & 0x80) == 0) return Fail("not a DNS reply");
  if ((msg[3] & 0x0F) != 0) return Fail("no answer");
  if (Be16(msg, 4) != 1) return Fail("question count is not 1");
  const uint16_t answers = Be16(msg, 6);
  auto question = ParseDomainName(msg, 12);
  if (!question) return Panic(question.error().message());
  DnsReply out;
  out.name = std::move(question->name);
  // Steps over the question's type and class, two bytes each. If this lands past the end, the
  // first check in ParseDomainName reports it when an answer is read.
  size_t d = question->next + 4;
  for (uint16_t i = 0; i < answers; ++i) {
    auto owner = ParseDomainName(msg, d);
    if (!owner) return Panic(fmt::format("answer {}: {}", i, owner.error().message()));
    d = owner->next;
    // Ten fixed bytes follow the owner name: type at 0, class at 2, time to live at 4 and data
    // length at 8. This check must precede the Be16 reads, and it also keeps the subtraction in
    // the later error text from wrapping.
    if (d + 10 > msg.size()) return Panic(fmt::format("answer {} at offset {} is cut short", i, d));
    const uint16_t type = Be16(msg, d);
    const size_t len = Be16(msg, d + 8);
    if (d + 10 + len > msg.size()) {
      return Panic(fmt::format("answer {} announces {} data bytes, {} left", i, len, msg.size() - d - 10));
    }
    const uint8_t* data = msg.data() + d + 10;
    if ((type == 1 && len == 4) || (type == 28 && len == 16)) out.ips.emplace_back(data, data + len);
    // Runs for skipped answers too, such as a CNAME; otherwise the next owner name would be read
    // from inside this answer's data.
    d += 10 + len;
  }
  return out;
}

// Compares as many bytes as both sides have. No method is a prefix of another, so the table order
// does not change the result. Empty data matches the first entry over zero bytes and yields
// ErrNotEnoughData.
Result<void> BeginWithHTTPMethod(std::span<const uint8_t> data) {
  static constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                               "options", "connect", "patch", "trace"};
  for (std::string_view m : kMethods) {
    const size_t n = std::min(data.size(), m.size());
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(data[i])) == m[i];
    }
    if (!same) continue;
    // Data that is a beginning of a longer method cannot be decided yet.
    if (n < m.size()) return Fail(ErrNotEnoughData());
    return {};
  }
  return Fail(ErrNotHTTPMethod());
}

namespace {

// The carriage return in the set matters: SniffHTTP splits lines at '\n' alone, so a header value
// still ends in '\r' here.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The host of "host:port" or "[v6]:port"; none when the text does not split that way.
std::optional<std::string_view> SplitHost(std::string_view s) {
  // For "[2001:db8::1]:443" the bracket closes at index 12 and the 11 characters between the
  // brackets are returned. Without a colon right after the bracket there is no split.
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    if (s.find(':', close + 2) != std::string_view::npos) return std::nullopt;
    return s.substr(1, close - 1);
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  // A second colon means a bare IPv6 address, such as "2001:db8::1". Returning none makes
  // SniffHTTP keep the whole text rather than cut off its last group.
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (s.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

Result<SniffHeader> SniffHTTP(std::span<const uint8_t> data) {
  if (auto r = BeginWithHTTPMethod(data); !r) return Fail(r.error());
  SniffHeader h;
  h.version = 1;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  size_t start = text.find('\n');  // skip the request line
  while (start != std::string_view::npos) {
    ++start;
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view key = line.substr(0, colon);
      // The key must be exactly four characters, so "Host " with a blank before the colon is not
      // taken.
      if (key.size() == 4 && std::equal(key.begin(), key.end(), "host", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          })) {
        std::string value(TrimSpace(line.substr(colon + 1)));
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        // The returned view points into value itself, so it is copied into a new string before
        // value is replaced. Text without a port, such as "example.com", does not split and stays
        // as it is.
        if (auto host = SplitHost(value)) value = std::string(*host);
        h.host = std::move(value);
      }
    }
    // After the last line end is npos, which ends the loop.
    start = end;
  }
  if (h.host.empty()) return Fail(ErrNotEnoughData());
  return h;
}

// Narrows rest past each variable-length field in turn, so later offsets are relative to what is
// left. header.host is written only on success.
Result<void> ReadClientHello(std::span<const uint8_t> hello, SniffHeader& header) {
  // Guarantees that the session id length at offset 38 can be read. The id begins at 39, so a
  // 32-byte id puts the cipher list at 71.
  if (hello.size() < 42) return Fail(ErrNotEnoughData());
  const size_t session = hello[38];
  if (session > 32 || hello.size() < 39 + session) return Fail(ErrNotEnoughData());
  std::span<const uint8_t> rest = hello.subspan(39 + session);
  if (rest.size() < 2) return Fail(ErrNotEnoughData());
  const size_t ciphers = Be16(rest, 0);
  // Cipher suites are two bytes each, so an odd length cannot be a valid list.
  if (ciphers % 2 == 1 || rest.size() < 2 + ciphers) return Fail(ErrNotClientHello());
  rest = rest.subspan(2 + ciphers);
  if (rest.empty()) return Fail(ErrNotEnoughData());
  const size_t methods = rest[0];
  if (rest.size() < 1 + methods) return Fail(ErrNotEnoughData());
  rest = rest.subspan(1 + methods);
  if (rest.size() < 2) return Fail(ErrNotClientHello());
  const size_t ext_len = Be16(rest, 0);
  rest = rest.subspan(2);
  // The extensions must fill the rest of the message exactly; a surplus byte is as much an error
  // as a missing one.
  if (ext_len != rest.size()) return Fail(ErrNotClientHello());
  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(ErrNotClientHello());
    const uint16_t type = Be16(rest, 0);
    const size_t len = Be16(rest, 2);
    rest = rest.subspan(4);
    if (len > rest.size()) return Fail(ErrNotClientHello());
    std::span<const uint8_t> ext = rest.first(len);
    rest = rest.subspan(len);
    // Type 0 is the server name extension. Others are stepped over, which works because rest has
    // already moved past their data.
    if (type != 0) continue;
    if (ext.size() < 2) return Fail(ErrNotClientHello());
    const size_t list_len = Be16(ext, 0);
    ext = ext.subspan(2);
    if (list_len != ext.size()) return Fail(ErrNotClientHello());
    while (!ext.empty()) {
      if (ext.size() < 3) return Fail(ErrNotClientHello());
      const uint8_t name_type = ext[0];
      const size_t name_len = Be16(ext, 1);
      ext = ext.subspan(3);
      if (name_len > ext.size()) return Fail(ErrNotClientHello());
      if (name_type == 0) {
        std::string name(reinterpret_cast<const char*>(ext.data()), name_len);
        // The empty test must come first, because back() on an empty string is undefined.
        if (!name.empty() && name.back() == '.') return Fail(ErrNotClientHello());
        header.host = std::move(name);
        return {};
      }
      ext = ext.subspan(name_len);
    }
  }
  return Fail(ErrNotTLSHeader());
}

Result<SniffHeader> SniffTLS(std::span<const uint8_t> data) {
  if (data.size() < 5) return Fail(ErrNotEnoughData());
  if (data[0] != 22 || data[1] != 3) return Fail(ErrNotTLSHeader());
  const size_t record = Be16(data, 3);
  if (data.size() < 5 + record) return Fail(ErrNotEnoughData());
  SniffHeader h;
  h.version = 22;
  // Passing only this record's bytes keeps later records in data from upsetting the exact
  // extensions length check.
  if (auto r = ReadClientHello(data.subspan(5, record), h); !r) return Fail(r.error());
  return h;
}

// Data beginning with byte 22 matches no method, so the two formats cannot both succeed. The
// individual errors are dropped, so a short but plausible beginning also gives ErrUnknownContent.
Result<SniffHeader> SniffTCP(std::span<const uint8_t> data) {
  if (auto h = SniffHTTP(data)) return h;
  if (auto h = SniffTLS(data)) return h;
  return Fail(ErrUnknownContent());
}

}  // namespace mpcore::sniff
