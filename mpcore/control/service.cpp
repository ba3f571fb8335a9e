/*
 * Answers the calls of a control stream through handlers registered on an RpcServer that lives
 * inside the Serve coroutine. Every handler is wrapped so that the configured delay runs first;
 * the failure switches are atomics read afresh on each call, so other threads can flip them while
 * a stream is served. Auth and session reports end in Bind, which writes a map under the mutex
 * that Binding and Forget also take. ParseHosts and ParseHostPort turn text into the lookup table
 * and the address Bind stores. Handlers hold a plain `this`, so the service must outlive its
 * running handlers.
 */
#include "mpcore/control/service.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <utility>

#include "common/typedvalue/rpc.h"

namespace mpcore::control {

using common::Fail;
using common::Result;
using common::typedvalue::RpcServer;

namespace {

// Blank and comment lines count towards this bound too.
constexpr size_t kMaxHostLines = 65536;
// At this bound new sessions are not recorded, while recorded ones can still be updated.
constexpr size_t kMaxBindings = 65536;

// Returns a view into the same text, so the caller's buffer must stay alive. Dropping '\r' makes
// files with CRLF line ends parse like the others.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The tuple form hands back the wait's error code instead of throwing, so a cancelled timer merely
// ends the sleep early.
asio::awaitable<void> Sleep(common::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

Result<Hosts> ParseHosts(std::string_view text) {
  Hosts hosts;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0 and the same
    // text would be read again.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (++lineNo > kMaxHostLines) return Fail("hosts: more than 65536 lines");
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words;
    // Trimming before each word means a word never starts with a separator, so `end` is never 0
    // and each round consumes something.
    for (line = Trim(line); !line.empty(); line = Trim(line)) {
      const size_t end = line.find_first_of(" \t");
      words.push_back(line.substr(0, end));
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    if (words.empty()) continue;
    if (words.size() < 2) return Fail("hosts: line " + std::to_string(lineNo) + ": no name");
    asio::error_code ec;
    const auto addr = asio::ip::make_address(std::string(words[0]), ec);
    if (ec) return Fail("hosts: line " + std::to_string(lineNo) + ": bad address " + std::string(words[0]));
    for (size_t i = 1; i < words.size(); ++i) hosts[std::string(words[i])].push_back(addr);
  }
  return hosts;
}

// Splits at the last colon, so "[2001:db8::7]:80" gives the host "[2001:db8::7]" and the port
// "80".
Result<common::conn::Endpoint> ParseHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Without brackets an IPv6 address and its port can't be told apart: "2001:db8::1:443" could be
  // an address alone.
  if (!bracketed && host.find(':') != std::string_view::npos) return Fail("too many colons in address");
  unsigned p = 0;
  // Parsing into a wider type lets 65536 reach the range check instead of being cut to 0. The end
  // pointer must reach the end of the text, so "80x" fails.
  const auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || err != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return Fail("invalid port");
  }
  asio::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec || (bracketed && !addr.is_v6())) return Fail("invalid address");
  return common::conn::Endpoint(addr, static_cast<uint16_t>(p));
}

ControlService::ControlService(ControlConfig config) : config_(std::move(config)) {}

// Only cancels; it does not wait for running Serve coroutines.
ControlService::~ControlService() { Shutdown(); }

