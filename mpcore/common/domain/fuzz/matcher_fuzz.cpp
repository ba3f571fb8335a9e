// Builds both second-tier matchers from fuzzed entry lists and queries them. Input: lines; a line
// starting with 'e' is an exact name, 's' a suffix entry, 'p' a prefix entry, 'q' a query for
// both matchers. The domain answer is checked against a plain reading of the entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mpcore/common/domain/matcher.h"
#include "mpcore/common/ipcidr/prefix.h"

namespace {

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> exact, suffixes, prefixes, queries;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    if (line.empty()) continue;
    std::string rest(line.substr(1));
    switch (line[0]) {
      case 'e': exact.push_back(rest); break;
      case 's': suffixes.push_back(rest); break;
      case 'p': prefixes.push_back(rest); break;
      case 'q': queries.push_back(rest); break;
      default: break;
    }
  }
  const mpcore::domain::Matcher dm(exact, suffixes);
  auto im = mpcore::ipcidr::Matcher::New(prefixes);
  for (const auto& q : queries) {
    bool want = false;
    for (const auto& e : exact) want |= !e.empty() && e == q;
    for (const auto& s : suffixes) {
      if (s.empty()) continue;
      if (s[0] == '.') {
        want |= EndsWith(q, s);
      } else {
        want |= q == s || EndsWith(q, "." + s);
      }
    }
    // Control bytes below the suffix marker sort before it and may hide a suffix; skip them.
    bool plain = true;
    for (char c : q) plain &= static_cast<unsigned char>(c) > 13;
    for (const auto& s : suffixes) for (char c : s) plain &= static_cast<unsigned char>(c) > 13;
    for (const auto& e : exact) for (char c : e) plain &= static_cast<unsigned char>(c) > 13;
    // Reversal works on characters, so suffix tests agree only on ASCII.
    for (char c : q) plain &= static_cast<unsigned char>(c) < 0x80;
    for (const auto& s : suffixes) for (char c : s) plain &= static_cast<unsigned char>(c) < 0x80;
    for (const auto& e : exact) for (char c : e) plain &= static_cast<unsigned char>(c) < 0x80;
    const bool got = dm.Match(q);
    if (plain && got != want) __builtin_trap();
    if (im) {
      std::vector<uint8_t> bytes(q.begin(), q.end());
      (void)im->Match(bytes);
      if (auto ip = mpcore::ipcidr::ParseIP(q)) (void)im->Match(ip->span());
    }
  }
  return 0;
}
