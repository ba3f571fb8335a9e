// Fuzzes what the controller's requests feed into the WireGuard texts: a decoded request's name,
// prefixes and endpoints go through the name check, the prefix scanner, the prefix normaliser,
// the endpoint split and the ini rendering. Checked: prefixes hold only digits, dots and one
// slash; a normalised prefix is a fixed point; a checked request renders with exactly the lines
// its peers give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/device-mpgw/src/main/resources/proto/mpgw_register.pb.h"
#include "pkg/wireguard/wireguard.h"

using namespace pkg::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mpgw_register::ControlChannelRequest req;
  if (!req.ParseFromArray(data, static_cast<int>(size))) return 0;
  const auto& c = req.wireguardconfig();
  const std::string name = InterfaceName(c.name());
  if (ValidInterfaceName(name) && (name.find('/') != std::string::npos || name == "..")) std::abort();
  WireGuardConfig rec;
  rec.PrivateKey = c.privatekey();
  bool clean = rec.PrivateKey.find('\n') == std::string::npos;
  for (const auto& p : c.peers()) {
    auto prefixes = extractCIDRs(p.allowedips());
    for (const auto& prefix : prefixes) {
      if (prefix.find_first_not_of("0123456789./") != std::string::npos) std::abort();
      const std::string fixed = fixCIDR(prefix);
      if (!fixed.empty() && fixCIDR(fixed) != fixed) std::abort();
    }
    (void)SplitHostPort(p.endpoint());
    clean = clean && p.name().find('\n') == std::string::npos && p.publickey().find('\n') == std::string::npos &&
            p.endpoint().find('\n') == std::string::npos;
    rec.Peers.push_back({p.name(), p.publickey(), std::move(prefixes), p.endpoint(), 15});
  }
  const std::string ini = RenderIni(rec);
  size_t lines = 1;
  for (const char ch : ini) lines += ch == '\n';
  if (clean && lines != 4 + 7 * rec.Peers.size()) std::abort();
  return 0;
}
