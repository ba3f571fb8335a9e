/*
 * Serves debug commands over TCP. Listen binds the port and starts an acceptor thread, which
 * passes an accepted connection within the limit to its own detached thread; that thread reads one
 * line, runs it through HandleDebugCommand, sends the reply and closes. The commands reach the
 * process only through DebugSources, whose empty answers become fallback text or an empty reply.
 * The acceptor, the connection threads and the DebugSocket share one State by shared pointer, so a
 * connection may finish after the socket object is gone. ForwardingDebugSources lets the object
 * behind the commands be swapped while the socket is already serving.
 */
#include "mpcore/cmd/debug_socket.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"

namespace mpcore::cmd {

std::optional<std::string> DebugSources::InstanceDump(const std::string&, const std::string&) {
  return std::nullopt;
}
std::optional<std::string> DebugSources::RuleDump() { return std::nullopt; }
std::optional<std::string> DebugSources::InstanceStatus() { return std::nullopt; }
// Two layers of answer: an empty optional means there is nothing to stop, while a failed Result
// inside it means that stopping was tried and went wrong. "stopSession" words the two differently.
std::optional<common::Result<void>> DebugSources::StopInstance() { return std::nullopt; }
speedtest::MetricServer* DebugSources::Metric() { return nullptr; }
// nullopt is not the same as an empty string: on nullopt "dumpMetric" falls back to the metric
// server's own dump, while an empty string is taken as the answer.
std::optional<std::string> DebugSources::DumpProbeStats() { return std::nullopt; }
std::optional<std::string> DebugSources::DumpCheckerStats() { return std::nullopt; }
std::optional<std::string> DebugSources::StackStats() { return std::nullopt; }
std::string DebugSources::MetricConfig() { return {}; }
common::Result<void> DebugSources::StartProfiling() {
  return common::Fail("no profiling endpoint in this process");
}

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F would give where char is signed.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The object's members by lower-cased key; keys that name no field are ignored by the callers.
std::optional<nlohmann::json> Field(const nlohmann::json& j, const char* name) {
  // The first match in iteration order wins. nlohmann::json keeps object keys sorted, so with both
  // "MODE" and "mode" present the value of "MODE" is taken.
  const std::string want = Lower(name);
  for (auto it = j.begin(); it != j.end(); ++it)
    if (Lower(it.key()) == want) return it.value();
  return std::nullopt;
}

// Decoding errors name the field; the value itself is never echoed (it may be a credential).
template <typename T>
void Get(const nlohmann::json& j, const char* name, T& out) {
  auto v = Field(j, name);
  // An absent or null member leaves `out` untouched, so a partial event is accepted and keeps the
  // struct's defaults for the rest.
  if (!v || v->is_null()) return;
  try {
    out = v->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(fmt::format("cannot decode field {}", name));
  }
}

common::Result<nlohmann::json> ParseObject(const std::string& text) {
  // With exceptions switched off, malformed text comes back as a discarded value, which has to be
  // tested before anything else is done with it.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return common::Fail("invalid JSON");
  // Field calls key() on the iterators, which throws for arrays and scalars, so only objects may
  // pass.
  if (!j.is_object()) return common::Fail("JSON is not an object");
  return j;
}

// Get reports a wrong type by throwing. The catch turns that into a failed Result, so bad input
// ends as a reply instead of an exception leaving the connection's thread, which would terminate
// the process.
common::Result<speedtest::MetricAccEvent> DecodeAccEvent(const std::string& text) {
  auto j = ParseObject(text);
  if (!j) return common::Fail(j.error());
  speedtest::MetricAccEvent e;
  try {
    Get(*j, "Mode", e.Mode);
    Get(*j, "Status", e.Status);
    Get(*j, "NetworkType", e.NetworkType);
    Get(*j, "EnableSocksProxy", e.EnableSocksProxy);
    Get(*j, "SocksProxyServer", e.SocksProxyServer);
    Get(*j, "SocksUser", e.SocksUser);
    Get(*j, "SocksPass", e.SocksPass);
  } catch (const std::exception& ex) {
    return common::Fail(std::string(ex.what()));
  }
  return e;
}

common::Result<speedtest::MetricPhyEvent> DecodePhyEvent(const std::string& text) {
  auto j = ParseObject(text);
  if (!j) return common::Fail(j.error());
  speedtest::MetricPhyEvent e;
  try {
    Get(*j, "IsMaster", e.IsMaster);
    Get(*j, "IfName", e.IfName);
    Get(*j, "Status", e.Status);
    Get(*j, "Ip", e.Ip);
    Get(*j, "NetworkType", e.NetworkType);
  } catch (const std::exception& ex) {
    return common::Fail(std::string(ex.what()));
  }
  return e;
}

std::string FormatSummary(const speedtest::ReportSummaryStats& s) {
  // Doubled braces are fmt's escape for literal ones, so the text starts with a single "{Tx:".
  return fmt::format("{{Tx:{} Rx:{} LossRate:{} MinRTT:{} MaxRTT:{} AvgRTT:{} Srtt:{} MdevRTT:{} MedianRTT:{}}}",
                     s.Tx, s.Rx, s.LossRate, s.MinRTT, s.MaxRTT, s.AvgRTT, s.Srtt, s.MdevRTT, s.MedianRTT);
}

std::string ForceFreeOSMem() {
  LOG_INFO("run freeOSMem");
  malloc_trim(0);
  return {};
}

// A value of /proc/self/status in bytes (its unit is kB), 0 when absent.
double StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon is part of the match, so a key never matches a longer name that starts with it.
  // strtod skips the padding and stops at the unit: "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152
  // bytes.
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) * 1024;
  return 0;
}

}  // namespace

