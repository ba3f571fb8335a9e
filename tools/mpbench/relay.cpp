// mpbench-relay: the benchmark's client relay. It accepts TCP connections and UDP datagrams on
// one local address and hands every flow to the acceleration client (Instance) for one fixed
// target, so the client's CPU is measured in a process of its own.
//
//   mpbench-relay -listen 127.0.0.1:6201 -target 203.0.113.2:5201
//       -gateways 10.20.1.2:4433,10.20.2.2:4433 -ca ca.pem -token-file token
//       -mode bonding -uplinks eth0,wlan0
//
// The flows' speed mode comes from one CUSTOM rule for the target's address. The gateway's
// certificate is always verified against -ca (server name -server-name). A line containing
// "ready" is printed once the client has started; SIGTERM or SIGINT stops it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>

#include "common/clock.h"
#include "mpcore/multipath/dispatch.h"
#include "mpcore/multipath/instance.h"
#include "mpcore/rule/rules.h"

namespace {

using namespace std::chrono_literals;
namespace mp = mpcore::multipath;
namespace rule = mpcore::rule;

// ParseArgs fills this once. Fields whose flag is absent keep the values given here, and from then
// on the struct is only read, by ClientConfig, FlowTo and Relay.
struct Options {
  common::conn::Endpoint listen, target;
  // Kept as text because ClientConfig passes the strings on unchanged; ParseArgs has only checked
  // that each one parses.
  std::vector<std::string> gateways;
  std::string ca, serverName = "gateway.test", token;
  rule::NativeRuleAction mode = rule::NativeRuleAction::kBonding;
  std::vector<std::string> uplinks;
  int maxDelayUntilFailedMs = 0;  // 0: the session's default
  std::string congestion;         // empty: the session's default controller
  int streamWindowKiB = 0;        // 0: the session's default receive windows
  int connWindowKiB = 0;
  std::chrono::seconds udpIdle{60};
  bool udpDatagram = false;  // UDP flows over datagram flows (the daemon's default) or streams
};

// Empty items are dropped, so "eth0,,wlan0," gives two names and "," gives none. ParseArgs relies
// on this to catch a -gateways value without any address.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// The whole string must be a decimal number within lo..hi. from_chars stops at the first character
// it can't use, so for "12x" p is short of the end and the value is refused; empty text and int
// overflow are reported through ec.
std::optional<int> ParseInt(const std::string& s, int lo, int hi) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Reads the first line of a file holding a secret; refused when group or others may read it.
common::Result<std::string> ReadSecret(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::Fail("cannot read " + path);
  // The mask covers the permission bits of group and others: mode 0640 leaves 040 and is refused,
  // while 0600 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) return common::Fail(path + " may be read by group or others");
  std::ifstream f(path);
  std::string line;
  // getline removes the newline only. The loop below also strips a carriage return and trailing
  // spaces, which would otherwise become part of the token.
  if (!std::getline(f, line) || line.empty()) return common::Fail(path + " holds no token");
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

const char* kUsage =
    "usage: mpbench-relay -listen ADDR:PORT -target ADDR:PORT -gateways ADDR:PORT[,...] -ca FILE\n"
    "         -token-file FILE [-mode bonding|fastswitching|redundant] [-uplinks IF[,IF...]]\n"
    "         [-server-name NAME] [-max-delay-until-failed MS] [-udp-idle SECONDS] [-udp-over datagram|stream]\n"
    "         [-cc cubic|bbr|bbr-normal|bbr2|bbr2-normal] [-stream-window KIB] [-conn-window KIB]\n";

// Each flag takes the following argument as its value, even one that starts with a dash, and a
// repeated flag overrides the earlier one. Required flags are checked after the loop, so their
// order on the command line doesn't matter, and the token file is read only once everything else
// has passed.
common::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  bool haveListen = false, haveTarget = false;
  std::string tokenFile;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Tested before the check for a value, since help takes none. main recognises this message and
    // then prints the usage text without an error line.
    if (flag == "-h" || flag == "--help") return common::Fail("help");
    if (i + 1 >= argc) return common::Fail("flag " + flag + " needs a value");
    std::string v = argv[++i];
    if (flag == "-listen" || flag == "-target") {
      auto e = mp::ParseGatewayAddress(v);
      if (!e || e->port == 0) return common::Fail("bad " + flag.substr(1) + " address " + v);
      (flag == "-listen" ? o.listen : o.target) = *e;
      (flag == "-listen" ? haveListen : haveTarget) = true;
    } else if (flag == "-gateways") {
      o.gateways = SplitList(v);
      for (const auto& g : o.gateways)
        if (auto e = mp::ParseGatewayAddress(g); !e) return common::Fail(e.error());
    } else if (flag == "-ca") {
      o.ca = v;
    } else if (flag == "-token-file") {
      tokenFile = v;
    } else if (flag == "-server-name") {
      o.serverName = v;
    } else if (flag == "-mode") {
      if (v == "bonding") o.mode = rule::NativeRuleAction::kBonding;
      else if (v == "fastswitching") o.mode = rule::NativeRuleAction::kFastSwitching;
      else if (v == "redundant") o.mode = rule::NativeRuleAction::kRedundant;
      else return common::Fail("bad mode " + v + ": bonding, fastswitching or redundant");
    } else if (flag == "-uplinks") {
      o.uplinks = SplitList(v);
    } else if (flag == "-max-delay-until-failed") {
      auto n = ParseInt(v, 0, 60000);
      if (!n) return common::Fail("bad -max-delay-until-failed " + v + ": milliseconds 0..60000");
      o.maxDelayUntilFailedMs = *n;
    } else if (flag == "-cc") {
      if (v != "cubic" && v != "bbr" && v != "bbr-normal" && v != "bbr2" && v != "bbr2-normal")
        return common::Fail("bad -cc " + v + ": cubic, bbr, bbr-normal, bbr2 or bbr2-normal");
      o.congestion = v;
    } else if (flag == "-stream-window" || flag == "-conn-window") {
      // The upper bound 1 << 20 KiB is 1 GiB. Zero can't be entered, so a 0 in Options means that
      // the flag was not given.
      auto n = ParseInt(v, 64, 1 << 20);
      if (!n) return common::Fail("bad " + flag + " " + v + ": KiB 64..1048576");
      (flag == "-stream-window" ? o.streamWindowKiB : o.connWindowKiB) = *n;
    } else if (flag == "-udp-over") {
      if (v != "datagram" && v != "stream") return common::Fail("bad -udp-over " + v + ": datagram or stream");
      o.udpDatagram = v == "datagram";
    } else if (flag == "-udp-idle") {
      auto n = ParseInt(v, 1, 86400);
      if (!n) return common::Fail("bad -udp-idle " + v + ": seconds 1..86400");
      o.udpIdle = std::chrono::seconds(*n);
    } else {
      return common::Fail("unknown flag " + flag);
    }
  }
  if (!haveListen) return common::Fail("-listen is required");
  if (!haveTarget) return common::Fail("-target is required");
  if (o.gateways.empty()) return common::Fail("-gateways is required");
  if (o.ca.empty()) return common::Fail("-ca is required: the gateway's certificate is always verified");
  if (tokenFile.empty()) return common::Fail("-token-file is required");
  auto token = ReadSecret(tokenFile);
  if (!token) return common::Fail(token.error());
  o.token = *token;
  return o;
}

