#include "mpcore/register/dns.h"

#include <fmt/format.h>

#include <cctype>
#include <sstream>

namespace mpcore::reg {
namespace {

uint16_t Be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// Reads a name at `pos` and advances `pos` past it (a pointer ends the name in place). The
// labels are appended to `out` joined by "." when `out` is given. Fails on a name that runs past
// the data, a label type other than plain or pointer, or more than kMaxDnsName bytes of labels.
bool ReadName(std::span<const uint8_t> b, size_t& pos, std::string* out) {
  size_t total = 0;
  while (true) {
    if (pos >= b.size()) return false;
    const uint8_t len = b[pos];
    if (len == 0) {
      ++pos;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 2 > b.size()) return false;
      pos += 2;  // the pointed-to name is not needed: only our question's name is compared
      return out == nullptr;
    }
    if ((len & 0xC0) != 0) return false;
    if (pos + 1 + len > b.size()) return false;
    total += len + 1;
    if (total > kMaxDnsName + 1) return false;
    if (out) {
      if (!out->empty()) out->push_back('.');
      out->append(reinterpret_cast<const char*>(&b[pos + 1]), len);
    }
    pos += 1 + len;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

common::Result<std::vector<uint8_t>> BuildDnsQuery(std::string_view host, uint16_t id) {
  if (host.empty() || host.size() > kMaxDnsName) return common::Fail(fmt::format("invalid host name {:?}", host));
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return common::Fail(fmt::format("invalid host name {:?}", host));
    q.push_back(uint8_t(label.size()));
    for (char c : label) {
      if (c <= 0x20 || c >= 0x7F) return common::Fail(fmt::format("invalid host name {:?}", host));
      q.push_back(uint8_t(c));
    }
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

namespace {

// The offset after our question, or 0 when the reply is not an answer to it.
size_t MatchQuestion(std::span<const uint8_t> b, std::string_view host, uint16_t id) {
  if (b.size() < 12) return 0;
  if (Be16(b, 0) != id || (b[2] & 0x80) == 0 || Be16(b, 4) != 1) return 0;
  size_t pos = 12;
  std::string qname;
  if (!ReadName(b, pos, &qname) || pos + 4 > b.size()) return 0;
  if (!EqualFold(qname, host) || Be16(b, pos) != 1 || Be16(b, pos + 2) != 1) return 0;
  return pos + 4;
}

}  // namespace

bool DnsReplyMatches(std::span<const uint8_t> reply, std::string_view host, uint16_t id) {
  return MatchQuestion(reply.first(std::min(reply.size(), kMaxDnsReply)), host, id) != 0;
}

common::Result<std::vector<std::string>> ParseDnsAnswer(std::span<const uint8_t> reply, std::string_view host,
                                                        uint16_t id) {
  const auto b = reply.first(std::min(reply.size(), kMaxDnsReply));
  size_t pos = MatchQuestion(b, host, id);
  if (pos == 0) return common::Fail("dns reply does not match the query");
  if (const int rcode = b[3] & 0x0F; rcode != 0) return common::Fail(fmt::format("dns server answered rcode {}", rcode));

  std::vector<std::string> out;
  const unsigned ancount = Be16(b, 6);
  for (unsigned i = 0; i < ancount; ++i) {
    if (!ReadName(b, pos, nullptr) || pos + 10 > b.size()) break;
    const uint16_t type = Be16(b, pos), klass = Be16(b, pos + 2), rdlen = Be16(b, pos + 8);
    pos += 10;
    if (pos + rdlen > b.size()) break;
    if (type == 1 && klass == 1 && rdlen == 4)
      out.push_back(fmt::format("{}.{}.{}.{}", b[pos], b[pos + 1], b[pos + 2], b[pos + 3]));
    pos += rdlen;
  }
  return out;
}

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> servers;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("nameserver")) continue;
    std::istringstream fields(line);
    std::string first, second;
    if (fields >> first >> second) servers.push_back(second);
  }
  return servers;
}

}  // namespace mpcore::reg