std::optional<DeviceBinding> ControlService::Binding(uint64_t sessionId) const {
  std::lock_guard lock(mu_);
  auto it = bindings_.find(sessionId);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

void ControlService::Forget(uint64_t sessionId) {
  std::lock_guard lock(mu_);
  bindings_.erase(sessionId);
}

// The binding starts with the stream's remote address, and `realAddr` replaces it only if it
// parses; an empty or malformed one leaves the remote address in place.
void ControlService::Bind(uint64_t sessionId, bool ppv2, bool toa, std::string_view realAddr,
                          const common::conn::Endpoint& remote) {
  DeviceBinding b{ppv2, toa, remote};
  if (auto parsed = ParseHostPort(realAddr)) b.realAddr = *parsed;
  std::lock_guard lock(mu_);
  if (bindings_.size() >= kMaxBindings && !bindings_.contains(sessionId)) return;
  bindings_[sessionId] = b;
}

asio::awaitable<void> ControlService::Serve(uint64_t sessionId, std::shared_ptr<common::conn::StreamConn> conn) {
  // Read before `conn` is moved into the server; the handlers keep copies.
  const common::conn::Endpoint remote = conn->RemoteAddr();
  // Ends with the stream's reading (or the service): a held heartbeat must not keep a stream
  // and its session after the device has gone.
  const common::async::CancelToken ended = stop_.Child();
  RpcServer server;
  // Every answer first waits the configured delay.
  auto delayed = [this](auto body) {
    // A lambda coroutine reads its captures from the lambda object, not from its own frame, so the
    // registered handler must stay alive until its calls have ended.
    return [this, body = std::move(body)](Value args) -> asio::awaitable<Result<Value>> {
      if (const int64_t ns = replyDelayNs_.load(); ns > 0) co_await Sleep(std::chrono::nanoseconds(ns));
      co_return co_await body(std::move(args));
    };
  };

  server.Register(kAuth, AuthArgs::Type(), AuthReply::Type(),
                  delayed([this, sessionId, remote](Value v) -> asio::awaitable<Result<Value>> {
                    // The switch comes before the token check, so an injected failure also hides
                    // an unknown token.
                    switch (authFailure_.load()) {
                      case AuthFailure::kAuthFailed:
                        co_return Fail("auth failed");
                      case AuthFailure::kGatewayMax:
                        co_return Fail("gateway max");
                      case AuthFailure::kNone:
                        break;
                    }
                    const auto args = AuthArgs::From(v);
                    if (!config_.tokens.contains(args.token)) co_return Fail("auth failed: unknown token");
                    Bind(sessionId, args.ppv2, args.toa, args.realAddr, remote);
                    const AuthReply reply{.status = 0, .ability = kAbilityAuthCode};
                    co_return reply.ToValue();
                  }));
  server.Register(kRiruzeAuth, PrivateAuthArgs::Type(), nullptr,
                  delayed([this](Value v) -> asio::awaitable<Result<Value>> {
                    if (authFailure_.load() == AuthFailure::kAuthFailed) co_return Fail("auth failed");
                    if (authFailure_.load() == AuthFailure::kGatewayMax) co_return Fail("gateway max");
                    // All three fields must match. Without a configured key every call fails, and
                    // success binds no session.
                    if (!config_.riruzeKey || !(*config_.riruzeKey == PrivateAuthArgs::From(v))) {
                      co_return Fail("auth failed: unknown key");
                    }
                    co_return Value{};
                  }));
  server.Register(kHeartbeat, HeartbeatArgsType(), nullptr,
                  delayed([this, ended](Value) -> asio::awaitable<Result<Value>> {
                    if (heartbeatSilent_.load()) {
                      co_await ended.AsyncWait(asio::experimental::as_tuple(asio::use_awaitable));
                      // Cancelling `stop_` also cancels its child `ended`, so the wait alone can't
                      // tell the two causes apart; `stop_` is asked for the reason.
                      co_return Fail(stop_.Cancelled() ? "service stopped" : "control stream ended");
                    }
                    co_return Value{};
                  }));
  server.Register(kReportNewSession, ReportSessionArgs::Type(), nullptr,
                  delayed([this, remote](Value v) -> asio::awaitable<Result<Value>> {
                    const auto args = ReportSessionArgs::From(v);
                    if (!config_.tokens.contains(args.token)) co_return Fail("auth failed: unknown token");
                    // Binds the session named in the report, not the one this stream belongs to;
                    // the fallback address is still this stream's.
                    Bind(args.sessionId, args.ppv2, args.toa, args.realAddr, remote);
                    co_return Value{};
                  }));
  server.Register(kReportBizInfo, ReportBizInfoArgs::Type(), ReportBizInfoReply::Type(),
                  delayed([this](Value) -> asio::awaitable<Result<Value>> {
                    if (bizRefused_.load()) {
                      // A refusal is a successful call whose reply carries the status, not a call
                      // error.
                      const ReportBizInfoReply refused{.status = 1, .errMsg = "business report refused"};
                      co_return refused.ToValue();
                    }
                    const ReportBizInfoReply accepted;
                    co_return accepted.ToValue();
                  }));
  server.Register(kLookupIP, LookupArgs::Type(), LookupReply::Type(),
                  delayed([this](Value v) -> asio::awaitable<Result<Value>> {
                    const auto args = LookupArgs::From(v);
                    // The name must match exactly, including case; addresses are returned in the
                    // order of the hosts table.
                    auto it = config_.hosts.find(args.host);
                    if (it == config_.hosts.end()) co_return Fail("lookup " + args.host + ": no such host");
                    LookupReply reply;
                    for (const auto& a : it->second) {
                      if (a.is_v4()) {
                        const auto b = a.to_v4().to_bytes();
                        reply.ips.emplace_back(b.begin(), b.end());
                      } else {
                        const auto b = a.to_v6().to_bytes();
                        reply.ips.emplace_back(b.begin(), b.end());
                      }
                    }
                    co_return reply.ToValue();
                  }));
  server.Register(kStatus, StatusArgsType(), nullptr,
                  delayed([](Value) -> asio::awaitable<Result<Value>> { co_return Value{}; }));
  (void)co_await server.Serve(std::move(conn));
  // Wakes heartbeats still held, which then fail with "control stream ended" unless the service
  // was stopped.
  ended.Cancel();
}

}  // namespace mpcore::control