rule::Metadata FlowTo(const Options& o, rule::IPProto proto, const common::conn::Endpoint& from) {
  rule::Metadata md;
  md.Protocol = proto;
  if (o.target.address.is_v4()) {
    auto b = o.target.address.to_v4().to_bytes();
    md.DstType = rule::DstKind::kIPv4;
    md.DstIP.assign(b.begin(), b.end());
  } else {
    auto b = o.target.address.to_v6().to_bytes();
    md.DstType = rule::DstKind::kIPv6;
    md.DstIP.assign(b.begin(), b.end());
  }
  md.DstPort = o.target.port;
  if (from.address.is_v4()) {
    auto b = from.address.to_v4().to_bytes();
    md.SrcIP.assign(b.begin(), b.end());
  }
  md.SrcPort = from.port;
  return md;
}

// Copies the local socket into the flow until end of stream, then half-closes the flow.
asio::awaitable<void> SocketToFlow(std::shared_ptr<asio::ip::tcp::socket> s,
                                   std::shared_ptr<common::conn::StreamConn> c) {
  // One buffer is enough because the write is awaited before the next read. A slow flow therefore
  // holds back reading from the local socket instead of piling up data here.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    asio::error_code ec;
    size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Asio reports end of stream as an error code, so leaving the loop through ec is also the
    // normal way out.
    if (ec || n == 0) break;
    auto w = co_await c->Write(std::span<const uint8_t>(buf.data(), n));
    // With the flow broken, both ends are closed. Closing the socket also makes a write pending in
    // FlowToSocket fail, so the other direction doesn't linger.
    if (!w.ok()) {
      c->Close();
      s->close(ec);
      co_return;
    }
  }
  (void)c->CloseWrite();
}

