// Fuzzes the SOCKS5 address and UDP header decoders. The first byte picks the decoder:
//  0: DecodeUDPPacket; a decoded datagram encodes back to the same bytes;
//  1: SplitAddr; the address is a prefix of the input and its text of an IP address parses back
//     to it (an IPv4-mapped IPv6 address of type 4 parses back as the type-1 IPv4 address);
//  2: ParseAddr of the text; a parsed address prints back to text that parses to it again.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "mpcore/socks5/addr.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

// The form ParseAddr gives an IP address: an IPv4-mapped IPv6 address becomes type 1 with the
// four IPv4 bytes; every other address stays as it is.
mpcore::socks5::Addr Normalised(const mpcore::socks5::Addr& a) {
  using namespace mpcore::socks5;
  if (AddrType(a) != kAtypIPv6) return a;
  const auto ip = AddrIP(a);
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) return a;
  Addr out = a;
  out.bytes.assign({kAtypIPv4, ip[12], ip[13], ip[14], ip[15], a.bytes[17], a.bytes[18]});
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mpcore::socks5;
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto p = DecodeUDPPacket(in);
      if (p) {
        auto e = EncodeUDPPacket(p->addr, p->data);
        Check(e.has_value() && std::equal(e->begin(), e->end(), in.begin(), in.end()));
      }
      break;
    }
    case 1: {
      auto a = SplitAddr(in);
      if (a) {
        Check(a->bytes.size() <= kMaxAddrLen && std::equal(a->bytes.begin(), a->bytes.end(), in.begin()));
        if (AddrType(*a) != kAtypDomainName) {
          auto again = ParseAddr(AddrString(*a));
          Check(again && *again == Normalised(*a));
        }
        (void)AddrUDPAddr(*a);
      }
      break;
    }
    default: {
      const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      auto a = ParseAddr(text);
      if (a) {
        Check(a->bytes.size() <= kMaxAddrLen);
        auto again = ParseAddr(AddrString(*a));
        Check(again && *again == *a);
      }
      break;
    }
  }
  return 0;
}