std::string DumpMemStats() {
  const struct mallinfo2 mi = mallinfo2();
  constexpr double kMB = 1024.0 * 1024.0;
  // Blocks that malloc maps directly are counted in hblkhd and not in arena, so they are added to
  // both totals. With arena 6 MB, hblkhd 2 MB, uordblks 5 MB and fordblks 1 MB, the report shows
  // HeapSys 8, HeapInuse 7 and HeapIdle 1.
  const double heapSys = static_cast<double>(mi.arena + mi.hblkhd);
  const double inuse = static_cast<double>(mi.uordblks + mi.hblkhd);
  const double idle = static_cast<double>(mi.fordblks);
  const double released = 0;  // malloc_trim gives pages back without counting them
  const double stack = StatusBytes("VmStk");
  // This is resident memory, so "Sys" can be smaller than "HeapSys" when heap pages have not been
  // touched.
  const double sys = StatusBytes("VmRSS");
  std::string out;
  out += fmt::format("Alloc: {:.2f} MB\n", inuse / kMB);
  out += fmt::format("Sys: {:.2f} MB\n", sys / kMB);
  out += fmt::format("HeapSys: {:.2f} MB\n", heapSys / kMB);
  out += fmt::format("HeapInuse: {:.2f} MB\n", inuse / kMB);
  out += fmt::format("HeapReleased: {:.2f} MB\n", released / kMB);
  out += fmt::format("HeapIdle: {:.2f} MB\n", idle / kMB);
  out += fmt::format("StackInuse: {:.2f} MB\n", stack / kMB);
  out += fmt::format("StackSys: {:.2f} MB\n", stack / kMB);
  return out;
}

std::string DebugLineForLog(const std::string& line) {
  const auto sp = line.find(' ');
  // Without a space, substr(0, npos) is the whole line, so a bare "setAccMetric" passes the first
  // test; it has no argument to mask and is returned as it is.
  if (line.substr(0, sp) != "setAccMetric" || sp == std::string::npos) return line;
  auto j = nlohmann::json::parse(line.substr(sp + 1), nullptr, false);
  // Text that does not parse may still contain a credential, so none of it is put in the result.
  if (j.is_discarded() || !j.is_object()) return "setAccMetric <undecodable event>";
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Keys are compared in lower case because Field accepts any spelling: "SOCKSPASS" would be
    // decoded as the password and so has to be masked too.
    const std::string k = Lower(it.key());
    if (k == "sockspass" || k == "socksuser") it.value() = "***";
  }
  return "setAccMetric " + j.dump();
}