// Copies the flow into the local socket until the flow ends, then half-closes the socket. A
// flow that fails instead of ending resets the local connection, so the local end never takes
// a broken transfer for a complete one.
asio::awaitable<void> FlowToSocket(std::shared_ptr<common::conn::StreamConn> c,
                                   std::shared_ptr<asio::ip::tcp::socket> s) {
  std::vector<uint8_t> buf(64 * 1024);
  asio::error_code ec;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n && !n.error().Is(common::ErrorKind::kEndOfInput)) {
      // A zero linger time makes close send a reset instead of an orderly end, so it has to be set
      // before the close.
      s->set_option(asio::socket_base::linger(true, 0), ec);
      s->close(ec);
      c->Close();
      co_return;
    }
    if (!n || *n == 0) break;
    // async_write returns only when all *n bytes are written or an error occurs, so buf can be
    // reused for the next Read.
    co_await asio::async_write(*s, asio::buffer(buf.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      c->Close();
      s->close(ec);
      co_return;
    }
  }
  // Only the sending side is shut down, as SocketToFlow may still be reading data from the local
  // end.
  s->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

// Everything here runs on the one thread that calls io.run(), so the shared state needs no locks,
// but it may change across any co_await. The detached coroutines use this without owning it, so
// the Relay must stay alive until the io_context has stopped running; main resets it only after
// that.
class Relay {
 public:
  Relay(asio::io_context& io, Options o, std::shared_ptr<mp::Instance> inst)
      : io_(io), o_(std::move(o)), inst_(std::move(inst)), acceptor_(io), udp_(io) {}

