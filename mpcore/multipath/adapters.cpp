/*
 * Carries dial requests from the capture stacks to the flow dispatch. A SOCKS5 request is first
 * turned from raw address bytes into rule metadata and passed, with the handler's stored token, to
 * the instance's handler. FlowHandler checks the token and calls the dispatch functions with its
 * FlowEnv. A malformed address or a cancelled token ends the request before anything is dialled.
 */
#include "mpcore/multipath/adapters.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mpcore::multipath {

namespace {

// Gives 4 or 16 bytes in network order, the same form the destination bytes have.
std::vector<uint8_t> AddrBytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

}  // namespace

asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> FlowHandler::Dial(
    const common::async::CancelToken& cancel, const rule::Metadata& metadata) {
  // The token is looked at once, before the dispatch starts; the dispatch call does not take it.
  if (cancel.Cancelled()) co_return common::Fail("dial canceled", common::ErrorKind::kCanceled);
  // The qualifier is needed: a plain Dial would find this member function instead of the dispatch
  // function.
  co_return co_await multipath::Dial(env_, metadata);
}

asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> FlowHandler::DialUDP(
    const common::async::CancelToken& cancel, const rule::Metadata& metadata) {
  if (cancel.Cancelled()) co_return common::Fail("dial canceled", common::ErrorKind::kCanceled);
  co_return co_await multipath::DialUDP(env_, metadata);
}

common::Result<rule::Metadata> Socks5Metadata(const common::conn::Endpoint& client, const socks5::Addr& destination,
                                              rule::IPProto proto) {
  const auto& b = destination.bytes;
  if (b.empty()) return common::Fail("malformed SOCKS5 address");
  rule::Metadata md;
  size_t start = 1, len = 0;
  switch (b[0]) {
    case 1:
      len = 4;
      md.DstType = rule::DstKind::kIPv4;
      break;
    case 4:
      len = 16;
      md.DstType = rule::DstKind::kIPv6;
      break;
    case 3:
      if (b.size() < 2 || b[1] == 0) return common::Fail("malformed SOCKS5 address");
      start = 2;
      len = b[1];
      md.DstType = rule::DstKind::kName;
      break;
    default:
      return common::Fail("malformed SOCKS5 address");
  }
  // The exact length makes the indexing below valid. IPv4 needs 1 + 4 + 2 = 7 bytes; a name of 4
  // characters needs 2 + 4 + 2 = 8.
  if (b.size() != start + len + 2) return common::Fail("malformed SOCKS5 address");
  md.Type = rule::NativeRuleType::kCustom;
  md.DstIP.assign(b.begin() + static_cast<ptrdiff_t>(start), b.begin() + static_cast<ptrdiff_t>(start + len));
  // High byte first: 0x01 0xBB gives 443.
  md.DstPort = static_cast<uint16_t>((b[start + len] << 8) | b[start + len + 1]);
  md.SrcIP = AddrBytes(client.address);
  md.SrcPort = client.port;
  md.Protocol = proto;
  return md;
}

asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Socks5Handler::Dial(
    const common::conn::Endpoint& client, const socks5::Addr& destination) {
  auto md = Socks5Metadata(client, destination, rule::IPProto::kTcp);
  if (!md) co_return common::Fail(md.error());
  co_return co_await instance_.Dial(cancel_, *md);
}

asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> Socks5Handler::DialUDP(
    const common::conn::Endpoint& client, const socks5::Addr& destination) {
  auto md = Socks5Metadata(client, destination, rule::IPProto::kUdp);
  if (!md) co_return common::Fail(md.error());
  co_return co_await instance_.DialUDP(cancel_, *md);
}

}  // namespace mpcore::multipath
