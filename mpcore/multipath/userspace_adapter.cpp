/*
 * Translates a flow record of the user-space stack into rule metadata and hands it to the client's
 * handler, returning the handler's result as it is. DialContext and DialUDP share one translation
 * and differ in the handler method and the token they pass. An absent address is not refused here:
 * it travels on as empty bytes.
 */
#include "mpcore/multipath/userspace_adapter.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mpcore::multipath {

namespace {

std::vector<uint8_t> Bytes(const std::optional<asio::ip::address>& a) {
  if (!a) return {};
  if (a->is_v4()) {
    auto b = a->to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  // Reached only for IPv6: to_v6 throws on an IPv4 address, so the is_v4 test has to come first.
  const auto v6 = a->to_v6();
  if (v6.is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = v6.to_bytes();
  return {b.begin(), b.end()};
}

}  // namespace

rule::Metadata UserspaceMetadata(const tunstack::metadata::Metadata& m) {
  rule::Metadata md;
  md.Type = rule::NativeRuleType::kCustom;
  md.DstType = rule::DstKind::kUnset;
  md.SrcIP = Bytes(m.src_ip);
  md.DstIP = Bytes(m.dst_ip);
  md.SrcPort = m.src_port;
  md.DstPort = m.dst_port;
  // Any network other than kUDP counts as TCP; no value is rejected.
  md.Protocol = m.network == tunstack::metadata::Network::kUDP ? rule::IPProto::kUdp : rule::IPProto::kTcp;
  return md;
}

asio::awaitable<tunstack::proxy::StreamResult> UserspaceDialer::DialContext(common::async::CancelToken cancel,
                                                                          const tunstack::metadata::Metadata& m) {
  co_return co_await instance_.Dial(cancel, UserspaceMetadata(m));
}

asio::awaitable<tunstack::proxy::PacketResult> UserspaceDialer::DialUDP(const tunstack::metadata::Metadata& m) {
  // Held in the coroutine frame, so the reference given to the handler stays valid until the call
  // completes.
  common::async::CancelToken background;
  co_return co_await instance_.DialUDP(background, UserspaceMetadata(m));
}

}  // namespace mpcore::multipath
