/*
 * Sends flows to one gateway with a header naming the real destination: once at the start of a TCP
 * stream, and in front of every UDP datagram. Dial resolves the gateway, tries its addresses in
 * turn and writes the header before the caller gets the connection. ListenUDP connects a socket to
 * the gateway and wraps it in the local PacketConn, which builds a new header on each write. Both
 * take the token and clock from the Rimgate object. With an empty gateway text, both open plain
 * sockets instead.
 */
#include "mpcore/plugin/rimgate/rimgate.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <zlib.h>

#include <charconv>
#include <chrono>

#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::plugin::rimgate {

namespace {

// Makes asio operations return their error code in a tuple instead of throwing, so failures can be
// turned into Results.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// High byte first: port 443 (0x01bb) is appended as 01 bb.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> AddressBytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Host and port text of "host:port" / "[v6]:port".
common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  // The last colon separates the port, so "[2001:db8::1]:443" gives host 2001:db8::1 and port 443.
  // Unbracketed, "2001:db8::1:443" is refused below, because its host part would be ambiguous.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return common::Fail("missing port in address " + std::string(text));
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return common::Fail("missing ']' in address " + std::string(text));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return common::Fail("too many colons in address " + std::string(text));
  }
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

// The family a network text asks for: 4, 6 or 0 (either).
int Family(std::string_view network) {
  // "tcp4" and "udp4" give 4, while plain "tcp" and "udp" give 0.
  if (network.ends_with('4')) return 4;
  if (network.ends_with('6')) return 6;
  return 0;
}

// Looks up a "host:port", names included, and keeps the resolver's order. A successful result
// holds at least one endpoint, which ListenUDP relies on when it takes the first.
template <typename Protocol>
asio::awaitable<common::Result<std::vector<typename Protocol::endpoint>>> Resolve(std::string_view network,
                                                                               std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) co_return common::Fail(hp.error());
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(hp->first, hp->second, kTok);
  if (ec) co_return common::Fail(tunnel::SystemError("lookup " + hp->first, ec));
  std::vector<typename Protocol::endpoint> out;
  const int fam = Family(network);
  for (const auto& r : results) {
    const auto ep = r.endpoint();
    // Addresses of the other family are skipped, not treated as errors; the lookup fails only if
    // none remain.
    if (fam == 4 && !ep.address().is_v4()) continue;
    if (fam == 6 && !ep.address().is_v6()) continue;
    out.push_back(ep);
  }
  if (out.empty()) co_return common::Fail("no suitable address found for " + std::string(hostport));
  co_return out;
}

// The connected UDP socket to the gateway, with the header in front of every datagram.
class PacketConn final : public common::conn::PacketConn {
 public:
  PacketConn(std::unique_ptr<common::conn::PacketConn> inner, common::conn::Endpoint gateway, std::string token,
             UnixClock clock)
      : inner_(std::move(inner)), gateway_(gateway), token_(std::move(token)), clock_(std::move(clock)) {}

  asio::awaitable<common::Result<common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (!r) co_return r;
    // The socket is connected to the gateway, so the source it reports says nothing about the
    // flow; the destination of the latest WriteTo stands in for it.
    co_return common::conn::PacketRead{r->bytes, fake_addr_};
  }

  asio::awaitable<common::Result<size_t>> WriteTo(std::span<const uint8_t> packet, common::conn::Endpoint to) override {
    // Built anew for each datagram, since the destination and the time may change between writes
    // and the checksum covers both.
    auto dgram = BuildHeader(AddressBytes(to.address), to.port, clock_(), token_);
    dgram.insert(dgram.end(), packet.begin(), packet.end());
    // Set before the send, so an answer read while the send is pending already gets this address;
    // a failed send leaves it set as well.
    fake_addr_ = to;
    // Header and payload must go out in one datagram: 100 bytes for an IPv4 destination leave as
    // 120.
    co_return co_await inner_->WriteTo(dgram, gateway_);
  }

  void Close() override { inner_->Close(); }
  void SetReadDeadline(common::TimePoint d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(common::TimePoint d) override { inner_->SetWriteDeadline(d); }
  common::conn::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::unique_ptr<common::conn::PacketConn> inner_;
  common::conn::Endpoint gateway_;
  std::string token_;
  UnixClock clock_;
  common::conn::Endpoint fake_addr_;  // none (the zero endpoint) before the first write
};

}  // namespace

std::vector<uint8_t> BuildHeader(std::span<const uint8_t> ip, uint16_t port, uint32_t timestamp,
                                 std::string_view token) {
  std::span<const uint8_t> addr = ip;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) addr = ip.subspan(12);
  // Any length other than 4 is marked as IPv6 and written as it is; the caller must pass 4 or 16
  // bytes.
  const bool v6 = addr.size() != 4;
  std::vector<uint8_t> h{'L', '4'};
  Put32(h, (v6 ? 0x80000000u : 0u) | (1u << 24));
  // The checksum starts here, at offset 6, leaving out the two letters and the flags word. It
  // covers 10 bytes of header for IPv4 (4 + 2 + 4) and 22 for IPv6.
  const size_t data_start = h.size();
  h.insert(h.end(), addr.begin(), addr.end());
  Put16(h, port);
  Put32(h, timestamp);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, h.data() + data_start, static_cast<uInt>(h.size() - data_start));
  // Continues from the running value, which equals one CRC over the header fields followed by the
  // token; the token itself is not appended to `h`.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(token.data()), static_cast<uInt>(token.size()));
  Put32(h, static_cast<uint32_t>(crc));
  return h;
}

