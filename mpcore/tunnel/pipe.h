// The flow pipe: joins a captured connection to the connection dialled for it and moves bytes
// both ways until both directions have ended.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "common/clock.h"
#include "common/conn/conn.h"

namespace mpcore::tunnel {

struct PipeOptions {
  size_t buffer_bytes = 20480;  // per direction, allocated once per flow
  // Once one direction has ended, the other gets at most this long (a read deadline on the
  // connection it reads from).
  common::Duration half_close_grace = std::chrono::seconds(60);
};

// Copies "origin->remote" and "remote->origin" at once. When a direction's source ends, the end
// is passed on by closing the destination's write side where it can be closed alone. A failed
// read or write (logged at debug level with the direction's name) fails the flow: the other
// connection is aborted (a kernel socket sends a reset), never ended as if the data were whole;
// a read failing at the grace deadline after the other direction ended is that end. Returns when both directions
// have ended, after closing `remote` and then `origin`. Both connections must belong to the
// calling coroutine's executor and outlive the call.
asio::awaitable<void> Pipe(common::conn::StreamConn& origin, common::conn::StreamConn& remote,
                           PipeOptions options = {});

}  // namespace mpcore::tunnel
