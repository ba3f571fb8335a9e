// A capture Handler for tests and the fake acceleration client: dials every flow directly from
// this host, resolves host names from its own table, and fails the dials it is told to fail.
#pragma once

#include <asio/ip/address.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mpcore/rule/metadata.h"
#include "mpcore/socks5/handler.h"
#include "mpcore/tun/handler.h"

namespace mpcore::testing {

class DirectHandler final : public tun::Handler, public socks5::Handler {
 public:
  // Names resolve only through this table; an unknown name fails like an unreachable host.
  void AddName(const std::string& name, const asio::ip::address& address);
  // Dials (TCP and UDP) to "host:port" ("192.0.2.1:80", "[2001:db8::1]:80", "name:80") fail
  // with the system error number `error_number` (ECONNREFUSED, ENETUNREACH, ...).
  void FailDial(const std::string& destination, int error_number);
  // Every dial fails with `error_number`; 0 lifts it.
  void FailAll(int error_number);

  // What the capture stacks asked for, in order.
  std::vector<rule::Metadata> TunDials() const;
  std::vector<socks5::Addr> SocksDials() const;

  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::async::CancelToken& cancel, const rule::Metadata& metadata) override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::async::CancelToken& cancel, const rule::Metadata& metadata) override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::conn::Endpoint& client, const socks5::Addr& destination) override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::conn::Endpoint& client, const socks5::Addr& destination) override;

 private:
  // The destination as an endpoint, or the error a dial gets.
  common::Result<common::conn::Endpoint> Resolve(const socks5::Addr& destination) const;

  mutable std::mutex mu_;
  std::map<std::string, asio::ip::address> names_;
  std::map<std::string, int> failures_;
  int fail_all_ = 0;
  std::vector<rule::Metadata> tun_dials_;
  std::vector<socks5::Addr> socks_dials_;
};

// The SOCKS5 address of a Metadata destination (address bytes or, for kName, the name).
socks5::Addr DestinationOf(const rule::Metadata& m);

}  // namespace mpcore::testing
