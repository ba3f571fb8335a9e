/*
 * Opens the sockets for the registration traffic and runs HTTPS requests and DNS queries over
 * them, optionally tied to one network interface. HttpRequest dials through DialHttp and hands the
 * connected socket to HttpsPost. Without an interface, names go to the system resolver; with one,
 * DnsParse asks each name server through QueryDns, whose sockets come from DialUdp, so lookups
 * follow the interface too. The interface name is the state that changes after construction; it is
 * guarded by `mu_` and read anew at each dial, so a change affects later sockets, not open ones.
 */
#include "mpcore/register/reg_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/random.h"
#include "mpcore/register/dns.h"
#include "mpcore/register/https_post.h"
#include "common/net/bind_interface.h"

namespace mpcore::reg {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Errno(int e) { return std::strerror(e); }

// Requires the number to use up the whole text. "443x" stops early, "65536" is out of range for
// uint16_t and an empty text has no digits, so all three fail.
bool ParsePort(std::string_view text, uint16_t& port) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && p == text.data() + text.size();
}

std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

// Converts a deadline to a poll timeout. A past deadline gives 0, which makes poll return at once,
// where a negative number would make it wait forever. The upper limit keeps a distant deadline
// within int.
int MsLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// Connects the non-blocking socket `fd` to `addr` before `deadline`.
common::Result<void> ConnectBy(int fd, const sockaddr* addr, socklen_t len, SteadyClock::time_point deadline) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return common::Fail(Errno(errno));
  if (::connect(fd, addr, len) == 0) return {};
  if (errno != EINPROGRESS) return common::Fail(fmt::format("connect: {}", Errno(errno)));
  // A non-blocking connect that is under way reports its end by making the socket writable, so
  // this waits for that or for the deadline.
  pollfd p{fd, POLLOUT, 0};
  const int rc = ::poll(&p, 1, MsLeft(deadline));
  if (rc == 0) return common::Fail(common::Error::Timeout("connect: i/o timeout"));
  if (rc < 0) return common::Fail(fmt::format("connect: {}", Errno(errno)));
  // A refused or failed connect also wakes the poll above, so the outcome has to be fetched from
  // SO_ERROR; without this step a dead socket would be returned as connected.
  int err = 0;
  socklen_t err_len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return common::Fail(Errno(errno));
  if (err != 0) return common::Fail(fmt::format("connect: {}", Errno(err)));
  return {};
}

}  // namespace

// Returns false, with both outputs untouched, when there is no port to split off; callers then
// take the whole text as the host. "[::1]:443" gives "::1" and "443". The port is not checked and
// may be empty, as in "host:".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (addr.starts_with("[")) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  const size_t colon = addr.rfind(':');
  // More than one colon without brackets is taken for a bare IPv6 address, since its last group
  // could not be told from a port.
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

// Doubles as the test for an IPv4 literal: names and IPv6 addresses return false. `out` is
// overwritten even then. The copy to std::string supplies the terminating NUL that inet_pton
// needs.
bool Ipv4SockAddr(std::string_view ip, uint16_t port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, std::string(ip).c_str(), &out.sin_addr) == 1;
}

RegisterNet::RegisterNet(NetSettings settings, const common::net::NetSystem& net)
    : settings_(std::move(settings)), net_(net) {}

void RegisterNet::SetInterface(std::string name) {
  std::lock_guard lock(mu_);
  iface_ = std::move(name);
}

// Returns a copy, so the lock is not held while callers resolve or connect.
std::string RegisterNet::Interface() const {
  std::lock_guard lock(mu_);
  return iface_;
}

// Fixes one deadline before dialing and passes it to both the connect and HttpsPost, so time spent
// on name lookup and connecting shortens what is left for the exchange. A timeout of zero or less
// becomes one second.
common::Result<std::string> RegisterNet::HttpRequest(std::string_view server, std::string_view path,
                                                     std::string_view body, int timeout_s) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(std::max(timeout_s, 1));
  std::string host, port;
  // The port must not reach `host`, which is matched against the certificate, while the Host
  // header keeps it: "h:8443" gives host "h" and header "h:8443".
  if (!SplitHostPort(server, host, port)) {
    host = std::string(server);
  }
  // The path is placed in the request line, where a space would end the target early and a line
  // break would begin a new header.
  if (path.empty() || path.front() != '/' || path.find_first_of(" \r\n") != std::string_view::npos) {
    LOG_ERROR("Failed to format http request: invalid path {:?}", path);
    return common::Fail(fmt::format("invalid path {:?}", path));
  }
  auto fd = DialHttp(server, deadline);
  if (!fd) {
    LOG_ERROR("Failed to send http request: {}", fd.error().message());
    return std::unexpected(fd.error());
  }
  HttpsPostRequest req{.host = host,
                       .host_header = std::string(server),
                       .path = std::string(path),
                       .body = std::string(body),
                       .ca_file = settings_.ca_file,
                       .max_reply_bytes = settings_.max_reply_bytes,
                       .deadline = deadline};
  // HttpsPost leaves the socket open; `fd` still owns it and releases it when this function
  // returns.
  auto reply = HttpsPost(fd->get(), req);
  if (!reply) {
    LOG_ERROR("Failed to read http reponse: {}", reply.error().message());
    return std::unexpected(reply.error());
  }
  return reply;
}

