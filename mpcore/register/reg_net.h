// The transport of the device registration: HTTPS POSTs, TCP and UDP sockets bound to the
// registration interface when one is set, and the DNS client that resolves through such a
// socket (the system's name servers, then a fallback resolver).
//
// One RegisterNet serves one process. The registration interface is set between attempts by the
// task that runs the registration and read by the dials of that attempt from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "common/error.h"
#include "common/net/net_system.h"
#include "mpcore/utils/unique_fd.h"

namespace mpcore::reg {

struct NetSettings {
  std::string resolv_conf_path = "/etc/resolv.conf";
  // Asked after the system's name servers.
  std::string fallback_dns = "8.8.8.8";
  // Port of every name server (53; tests serve DNS on a port of their own).
  uint16_t dns_port = 53;
  std::chrono::milliseconds dns_timeout{5000};
  // PEM roots that registration servers must chain to; empty: the system's roots.
  std::string ca_file;
  size_t max_reply_bytes = 1 << 20;
};

// Splits "host:port" (IPv6 hosts in brackets); false when there is no port separator.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// IPv4 socket address of `ip` (dotted text) and `port`; false when `ip` is not IPv4 text.
bool Ipv4SockAddr(std::string_view ip, uint16_t port, sockaddr_in& out);

class RegisterNet {
 public:
  explicit RegisterNet(NetSettings settings = {}, const common::net::NetSystem& net = common::net::SystemNet());

  void SetInterface(std::string name);
  void ClearInterface() { SetInterface({}); }
  std::string Interface() const;
  const NetSettings& settings() const { return settings_; }

  // POST of `body` (JSON) to "https://<server><path>"; the reply body, whatever the status.
  // `timeout_s` covers connecting, TLS, sending and reading. Errors are logged as
  // "Failed to send http request: %v" / "Failed to read http reponse: %v".
  [[nodiscard]] common::Result<std::string> HttpRequest(std::string_view server, std::string_view path,
                                                        std::string_view body, int timeout_s);

  // A TCP connection to `server` (host:port) for the HTTP client. With a registration interface
  // the host is resolved with DnsParse and each IPv4 address is tried in turn at the server's
  // port. Fails with "DNS parse %s failed" or "http Dial addr %s failed".
  [[nodiscard]] common::Result<utils::UniqueFd> DialHttp(std::string_view server,
                                                         std::chrono::steady_clock::time_point deadline);

  // A TCP connection to `addr`, started from the first IPv4 address of the registration
  // interface when one is set ("Register dialTCP: bind %v invalid, err: %v").
  [[nodiscard]] common::Result<utils::UniqueFd> DialTcp(const sockaddr_in& addr,
                                                        std::chrono::steady_clock::time_point deadline);

  // An IPv4 UDP socket, bound to the registration interface (its first IPv4 address and the
  // device) when one is set; otherwise on any address and port.
  [[nodiscard]] common::Result<utils::UniqueFd> DialUdp();

  // The IPv4 addresses (dotted) of the host of `addr` (host or host:port), asking the system's
  // name servers and then the fallback resolver; "DNS Parse failed" when none answered.
  [[nodiscard]] common::Result<std::vector<std::string>> DnsParse(std::string_view addr);

  // The name servers of the resolver configuration file.
  [[nodiscard]] common::Result<std::vector<std::string>> SystemDnsServers() const;

  // One A query for `host` to `server` over a DialUdp socket, with a random ID. Datagrams from
  // other senders and replies that do not match the query are dropped and the read goes on until
  // the deadline. Fails with "failed to read dns record: %v", the answer's error, or
  // "dns domain %s from addr %s failed" when the answer holds no address.
  [[nodiscard]] common::Result<std::vector<std::string>> QueryDns(std::string_view host, std::string_view server);

  // `host:port` as an IPv4 socket address: an IPv4 text directly, a name through DnsParse when a
  // registration interface is set, else through the system's resolver.
  [[nodiscard]] common::Result<sockaddr_in> ResolveUdp(std::string_view host, uint16_t port);

 private:
  NetSettings settings_;
  const common::net::NetSystem& net_;
  mutable std::mutex mu_;
  std::string iface_;
};

}  // namespace mpcore::reg