  // Both sockets are bound before either loop is spawned, so a failure leaves no coroutine behind.
  // Each step runs only while ec is clear, which keeps the first error for the message.
  common::Result<void> Listen() {
    asio::error_code ec;
    const auto tcpEp = o_.listen.Tcp();
    acceptor_.open(tcpEp.protocol(), ec);
    // Lets a restarted relay bind while connections of the previous run are still in TIME_WAIT.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(tcpEp, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return common::Fail("listen tcp " + o_.listen.ToString() + ": " + ec.message());
    const auto udpEp = o_.listen.Udp();
    udp_.open(udpEp.protocol(), ec);
    if (!ec) udp_.bind(udpEp, ec);
    if (ec) return common::Fail("listen udp " + o_.listen.ToString() + ": " + ec.message());
    // 8 MiB each way, as the gateway's sockets: with the system's default a burst the relay
    // reads a moment late is dropped by the kernel before the session sees it.
    constexpr int kUdpBuffer = 8 << 20;
    const int fd = udp_.native_handle();
    // The FORCE options may exceed the system's buffer limits but need privilege. Without it the
    // plain option is tried, which the kernel caps at its limit; failure of that is ignored
    // because the relay still works with smaller buffers.
    for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
      if (::setsockopt(fd, SOL_SOCKET, force, &kUdpBuffer, sizeof kUdpBuffer) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, plain, &kUdpBuffer, sizeof kUdpBuffer);
    }
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    asio::co_spawn(io_, UdpLoop(), asio::detached);
    return {};
  }

  // Closing the sockets completes the pending accept and receive, which ends both loops. Each
  // UdpBack holds its own reference to its flow, so clearing the map doesn't free a flow still in
  // use. TCP flows are not tracked here.
  void Close() {
    asio::error_code ec;
    acceptor_.close(ec);
    udp_.close(ec);
    for (auto& [_, f] : udpFlows_) f->Close();
    udpFlows_.clear();
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      asio::error_code ec;
      auto s = std::make_shared<asio::ip::tcp::socket>(io_);
      co_await acceptor_.async_accept(*s, asio::redirect_error(asio::use_awaitable, ec));
      // The is_open test also catches an accept that had already completed when Close ran, where
      // ec carries no abort.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;
      // Served in a coroutine of its own, so a slow dial doesn't delay the next accept.
      asio::co_spawn(io_, ServeTcp(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> ServeTcp(std::shared_ptr<asio::ip::tcp::socket> s) {
    asio::error_code ec;
    s->set_option(asio::ip::tcp::no_delay(true), ec);
    // The peer may already have disconnected; with ec the call then yields an empty endpoint
    // instead of throwing.
    const auto peer = s->remote_endpoint(ec);
    auto c = co_await mp::Dial(*inst_, FlowTo(o_, rule::IPProto::kTcp, peer));
    if (!c) {
      std::fprintf(stderr, "mpbench-relay: tcp flow from %s: %s\n", common::conn::Endpoint(peer).ToString().c_str(),
                   c.error().message().c_str());
      s->close(ec);
      co_return;
    }
    // Shared because the two copy directions finish independently and the last one to finish
    // releases the flow. One direction is spawned, the other runs within this coroutine.
    std::shared_ptr<common::conn::StreamConn> flow(std::move(*c));
    asio::co_spawn(io_, SocketToFlow(s, flow), asio::detached);
    co_await FlowToSocket(flow, s);
  }

  // Held by both udpFlows_ and the flow's UdpBack coroutine, so either may let go first. lastSeen
  // is updated for datagrams in both directions and drives the idle timeout.
  struct UdpFlow {
    std::unique_ptr<common::conn::PacketConn> conn;
    common::TimePoint lastSeen;
    void Close() { conn->Close(); }
  };

  // A single loop serves all local senders. While it waits for a dial or a write, further
  // datagrams queue in the kernel's receive buffer. As only this loop inserts into udpFlows_, one
  // sender can't cause two dials at once.
  asio::awaitable<void> UdpLoop() {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      size_t n = co_await udp_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (!udp_.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      const common::conn::Endpoint key(from);
      auto it = udpFlows_.find(key.ToString());
      if (it == udpFlows_.end()) {
        auto pc = co_await mp::DialUDP(*inst_, FlowTo(o_, rule::IPProto::kUdp, key));
        if (!pc) {
          std::fprintf(stderr, "mpbench-relay: udp flow from %s: %s\n", key.ToString().c_str(),
                       pc.error().message().c_str());
          // The datagram is dropped, and the sender's next one tries the dial again.
          continue;
        }
        // Close may have run during the dial. A flow inserted now would miss its sweep over
        // udpFlows_, so it is closed here.
        if (!udp_.is_open()) {
          (*pc)->Close();
          co_return;
        }
        auto f = std::make_shared<UdpFlow>();
        f->conn = std::move(*pc);
        it = udpFlows_.emplace(key.ToString(), f).first;
        asio::co_spawn(io_, UdpBack(key, f), asio::detached);
      }
      // A copy of the pointer, because UdpBack or Close may erase the entry while WriteTo is
      // suspended, which would invalidate the iterator.
      auto f = it->second;
      f->lastSeen = common::MonoTime::now();
      auto w = co_await f->conn->WriteTo(std::span<const uint8_t>(buf.data(), n), o_.target);
      if (!w) {
        f->Close();
        // Erasing by key does nothing if the entry is already gone.
        udpFlows_.erase(key.ToString());
      }
    }
  }

  // The target's answers of one UDP flow back to its local sender; the flow ends after
  // udpIdle without a datagram either way.
  asio::awaitable<void> UdpBack(common::conn::Endpoint to, std::shared_ptr<UdpFlow> f) {
    std::vector<uint8_t> buf(64 * 1024);
    // The first deadline counts from here, so it doesn't depend on UdpLoop having set lastSeen
    // already.
    f->lastSeen = common::MonoTime::now();
    for (;;) {
      f->conn->SetReadDeadline(f->lastSeen + o_.udpIdle);
      auto r = co_await f->conn->ReadFrom(buf);
      if (!r) {
        // UdpLoop can advance lastSeen while the read waits on the older deadline, so a timeout
        // alone doesn't prove the flow idle. With udpIdle at 60 s and a deadline at 60, a datagram
        // sent at 50 makes the timeout at 60 continue with a new deadline of 110.
        if (r.error().kind() == common::ErrorKind::kTimeout && common::MonoTime::now() < f->lastSeen + o_.udpIdle)
          continue;
        break;
      }
      f->lastSeen = common::MonoTime::now();
      asio::error_code ec;
      // A send error is ignored, so it costs this one answer and not the flow.
      co_await udp_.async_send_to(asio::buffer(buf.data(), r->bytes), to.Udp(),
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (!udp_.is_open()) break;
    }
    f->Close();
    auto it = udpFlows_.find(to.ToString());
    // After a failed write UdpLoop may already have stored a new flow under the same sender.
    // Comparing the pointers keeps this coroutine from erasing its successor.
    if (it != udpFlows_.end() && it->second == f) udpFlows_.erase(it);
  }

  asio::io_context& io_;
  Options o_;
  std::shared_ptr<mp::Instance> inst_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::udp::socket udp_;
  // Keyed by the local sender's address and port as text.
  std::map<std::string, std::shared_ptr<UdpFlow>> udpFlows_;
};

// Translates the options into the client's configuration. Zero windows and an empty controller
// name are passed on as they are, while the failure delay is assigned only when it is positive.
mp::Config ClientConfig(const Options& o) {
  mp::Config c;
  c.Mode = 0;
  c.PaaS.Token = o.token;
  c.Transport.SessionNum = 1;
  c.Transport.MultipathServer = o.gateways;
  c.Transport.MaxRetryTimes = 3;
  c.Transport.Tls.CaFile = o.ca;
  c.Transport.Tls.ServerName = o.serverName;
  rodudo::Config q;
  q.HandshakeTimeout = 5s;
  q.IdleTimeout = 30s;
  q.KeepAlive = true;
  q.CreatePaths = true;
  for (const auto& u : o.uplinks) q.AggregatedIfaces[u] = {};
  if (o.maxDelayUntilFailedMs > 0) q.MaxDelayUntilFailed = std::chrono::milliseconds(o.maxDelayUntilFailedMs);
  q.CongestionControl = o.congestion;
  // KiB to bytes: 64 becomes 65536. The cast comes first so that the shift is done in ByteCount.
  q.MaxReceiveStreamFlowControlWindow = static_cast<rodudo::protocol::ByteCount>(o.streamWindowKiB) << 10;
  q.MaxReceiveConnectionFlowControlWindow = static_cast<rodudo::protocol::ByteCount>(o.connWindowKiB) << 10;
  c.Transport.QuicConfig = q;
  c.Timers.RetryPauseMin = 200ms;
  c.Proxy.Udp.EnableDatagram = o.udpDatagram;
  return c;
}

}  // namespace

// Exit status 2 stands for bad arguments or a refused rule, 1 for a client or listener that failed
// to start, and 0 for a stop by signal.
int main(int argc, char** argv) {
  auto opts = ParseArgs(argc, argv);
  if (!opts) {
    if (opts.error().message() != "help") std::fprintf(stderr, "mpbench-relay: %s\n", opts.error().message().c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  asio::io_context io;
  rule::RuleTables rules;
  rule::NativeRule r;
  // The key is the bare target address without a port, matching the destination FlowTo puts into
  // each flow.
  r.Key.DstIPCIDR = opts->target.address.to_string();
  r.Action = opts->mode;
  auto added = rules.AddRules(std::vector{r});
  if (!added.ok) {
    std::fprintf(stderr, "mpbench-relay: rule: %s\n", added.error->message().c_str());
    return 2;
  }

  int rc = 0;
  std::shared_ptr<mp::Instance> inst;
  std::unique_ptr<Relay> relay;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  bool stopping = false;
  // Reached from the signal handler, a failed start and a failed Listen; the flag makes later
  // calls do nothing. The relay closes first, so it takes no new flows while the client stops.
  // io.stop() follows the awaited Stop and makes io.run() return even if coroutines are still
  // suspended.
  auto stop = [&]() {
    if (stopping) return;
    stopping = true;
    asio::error_code ec;
    signals.cancel(ec);
    if (relay) relay->Close();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // inst is still null when the start failed or a signal came before it finished.
          if (inst) co_await inst->Stop();
          io.stop();
        },
        asio::detached);
  };
  // Armed before the client starts, so a signal during the start is handled too. The cancel in
  // stop completes this wait with an error, which is ignored.
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) stop();
  });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await mp::Instance::StartInstance(
            io.get_executor(), ClientConfig(*opts),
            [](const common::Error& e) { std::fprintf(stderr, "mpbench-relay: client: %s\n", e.message().c_str()); },
            rules);
        if (!started) {
          std::fprintf(stderr, "mpbench-relay: start: %s\n", started.error().message().c_str());
          rc = 1;
          stop();
          co_return;
        }
        inst = *started;
        // A signal may have arrived while StartInstance was suspended. stop has then already
        // passed its relay->Close() step, so no relay may be created any more.
        if (stopping) {
          co_await inst->Stop();
          co_return;
        }
        relay = std::make_unique<Relay>(io, *opts, inst);
        auto l = relay->Listen();
        if (!l) {
          std::fprintf(stderr, "mpbench-relay: %s\n", l.error().message().c_str());
          rc = 1;
          stop();
          co_return;
        }
        // Printed only after Listen succeeded, so whoever waits for this line can connect at once.
        // The flush matters because stdout is buffered when it goes to a pipe or file.
        std::printf("mpbench-relay ready on %s\n", opts->listen.ToString().c_str());
        std::fflush(stdout);
      },
      asio::detached);
  io.run();
  // No coroutine runs any more, so the objects they refer to can go, while io, which the relay's
  // sockets depend on, still exists.
  relay.reset();
  inst.reset();
  return rc;
}
