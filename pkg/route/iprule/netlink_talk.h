// One request/answer exchange with the kernel's routing netlink, shared by the rule and route
// calls: a socket per call, the request built by the caller in a buffer from Request(), then
// either one acknowledged answer or a dump read until its end.
#pragma once

#include <libmnl/libmnl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace pkg::route::iprule::nl {

// A request under construction: its buffer, header and sequence number.
struct Request {
  explicit Request(uint16_t type, uint16_t flags);
  std::vector<char> buf;
  nlmsghdr* nlh;
  uint32_t seq;
};

// Sends the request and runs `cb` (may be null) over the one answer. On failure the error's code
// is the errno (or EBADMSG when `bad` is set by the callback), its text `what: reason`.
[[nodiscard]] common::Result<void> Exchange(Request& req, mnl_cb_t cb, void* data, const std::string& what,
                                            const bool* bad = nullptr);

// Sends a dump request and runs `cb` over every answer until the dump ends. A callback that
// fails with a text in `*error` makes that text the error.
[[nodiscard]] common::Result<void> Dump(Request& req, mnl_cb_t cb, void* data, const std::string* error);

// A single received message, checked for its length before parsing.
[[nodiscard]] common::Result<const nlmsghdr*> CheckMessage(const void* data, size_t len);

}  // namespace pkg::route::iprule::nl