common::Result<common::conn::Endpoint> SplitDestination(std::string_view destination) {
  auto hp = SplitHostPort(destination);
  if (!hp) return common::Fail(hp.error());
  asio::error_code ec;
  // Accepts IP literals only; unlike the gateway's text, a destination is never looked up by name.
  const auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return common::Fail("invalid IP address " + hp->first);
  unsigned port = 0;
  const auto& p = hp->second;
  auto [ptr, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character that isn't a digit, so "80x" parses as 80 and is
  // caught by the end-pointer test. "65536" parses fully and is caught by the range test; 0 is
  // accepted.
  if (p.empty() || perr != std::errc() || ptr != p.data() + p.size() || port > 65535) {
    return common::Fail("invalid port " + p);
  }
  return common::conn::Endpoint(addr, static_cast<uint16_t>(port));
}

uint32_t SystemUnixSeconds() {
  // Uses the wall clock because the value goes to another host, and steady_clock has no epoch the
  // two could share.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Rimgate::Rimgate(std::string gateway, std::string token, UnixClock clock)
    : gateway_(std::move(gateway)), token_(std::move(token)), clock_(std::move(clock)) {}

asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Rimgate::Dial(
    std::string_view network, std::string_view destination) {
  // Copied before the first suspension, since the text is parsed again only after the lookup and
  // connect.
  const std::string dest(destination);
  const common::async::CancelToken never;
  if (gateway_.empty()) {
    auto to = SplitDestination(dest);
    if (!to) co_return common::Fail(to.error());
    co_return co_await tunnel::DialTcp(*to, never);
  }
  auto eps = co_await Resolve<asio::ip::tcp>(network, gateway_);
  if (!eps) co_return common::Fail(eps.error());
  // A placeholder failure that the loop overwrites, as Resolve never succeeds with an empty list.
  // If every address fails, the last one's error is returned.
  common::Result<std::unique_ptr<common::conn::StreamConn>> conn = common::Fail("no address");
  for (const auto& ep : *eps) {
    conn = co_await tunnel::DialTcp(common::conn::Endpoint(ep), never);
    if (conn) break;
  }
  if (!conn) co_return conn;
  // Parsed after the connect, so if the gateway can't be reached, that error is reported even when
  // the destination is also bad.
  auto to = SplitDestination(dest);
  if (!to) {
    (*conn)->Close();
    co_return common::Fail(to.error());
  }
  const auto header = BuildHeader(AddressBytes(to->address), to->port, clock_(), token_);
  // Must complete before the connection is handed over, or the caller's bytes could reach the
  // gateway ahead of the header.
  auto w = co_await (*conn)->Write(header);
  if (!w.ok()) {
    (*conn)->Close();
    co_return common::Fail(*w.error);
  }
  co_return conn;
}

asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> Rimgate::ListenUDP(
    std::string_view network, std::optional<common::conn::Endpoint> local) {
  auto ex = co_await asio::this_coro::executor;
  asio::error_code ec;
  if (gateway_.empty()) {
    const asio::ip::udp::endpoint at = local ? local->Udp() : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
    asio::ip::udp::socket s(ex);
    s.open(at.protocol(), ec);
    if (!ec) s.bind(at, ec);
    if (ec) co_return common::Fail(tunnel::SystemError("listen udp", ec));
    co_return std::make_unique<tunnel::UdpConn>(std::move(s));
  }
  auto eps = co_await Resolve<asio::ip::udp>(network, gateway_);
  if (!eps) co_return common::Fail(eps.error());
  // Takes the first address without trying the others: connecting a UDP socket sends nothing, so
  // it can't show which address answers.
  const auto gw = eps->front();
  asio::ip::udp::socket s(ex);
  s.open(gw.protocol(), ec);
  // Fixes the peer, so the kernel delivers only the gateway's datagrams. The socket isn't bound to
  // `local`, which is used only without a gateway; the system picks the local address and port.
  if (!ec) s.connect(gw, ec);
  if (ec) co_return common::Fail(tunnel::SystemError("dial udp " + common::conn::Endpoint(gw).ToString(), ec));
  // The token and clock are copied in, so the connection doesn't refer back to this Rimgate.
  co_return std::make_unique<PacketConn>(std::make_unique<tunnel::UdpConn>(std::move(s)), common::conn::Endpoint(gw),
                                         token_, clock_);
}

}  // namespace mpcore::plugin::rimgate
