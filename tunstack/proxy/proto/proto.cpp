/*
 * Maps each dialer kind to a fixed short text; the switch has no default, so a value outside the
 * enumerators, say 9, drops through to the numbered form.
 */
#include "tunstack/proxy/proto/proto.h"

#include <fmt/format.h>

namespace tunstack::proxy::proto {

std::string ProtoText(Proto p) {
  switch (p) {
    case Proto::kDirect:
      return "direct";
    case Proto::kReject:
      return "reject";
    case Proto::kHTTP:
      return "http";
    case Proto::kSocks4:
      return "socks4";
    case Proto::kSocks5:
      return "socks5";
    case Proto::kShadowsocks:
      return "ss";
  }
  return fmt::format("proto({})", static_cast<unsigned>(p));
}

}  // namespace tunstack::proxy::proto