std::string HandleDebugCommand(const std::string& line, DebugSources& src, const std::string& gatewayList) {
  // Only the first space separates, so the argument may contain spaces itself. Without a space the
  // argument is empty.
  const auto sp = line.find(' ');
  const std::string cmd = line.substr(0, sp);
  const std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  // Null when there is no metric service; the commands that need it then return an empty reply,
  // and the client just sees the connection close.
  auto* metric = src.Metric();
  if (cmd == "dumpCIDs") return src.InstanceDump("CID", arg).value_or("");
  if (cmd == "dumpPathStats") return src.InstanceDump("path", arg).value_or("");
  if (cmd == "dumpStreamStats") return src.InstanceDump("stream", arg).value_or("");
  if (cmd == "memStats") return DumpMemStats();
  if (cmd == "dumpRules") return src.RuleDump().value_or("");
  if (cmd == "freeOSMem") return ForceFreeOSMem();
  if (cmd == "getMetric") {
    if (!metric) return {};
    std::string out;
    for (const auto& [name, s] : metric->GetMetricSummary(arg)) out += fmt::format("{}: {}\n\n", name, FormatSummary(s));
    return out;
  }
  if (cmd == "profiling") {
    if (auto r = src.StartProfiling(); !r) return "start profiling failed: " + r.error().message() + "\n";
    return "start profiling success\n";
  }
  if (cmd == "updateAcc") {
    if (!metric) return {};
    metric->UpdateAccMode("");
    return "OK\n";
  }
  if (cmd == "dumpMetric") {
    if (!metric) return {};
    // The sources' own text takes precedence over the metric server's.
    auto text = src.DumpProbeStats();
    return text ? *text : metric->DumpProbeStats();
  }
  if (cmd == "dumpChecker") {
    if (!metric) return {};
    auto text = src.DumpCheckerStats();
    return text ? *text : metric->DumpCheckerStats();
  }
  if (cmd == "showConfig") {
    if (auto s = src.InstanceStatus()) return *s;
    return fmt::format("{{\"ready\": false, \"GatewayList\": \"{}\"}}", gatewayList);
  }
  if (cmd == "stopMetric") {
    if (!metric) return {};
    metric->Stop();
    return "OK\n";
  }
  if (cmd == "startMetric") {
    if (!metric) return {};
    // Start runs on a detached thread so that the reply does not wait for it; "OK" means launched,
    // not finished. The thread holds a plain pointer, so the metric server must outlive it.
    std::thread([metric] { metric->Start(); }).detach();
    return "OK\n";
  }
  if (cmd == "stopSession") {
    auto r = src.StopInstance();
    if (!r) return "no instance created\n";
    if (!*r) return r->error().message() + "\n";
    return "ok\n";
  }
  if (cmd == "setAccMetric" || cmd == "setPhyMetric") {
    if (!metric || arg.empty()) return {};
    if (cmd == "setAccMetric") {
      auto e = DecodeAccEvent(arg);
      if (!e) return fmt::format("unknown metric event {}, err: {}\n", arg, e.error().message());
      metric->SentMetricAccEvent(*e);
    } else {
      auto e = DecodePhyEvent(arg);
      if (!e) return fmt::format("unknown metric event {}, err: {}\n", arg, e.error().message());
      metric->SentMetricPhyEvent(*e);
    }
    return "OK\n";
  }
  if (cmd == "setProbeAddr") {
    if (!metric) return {};
    std::vector<std::string> addrs;
    std::size_t start = 0;
    // Splits at semicolons and keeps empty pieces: "a;b" gives "a" and "b", "a;" gives "a" and "",
    // and an empty argument gives one empty address.
    for (;;) {
      const auto semi = arg.find(';', start);
      addrs.push_back(arg.substr(start, semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    metric->SetProbeAddrs(addrs);
    return fmt::format("add probe addrs: [{}] ok\n", fmt::join(addrs, " "));
  }
  if (cmd == "dumpMetricCfg") return src.MetricConfig();
  if (cmd == "showStackStats") return src.StackStats().value_or("");
  if (cmd == "setT2AccProbeAddr") {
    if (!metric) return {};
    metric->SetT2AccProbeAddr(arg);
    return fmt::format("set T2Acc probe addr: {} ok\n", arg);
  }
  std::string reply = fmt::format("receive unknown module: {}\n", cmd);
  LOG_ERROR("{}", reply);
  return reply;
}

// Filled by Listen before any thread sees it. After that only the two atomics change, so the other
// members are read without a lock. `active` counts the connections being served.
struct DebugSocket::State {
  int fd = -1;
  std::atomic<bool> closing{false};
  std::atomic<int> active{0};
  std::shared_ptr<DebugSources> sources;
  DebugSocketOptions options;
};

namespace {

void WriteStringMsg(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    // A send may take fewer bytes than offered, so the offset advances by the returned count;
    // 10000 bytes need at least three calls (4096, 4096, 1808). MSG_NOSIGNAL makes a vanished
    // client an error here instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd, text.data() + off, std::min<std::size_t>(4096, text.size() - off), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("write {} to client err: {}", text, std::strerror(errno));
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

// Serves one connection and closes it on every way out.
void HandleClientCliMsg(std::shared_ptr<DebugSocket::State> st, int fd) {
  // Pairs with the fetch_add in AcceptLoop: the slot is given back together with the descriptor,
  // also when an exception unwinds. The reference stays valid because the parameter `st` outlives
  // this local.
  struct Closer {
    int fd;
    DebugSocket::State& st;
    ~Closer() {
      ::close(fd);
      st.active.fetch_sub(1);
    }
  } closer{fd, *st};
  const auto ms = st->options.readTimeout.count();
  // 1500 ms becomes 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The socket timeout starts anew with each recv, so a client sending single bytes could hold its
  // slot indefinitely. This deadline covers the whole line.
  const auto deadline = std::chrono::steady_clock::now() + st->options.readTimeout;
  std::string line;
  char buf[4096];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG_ERROR("read string err {}", "read deadline exceeded");
      return;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream also ends the line: text sent without a line feed is still run as a command.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("read string err {}", errno == EAGAIN || errno == EWOULDBLOCK ? "read deadline exceeded" : std::strerror(errno));
      return;
    }
    // Earlier chunks held no line feed, so searching the new one is enough. Whatever follows the
    // line feed in the buffer is dropped.
    const auto lf = std::string_view(buf, static_cast<std::size_t>(n)).find('\n');
    line.append(buf, lf == std::string_view::npos ? static_cast<std::size_t>(n) : lf + 1);
    // Tested before leaving the loop, so a complete line that is too long is refused as well. The
    // line feed counts towards the limit.
    if (line.size() > st->options.maxLine) {
      LOG_ERROR("read string err line longer than {} bytes", st->options.maxLine);
      return;
    }
    if (lf != std::string_view::npos) break;
  }
  while (!line.empty() && line.back() == '\n') line.pop_back();
  LOG_INFO("recv msg {}", DebugLineForLog(line));
  const std::string reply = HandleDebugCommand(line, *st->sources, st->options.gatewayList);
  if (!reply.empty()) WriteStringMsg(fd, reply);
}

void AcceptLoop(std::shared_ptr<DebugSocket::State> st) {
  while (!st->closing.load()) {
    const int c = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The destructor's shutdown makes accept4 fail; `closing`, set before it, tells that wake-up
      // from a real error.
      if (st->closing.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      LOG_ERROR("cli socket accept err: {}", std::strerror(errno));
      // A lasting error, such as running out of descriptors, would otherwise spin this loop and
      // flood the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // fetch_add returns the count before this connection: with a limit of 32, the 33rd reads 32
    // and is turned away. Counting here, not in the new thread, keeps a burst from slipping past
    // the limit.
    if (st->active.fetch_add(1) >= st->options.maxConnections) {
      st->active.fetch_sub(1);
      LOG_ERROR("cli socket: more than {} connections, closing one", st->options.maxConnections);
      ::close(c);
      continue;
    }
    try {
      std::thread(HandleClientCliMsg, st, c).detach();
    } catch (const std::system_error& e) {
      // No thread started, so no Closer exists to give back the slot and the descriptor.
      st->active.fetch_sub(1);
      ::close(c);
      LOG_ERROR("cli socket: no task for a connection: {}", e.what());
    }
  }
}

}  // namespace

common::Result<std::unique_ptr<DebugSocket>> DebugSocket::Listen(const std::string& host, int port,
                                                                 std::shared_ptr<DebugSources> sources,
                                                                 DebugSocketOptions options) {
  LOG_INFO("CLI socket listen on {}:{}", host, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The range check comes before the narrowed port is used: 65536 would wrap to 0 and bind any
  // free port. inet_pton takes only dotted IPv4, so a host name is refused.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return common::Fail(fmt::format("bad listen address {}:{}", host, port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(fmt::format("socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Copied first because close may overwrite errno.
    const std::string err = std::strerror(errno);
    ::close(fd);
    return common::Fail(fmt::format("listen tcp {}:{}: {}", host, port, err));
  }
  // Reads the bound address back, so that Port() gives the real number when port 0 was asked for.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::unique_ptr<DebugSocket> s(new DebugSocket());
  s->state_ = std::make_shared<State>();
  s->state_->fd = fd;
  s->state_->sources = std::move(sources);
  s->state_->options = std::move(options);
  s->port_ = ntohs(addr.sin_port);
  // Started last, since the acceptor reads the state at once.
  s->acceptor_ = std::thread(AcceptLoop, s->state_);
  return s;
}

DebugSocket::~DebugSocket() {
  if (!state_) return;
  // The order matters: the flag first, then the shutdown that wakes accept4, then the join.
  // Closing the descriptor before the join could let its number be reused while the acceptor still
  // accepts on it. Connection threads are not waited for.
  state_->closing.store(true);
  ::shutdown(state_->fd, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(state_->fd);
}

void StartCliSock(int port, std::shared_ptr<DebugSources> sources, DebugSocketOptions options) {
  auto s = DebugSocket::Listen("127.0.0.1", port, std::move(sources), std::move(options));
  if (!s) {
    LOG_ERROR("cli socket listen err {}", s.error().message());
    return;
  }
  // The socket lives as long as the process.
  static std::mutex mu;
  // A further call adds a socket beside the earlier ones. Normal process exit destroys the vector
  // and so joins the acceptors.
  static std::vector<std::unique_ptr<DebugSocket>> sockets;
  std::lock_guard lock(mu);
  sockets.push_back(std::move(*s));
}

}  // namespace mpcore::cmd

namespace mpcore::cmd {

void ForwardingDebugSources::SetTarget(std::shared_ptr<DebugSources> target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
}

// Hands out a shared pointer taken under the lock, so the forwarded call runs without the lock and
// its target survives a SetTarget in the meantime.
std::shared_ptr<DebugSources> ForwardingDebugSources::Current() {
  std::lock_guard lock(mu_);
  return target_ ? target_ : fallback_;
}

// With neither target nor fallback, this and the forwards below answer as the DebugSources
// defaults do.
std::optional<std::string> ForwardingDebugSources::InstanceDump(const std::string& kind, const std::string& filter) {
  auto s = Current();
  return s ? s->InstanceDump(kind, filter) : std::nullopt;
}
std::optional<std::string> ForwardingDebugSources::RuleDump() {
  auto s = Current();
  return s ? s->RuleDump() : std::nullopt;
}
std::optional<std::string> ForwardingDebugSources::InstanceStatus() {
  auto s = Current();
  return s ? s->InstanceStatus() : std::nullopt;
}
std::optional<common::Result<void>> ForwardingDebugSources::StopInstance() {
  auto s = Current();
  return s ? s->StopInstance() : std::nullopt;
}
speedtest::MetricServer* ForwardingDebugSources::Metric() {
  auto s = Current();
  return s ? s->Metric() : nullptr;
}
std::optional<std::string> ForwardingDebugSources::DumpProbeStats() {
  auto s = Current();
  return s ? s->DumpProbeStats() : std::nullopt;
}
std::optional<std::string> ForwardingDebugSources::DumpCheckerStats() {
  auto s = Current();
  return s ? s->DumpCheckerStats() : std::nullopt;
}
std::optional<std::string> ForwardingDebugSources::StackStats() {
  auto s = Current();
  return s ? s->StackStats() : std::nullopt;
}
std::string ForwardingDebugSources::MetricConfig() {
  auto s = Current();
  return s ? s->MetricConfig() : std::string();
}
common::Result<void> ForwardingDebugSources::StartProfiling() {
  auto s = Current();
  return s ? s->StartProfiling() : common::Fail("no profiling endpoint in this process");
}

}  // namespace mpcore::cmd
