// The PROXY protocol version 2 header that tells a target the device's real address: signature,
// version 2 with command PROXY, TCP over IPv4 (0x11) when both addresses have an IPv4 form, else
// TCP over IPv6 (0x21) with IPv4 addresses in their mapped form; no extensions.
#pragma once

#include <cstdint>
#include <vector>

#include "common/conn/conn.h"

namespace mpcore::plugin::toa {

inline constexpr uint8_t kProxyV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The header for a connection from `source` to `destination`: 28 bytes for IPv4, 52 for IPv6.
std::vector<uint8_t> ProxyV2Header(const common::conn::Endpoint& source, const common::conn::Endpoint& destination);

}  // namespace mpcore::plugin::toa
