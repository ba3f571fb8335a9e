// The relay step of a flow that goes over a pooled connection: the relay connection to the
// flow's destination (obfuscated when obfuscation is on) and, for TCP, its header written at
// once; for UDP the relay framing, whose header goes before the first datagram on a stream and
// never on a datagram flow.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/rule/metadata.h"
#include "mpcore/transport/connection.h"

namespace mpcore::multipath {

struct RelayOptions {
  bool EnableObfuscated = false;
  std::vector<uint8_t> EncryptSign;  // the obfuscation sign; a secret, never logged
};

// On every failure the pooled connection is closed.
asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RelayTCP(
    std::unique_ptr<transport::Connection> pooled, const common::conn::Endpoint& to, const RelayOptions& options,
    const rule::Metadata& metadata);

common::Result<std::unique_ptr<common::conn::PacketConn>> RelayUDP(std::unique_ptr<transport::Connection> pooled,
                                                                   const common::conn::Endpoint& to, bool datagram,
                                                                   const RelayOptions& options,
                                                                   const rule::Metadata& metadata);

}  // namespace mpcore::multipath