// Returns the first connection that succeeds, on port 443 unless `server` names another. Addresses
// are tried in turn against the same deadline, so one that hangs uses up the time of those after
// it.
common::Result<utils::UniqueFd> RegisterNet::DialHttp(std::string_view server, SteadyClock::time_point deadline) {
  std::string host, port_text;
  uint16_t port = 443;
  if (SplitHostPort(server, host, port_text)) {
    if (!ParsePort(port_text, port)) return common::Fail(fmt::format("invalid port in {}", server));
  } else {
    host = std::string(server);
  }
  if (Interface().empty()) {
    // The address family stays unspecified, so IPv6 results are tried as well. Asking for stream
    // sockets avoids getting the same address once per socket type.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port_str = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), port_str.c_str(), &hints, &res); rc != 0)
      return common::Fail(fmt::format("dial tcp {}: lookup {}: {}", server, host, ::gai_strerror(rc)));
    // Frees the list on each way out of the block, including the return from inside the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, ::freeaddrinfo);
    std::string last = "no address";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      utils::UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd.valid()) {
        last = Errno(errno);
        continue;
      }
      auto c = ConnectBy(fd.get(), ai->ai_addr, ai->ai_addrlen, deadline);
      if (c) return fd;
      last = c.error().message();
    }
    return common::Fail(fmt::format("dial tcp {}: {}", server, last));
  }
  // An address needs no name server; a name is asked of the name servers through the interface.
  sockaddr_in literal{};
  // `literal` is only a probe; the loop below parses the address again. This route is IPv4 only,
  // so a literal IPv6 host goes on to DnsParse.
  auto ips = Ipv4SockAddr(host, port, literal) ? common::Result<std::vector<std::string>>(std::vector<std::string>{host})
                                                : DnsParse(host);
  if (!ips) {
    LOG_ERROR("DNS parse {} failed: {}", server, ips.error().message());
    return common::Fail(fmt::format("DNS parse {} failed", server));
  }
  for (const auto& ip : *ips) {
    sockaddr_in sa{};
    if (!Ipv4SockAddr(ip, port, sa)) continue;
    auto fd = DialTcp(sa, deadline);
    if (fd) return fd;
    LOG_WARN("Linux failed to Dial addr {} failed: {}", ip, fd.error().message());
  }
  return common::Fail(fmt::format("http Dial addr {} failed", server));
}

common::Result<utils::UniqueFd> RegisterNet::DialTcp(const sockaddr_in& addr, SteadyClock::time_point deadline) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return common::Fail(fmt::format("socket: {}", Errno(errno)));
  // The source address has to be bound before connecting, because connect would otherwise choose
  // one from the routing table. The first address of the interface is used, and an interface with
  // none is an error.
  if (const std::string iface = Interface(); !iface.empty()) {
    auto addrs = common::net::GetBindInterfaceAddrs(iface, false, net_);
    if (!addrs) return common::Fail(fmt::format("Register dialTCP: bind {} invalid, err: {}", iface, addrs.error().message()));
    if (addrs->empty()) return common::Fail(fmt::format("Register dialTCP: bind {} invalid, err: iface no addrs", iface));
    if (auto b = common::net::BindSrcAddr(fd.get(), addrs->front()); !b) return std::unexpected(b.error());
  }
  if (auto c = ConnectBy(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), deadline); !c)
    return common::Fail(fmt::format("dial tcp {}: {}", AddrText(addr), c.error().message()));
  return fd;
}

// Returns an unconnected socket, so the caller names the destination with each send and must check
// who replied. Without an interface it is left unbound.
common::Result<utils::UniqueFd> RegisterNet::DialUdp() {
  const std::string iface = Interface();
  std::vector<common::net::IpBytes> addrs;
  if (!iface.empty()) {
    auto a = common::net::GetBindInterfaceAddrs(iface, false, net_);
    if (!a) return common::Fail(fmt::format("bind {} invalid, err: {}", iface, a.error().message()));
    addrs = std::move(*a);
  }
  utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return common::Fail(fmt::format("socket: {}", Errno(errno)));
  if (iface.empty()) return fd;
  // Unlike DialTcp, an interface without addresses does not fail at this point: an empty IpBytes
  // goes to BindSrcAddr, and the socket is then also bound to the interface by name.
  const common::net::IpBytes local = addrs.empty() ? common::net::IpBytes{} : addrs.front();
  LOG_INFO("bind local addr: {}, ifname: {}", common::net::IpText(local), iface);
  if (auto b = common::net::BindSrcAddr(fd.get(), local); !b) return std::unexpected(b.error());
  if (auto b = common::net::BindToInterface(fd.get(), iface); !b) return std::unexpected(b.error());
  return fd;
}

