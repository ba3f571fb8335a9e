/*
 * Serves the TUN and SOCKS capture interfaces with plain sockets from this host. Each dial is
 * first recorded, then its destination goes through Resolve, which applies the configured failures
 * and the name table, and a TCP or UDP socket is opened only if that succeeds. TUN metadata is
 * turned into a SOCKS5 address first, so both interfaces share the same failure keys and names.
 * One mutex guards the tables and the records, and it is released before any socket work.
 */
#include "mpcore/testing/direct_handler.h"

#include <cerrno>

#include "mpcore/socks5/addr.h"
#include "mpcore/tun/addr.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::testing {

using common::Result;
using common::conn::Endpoint;

socks5::Addr DestinationOf(const rule::Metadata& m) {
  // A name is encoded as type byte, length byte, the name, then the port with its high byte first;
  // port 443 becomes 0x01 0xBB. For this kind DstIP holds the name's characters.
  if (m.DstType == rule::DstKind::kName) {
    socks5::Addr a;
    a.bytes.push_back(socks5::kAtypDomainName);
    // The length must fit one byte, so this and the copy below share the cap of 255; a longer name
    // is cut, and length and content still agree.
    a.bytes.push_back(static_cast<uint8_t>(std::min<size_t>(m.DstIP.size(), 255)));
    a.bytes.insert(a.bytes.end(), m.DstIP.begin(), m.DstIP.begin() + std::min<ptrdiff_t>(m.DstIP.size(), 255));
    a.bytes.push_back(static_cast<uint8_t>(m.DstPort >> 8));
    a.bytes.push_back(static_cast<uint8_t>(m.DstPort));
    return a;
  }
  // Only 4 bytes (IPv4) or 16 bytes (IPv6) form an address; other lengths give an empty SOCKS5
  // address.
  if (m.DstIP.size() != 4 && m.DstIP.size() != 16) return {};
  return socks5::AddrFromStdAddrPort(tun::AddressFromBytes(m.DstIP), m.DstPort);
}

void DirectHandler::AddName(const std::string& name, const asio::ip::address& address) {
  std::lock_guard l(mu_);
  names_[name] = address;
}

void DirectHandler::FailDial(const std::string& destination, int error_number) {
  std::lock_guard l(mu_);
  // The key is compared as exact text with what AddrString prints, so it must be written in that
  // form. A second call for the same destination replaces the error number.
  failures_[destination] = error_number;
}

void DirectHandler::FailAll(int error_number) {
  std::lock_guard l(mu_);
  fail_all_ = error_number;
}

std::vector<rule::Metadata> DirectHandler::TunDials() const {
  std::lock_guard l(mu_);
  return tun_dials_;
}

std::vector<socks5::Addr> DirectHandler::SocksDials() const {
  std::lock_guard l(mu_);
  return socks_dials_;
}

// Order matters here: the global failure comes first, then the one for this destination, and only
// then the lookup. A destination told to fail therefore does so even if its name is not in the
// table.
Result<Endpoint> DirectHandler::Resolve(const socks5::Addr& destination) const {
  const std::string text = socks5::AddrString(destination);
  auto fail = [&](int e, const std::string& why) {
    return common::Fail(common::Error("dial " + text + ": " + why, common::ErrorKind::kGeneric, static_cast<uint32_t>(e)));
  };
  std::lock_guard l(mu_);
  if (fail_all_ != 0) return fail(fail_all_, std::strerror(fail_all_));
  if (auto it = failures_.find(text); it != failures_.end()) return fail(it->second, std::strerror(it->second));
  // An address that is already numeric needs no table and returns here.
  if (auto e = socks5::AddrUDPAddr(destination)) return *e;
  if (socks5::AddrType(destination) != socks5::kAtypDomainName) return fail(EINVAL, "invalid address");
  const auto name = socks5::AddrIP(destination);
  // The name is matched byte for byte, so upper and lower case differ.
  auto it = names_.find(std::string(name.begin(), name.end()));
  if (it == names_.end()) return fail(EHOSTUNREACH, "no such host");
  return Endpoint(it->second, socks5::AddrPort(destination));
}

asio::awaitable<Result<std::unique_ptr<common::conn::StreamConn>>> DirectHandler::Dial(
    const common::async::CancelToken& cancel, const rule::Metadata& metadata) {
  {
    // The inner scope frees mu_ before Resolve, which locks it again, and before the coroutine can
    // suspend. Recording comes first, so refused dials are listed too.
    std::lock_guard l(mu_);
    tun_dials_.push_back(metadata);
  }
  auto to = Resolve(DestinationOf(metadata));
  if (!to) co_return common::Fail(to.error());
  co_return co_await tunnel::DialTcp(*to, cancel);
}

asio::awaitable<Result<std::unique_ptr<common::conn::PacketConn>>> DirectHandler::DialUDP(
    const common::async::CancelToken&, const rule::Metadata& metadata) {
  {
    std::lock_guard l(mu_);
    tun_dials_.push_back(metadata);
  }
  auto to = Resolve(DestinationOf(metadata));
  if (!to) co_return common::Fail(to.error());
  // Only the address is passed on, not the port.
  co_return co_await tunnel::ListenUdpFor(to->address);
}

asio::awaitable<Result<std::unique_ptr<common::conn::StreamConn>>> DirectHandler::Dial(
    const Endpoint&, const socks5::Addr& destination) {
  {
    std::lock_guard l(mu_);
    socks_dials_.push_back(destination);
  }
  auto to = Resolve(destination);
  if (!to) co_return common::Fail(to.error());
  // This interface brings no cancel token, so a new one that nobody cancels is passed, and the
  // dial ends only by itself.
  co_return co_await tunnel::DialTcp(*to, common::async::CancelToken());
}

asio::awaitable<Result<std::unique_ptr<common::conn::PacketConn>>> DirectHandler::DialUDP(
    const Endpoint&, const socks5::Addr& destination) {
  {
    std::lock_guard l(mu_);
    socks_dials_.push_back(destination);
  }
  auto to = Resolve(destination);
  if (!to) co_return common::Fail(to.error());
  co_return co_await tunnel::ListenUdpFor(to->address);
}

}  // namespace mpcore::testing
