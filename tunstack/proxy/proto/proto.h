// The kind of a dialer.
#pragma once

#include <cstdint>
#include <string>

namespace tunstack::proxy::proto {

enum class Proto : uint8_t { kDirect = 0, kReject, kHTTP, kSocks4, kSocks5, kShadowsocks };

// "direct", "reject", "http", "socks4", "socks5", "ss", otherwise "proto(N)".
std::string ProtoText(Proto p);

}  // namespace tunstack::proxy::proto
