// In-memory connected pairs of each connection form, for tests.
//
// Both ends live on one executor (a strand or a one-thread context). Bytes, messages and packets
// written on one end are read on the other in order; writes wait while the other side's buffer is
// full, so back-pressure and deadlines behave as on a real connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <utility>

#include "common/conn/conn.h"

namespace common::conn {

template <typename C>
using ConnPair = std::pair<std::unique_ptr<C>, std::unique_ptr<C>>;

// `capacity` bytes may wait in each direction.
ConnPair<StreamConn> StreamPipe(asio::any_io_executor ex, size_t capacity = 64 * 1024,
                                Endpoint a = {}, Endpoint b = {});
// `capacity` messages may wait in each direction.
ConnPair<MessageConn> MessagePipe(asio::any_io_executor ex, size_t capacity = 256);
// Packets written on one end arrive at the other from the writer's local address, whatever the
// destination; `capacity` packets may wait in each direction.
ConnPair<PacketConn> PacketPipe(asio::any_io_executor ex, Endpoint a, Endpoint b, size_t capacity = 256);

}  // namespace common::conn
