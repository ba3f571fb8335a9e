// Builds netlink datagrams of link and address messages for the monitor and parser tests.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace common::net::testing {

// Appends one message of `type` with a payload head holding `index` (16 bytes for link messages,
// 8 for address messages) and `extra` bytes of attributes, aligned as the kernel aligns them.
inline void AppendLinkMessage(std::vector<uint8_t>& d, uint16_t type, int32_t index, size_t extra = 0,
                              size_t head_len = 0) {
  if (head_len == 0) head_len = type == 16 ? 16 : 8;
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + head_len + extra);
  h.nlmsg_type = type;
  const size_t start = d.size();
  d.resize(start + NLMSG_ALIGN(h.nlmsg_len), 0);
  std::memcpy(d.data() + start, &h, sizeof h);
  if (head_len >= 8) std::memcpy(d.data() + start + sizeof h + 4, &index, sizeof index);
}

}  // namespace common::net::testing
