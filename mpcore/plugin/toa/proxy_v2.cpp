/*
 * Builds the header in one pass: signature, version and command, family, length, both addresses,
 * both ports. One family byte covers both addresses, so a pair goes out as IPv4 only if V4Form
 * succeeds for each, and otherwise both are widened to 16 bytes.
 */
#include "mpcore/plugin/toa/proxy_v2.h"

#include "mpcore/plugin/toa/toa.h"

namespace mpcore::plugin::toa {

namespace {
asio::ip::address_v6 V6Form(const asio::ip::address& a) {
  return a.is_v6() ? a.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
}
void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
}
}  // namespace

std::vector<uint8_t> ProxyV2Header(const common::conn::Endpoint& source, const common::conn::Endpoint& destination) {
  std::vector<uint8_t> out(std::begin(kProxyV2Signature), std::end(kProxyV2Signature));
  out.push_back(0x21);  // version 2, command PROXY
  const auto src4 = V4Form(source.address);
  const auto dst4 = V4Form(destination.address);
  if (src4 && dst4) {
    // The length counts what follows it: 4 + 4 + 2 + 2 = 12, or 0x0C.
    out.insert(out.end(), {0x11, 0x00, 0x0C});
    const auto s = src4->to_bytes();
    const auto d = dst4->to_bytes();
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), d.begin(), d.end());
  } else {
    // Here the length is 16 + 16 + 2 + 2 = 36, or 0x24.
    out.insert(out.end(), {0x21, 0x00, 0x24});
    const auto s = V6Form(source.address).to_bytes();
    const auto d = V6Form(destination.address).to_bytes();
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), d.begin(), d.end());
  }
  PutPort(out, source.port);
  PutPort(out, destination.port);
  return out;
}

}  // namespace mpcore::plugin::toa