// Reads the file on each call, so a changed resolver configuration is picked up by the next
// lookup.
common::Result<std::vector<std::string>> RegisterNet::SystemDnsServers() const {
  std::ifstream in(settings_.resolv_conf_path);
  if (!in) return common::Fail(fmt::format("open {}: {}", settings_.resolv_conf_path, Errno(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  auto servers = ParseResolvConf(text.str());
  if (servers.empty()) return common::Fail("no nameserver found in resolv.conf");
  return servers;
}

// Tries the system's name servers in file order and returns the first success. A success always
// holds at least one address, because QueryDns turns an empty answer into an error; ResolveUdp
// relies on this when it takes the first element.
common::Result<std::vector<std::string>> RegisterNet::DnsParse(std::string_view addr) {
  const std::string host(addr.substr(0, addr.find(':')));
  std::vector<std::string> servers;
  if (auto sys = SystemDnsServers(); sys) {
    servers = std::move(*sys);
  } else {
    LOG_ERROR("getSystemDnsServer failed: {}", sys.error().message());
  }
  // Added last, so it is asked only after the listed servers fail, or alone when the file could
  // not be used. Each server gets its own dns_timeout: two silent ones plus the fallback can take
  // three of them.
  servers.push_back(settings_.fallback_dns);
  for (const auto& server : servers) {
    auto ips = QueryDns(host, server);
    if (ips) return ips;
    LOG_ERROR("dnsParse failed: {}", ips.error().message());
  }
  return common::Fail("DNS Parse failed");
}

common::Result<std::vector<std::string>> RegisterNet::QueryDns(std::string_view host, std::string_view server) {
  sockaddr_in to{};
  if (!Ipv4SockAddr(server, settings_.dns_port, to))
    return common::Fail(fmt::format("cannot resolve UDP address: {}:{}", server, settings_.dns_port));
  // A fresh random id for each query lets the reply be matched to it and makes late replies to
  // earlier queries fail the match.
  uint16_t id = 0;
  common::ProcessRandom().Fill(std::span(reinterpret_cast<uint8_t*>(&id), sizeof(id)));
  auto query = BuildDnsQuery(host, id);
  if (!query) return std::unexpected(query.error());
  auto fd = DialUdp();
  if (!fd) return std::unexpected(fd.error());
  // Set once, outside the loop, so that unrelated datagrams cannot keep extending the wait.
  const auto deadline = SteadyClock::now() + settings_.dns_timeout;
  if (::sendto(fd->get(), query->data(), query->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
    return common::Fail(fmt::format("failed to send dns query: {}", Errno(errno)));
  uint8_t buf[1500];
  while (true) {
    pollfd p{fd->get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, MsLeft(deadline));
    if (rc == 0) return common::Fail(common::Error("failed to read dns record: i/o timeout", common::ErrorKind::kTimeout));
    if (rc < 0) return common::Fail(fmt::format("failed to read dns record: {}", Errno(errno)));
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(fd->get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return common::Fail(fmt::format("failed to read dns record: {}", Errno(errno)));
    }
    // Only the server we asked, on its port, may answer.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port)
      continue;
    const std::span<const uint8_t> reply(buf, size_t(n));
    // A datagram that does not belong to this query is skipped and the wait goes on, whereas a
    // matching reply that cannot be parsed or holds no address ends the query, and DnsParse moves
    // to the next server.
    if (!DnsReplyMatches(reply, host, id)) continue;
    auto ips = ParseDnsAnswer(reply, host, id);
    if (!ips) return std::unexpected(ips.error());
    if (ips->empty()) return common::Fail(fmt::format("dns domain {} from addr {} failed", host, server));
    return ips;
  }
}

// Tries the text as an IPv4 literal first, which needs no lookup. After that the choice matches
// DialHttp: name servers through the interface if one is set, otherwise the system resolver.
common::Result<sockaddr_in> RegisterNet::ResolveUdp(std::string_view host, uint16_t port) {
  sockaddr_in sa{};
  if (Ipv4SockAddr(host, port, sa)) return sa;
  if (!Interface().empty()) {
    auto ips = DnsParse(host);
    if (!ips) return std::unexpected(ips.error());
    if (Ipv4SockAddr(ips->front(), port, sa)) return sa;
    return common::Fail(fmt::format("lookup {}: no IPv4 address", host));
  }
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the copy into a sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res); rc != 0)
    return common::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::memcpy(&sa, res->ai_addr, sizeof(sa));
  // The lookup was made without a service name, so the copied address carries no port yet.
  sa.sin_port = htons(port);
  ::freeaddrinfo(res);
  return sa;
}

}  // namespace mpcore::reg
