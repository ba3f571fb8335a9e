/*
 * Runs one client instance: it dials a control channel over a pooled session, authenticates, keeps
 * the channel alive, reports new sessions and gives the flow dispatch its ways out. New checks the
 * configuration and wires the parts, Start dials with retries and then spawns the background
 * tasks, and Stop wakes those tasks and waits for them. State such as `client_`, `sessions_` and
 * `tasks_` belongs to the strand, so the public coroutines that need it hop there with co_spawn.
 * Stop can run during any wait, which is why the tasks look at `stopped_` again after waiting.
 */
#include "mpcore/multipath/instance.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#include "common/async/wait.h"
#include "common/build_info.h"
#include "common/log.h"
#include "common/net/link_events.h"
#include "common/text.h"
#include "mpcore/control/records.h"
#include "mpcore/plugin/rimgate/rimgate.h"
#include "mpcore/proxy/relay_conn.h"
#include "mpcore/proxy/settings.h"

namespace mpcore::multipath {

using common::Result;
using common::typedvalue::RpcClient;
using common::typedvalue::TypeRef;
using common::typedvalue::Value;
using rule::SpeedMode;

namespace {

// An empty secret prints as nothing, so the log shows whether one was set without showing it or
// its length.
const char* Mask(const std::string& secret) { return secret.empty() ? "" : "******"; }

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A given configuration is taken whole, not merged: fields it leaves unset do not receive the
// values below. New, ShowConfig and GetConfig all go through here, so the status texts agree with
// what the sessions were set up with.
rodudo::Config QuicDefaults(const std::optional<rodudo::Config>& given) {
  if (given) return *given;
  rodudo::Config c;
  c.HandshakeTimeout = std::chrono::seconds(5);
  c.IdleTimeout = std::chrono::seconds(30);
  c.KeepAlive = true;
  c.CreatePaths = true;
  return c;
}

// The QUIC settings as the log line shows them.
std::string QuicText(const rodudo::Config& q) {
  std::vector<std::string> ifaces;
  // Two interfaces a and b with priorities 1 and 2 come out as "a:1 b:2" between the brackets.
  for (const auto& [name, attrs] : q.AggregatedIfaces) ifaces.push_back(fmt::format("{}:{}", name, attrs.Priority));
  return fmt::format(
      "{{ClientVersion:{} HandshakeTimeout:{} IdleTimeout:{} KeepAlive:{} CacheHandshake:{} CreatePaths:{} "
      "AggregatedIfaces:map[{}] SchMode:{} DisableEncryption:{} CheckLatestRTT:{} CongestionControl:{} "
      "DisableConnectionFlowControl:{} DisablePacing:{} DisableReinject:{} EnableEnhancedDatagram:{} "
      "EnableSinglePathSmoothing:{} PathIdleTimeout:{} EnableMultipathHandshake:{} EnableDatagramRetransmit:{} "
      "ExtendedConfig:{}}}",
      q.ClientVersion, common::FormatDuration(q.HandshakeTimeout), common::FormatDuration(q.IdleTimeout), q.KeepAlive,
      q.CacheHandshake, q.CreatePaths, Join(ifaces, " "), static_cast<int>(q.SchMode), q.DisableEncryption,
      q.CheckLatestRTT, q.CongestionControl, q.DisableConnectionFlowControl, q.DisablePacing, q.DisableReinject,
      q.EnableEnhancedDatagram, q.EnableSinglePathSmoothing, q.PathIdleTimeout, q.EnableMultipathHandshake,
      q.EnableDatagramRetransmit, q.ExtendedConfig);
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string StatusJson(const Status& s) {
  nlohmann::ordered_json j;
  // "ready" is always written, while empty texts, an empty interface list and a false Datagram are
  // left out. The ordered JSON type keeps the keys in the order they are set here.
  j["ready"] = s.Ready;
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  str("deviceID", s.DeviceID);
  str("UUID", s.UUID);
  str("SwVerson", s.SwVerson);
  str("Gateway", s.Gateway);
  str("GatewayList", s.GatewayList);
  if (!s.Interfaces.empty()) j["Interfaces"] = s.Interfaces;
  str("CongestionAlgo", s.CongestionAlgo);
  str("ScheduleMode", s.ScheduleMode);
  if (s.Datagram) j["Datagram"] = true;
  str("DeviceKey", s.DeviceKey);
  str("CID", s.CID);
  // The replace handler turns invalid UTF-8 into a replacement character; the default handler
  // would throw on it.
  return j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
}

std::string ConfigText(const Config& c) {
  const auto& p = c.Proxy;
  const auto& t = c.Transport;
  // Placeholders and arguments are paired by position, so a new field must be added at the same
  // place in both. Secrets have to pass through Mask, because New writes this text to the log.
  return fmt::format(
      "{{Mode:{} PaaSConfig:{{Token:{}}} RiruzeConfig:{{KeyID:{} CipherText:{} Signature:{}}} "
      "ProxyConfig:{{Mpm:{} TcpConfig:{{Direct:{}}} UdpConfig:{{Direct:{} DNSDirect:{} EnableDatagram:{} MaxDist:{} "
      "Timeout:{} MaxSndBuffer:{} ProbePort:{}}} MaxReconnectTimeout:{} BindIfName:{} T2Acc:{} T2Out:{} T2APP:{} "
      "Rimgate:{} RimgateGW:{} RimgateToken:{} AuthCode:{} QOLTAuthCode:{} QOLTPort:{} EnableObfuscated:{} "
      "EncryptSign:{} PPv2:{} TOA:{} RealAddr:{}}} TransportConfig:{{SessionNum:{} MultipathServer:[{}] "
      "MaxRetryTimes:{} EnablePriority:{} CaFile:{} ServerName:{}}} ReportTelvane:{}}}",
      c.Mode, Mask(c.PaaS.Token), Mask(c.Riruze.KeyID), Mask(c.Riruze.CipherText), Mask(c.Riruze.Signature), p.Mpm,
      p.Tcp.Direct, p.Udp.Direct, p.Udp.DNSDirect, p.Udp.EnableDatagram, p.Udp.MaxDist,
      common::FormatDuration(p.Udp.Timeout), p.Udp.MaxSndBuffer, p.Udp.ProbePort,
      common::FormatDuration(p.MaxReconnectTimeout), p.BindIfName, p.T2.T2Acc, p.T2Out, p.T2APP, p.Rimgate,
      p.RimgateGW, Mask(p.RimgateToken), Mask(p.AuthCode), Mask(p.QOLTAuthCode), p.QOLTPort, p.EnableObfuscated,
      Mask(p.EncryptSign), p.PPv2, p.TOA, p.RealAddr, t.SessionNum, Join(t.MultipathServer, " "), t.MaxRetryTimes,
      t.EnablePriority, t.Tls.CaFile, t.Tls.ServerName, static_cast<bool>(c.ReportTelvane));
}

// Shares ownership of the two atomics with the instance, so a flow wrapper that outlives the
// instance still reads valid switches. Mpm is a plain copy and stays fixed for the life of the
// instance.
class Instance::Switches_ final : public FlowSwitches {
 public:
  Switches_(std::shared_ptr<std::atomic<bool>> tcp, std::shared_ptr<std::atomic<bool>> udp, bool mpm)
      : tcp_(std::move(tcp)), udp_(std::move(udp)), mpm_(mpm) {}
  bool TcpDirect() const override { return tcp_->load(); }
  bool UdpDirect() const override { return udp_->load(); }
  bool Mpm() const override { return mpm_; }

 private:
  std::shared_ptr<std::atomic<bool>> tcp_, udp_;
  bool mpm_;
};

// Leaves the object half built: the pool, lists, timers and gateway address are filled in by New.
// The switch members are initialised from `config_`, and `switches_` from them, so the class must
// declare these members in that order.
Instance::Instance(asio::any_io_executor ex, Config config, ErrorHandler onError, rule::RuleTables& rules,
                   std::unique_ptr<SessionDialer> dialer)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      config_(std::move(config)),
      on_error_(std::move(onError)),
      rules_(rules),
      dialer_(std::move(dialer)),
      tcp_direct_(std::make_shared<std::atomic<bool>>(config_.Proxy.Tcp.Direct)),
      udp_direct_(std::make_shared<std::atomic<bool>>(config_.Proxy.Udp.Direct)),
      switches_(std::make_shared<Switches_>(tcp_direct_, udp_direct_, config_.Proxy.Mpm)),
      handler_(*this) {}

Instance::~Instance() = default;

// Cheap checks of the configuration come first, so a bad one fails before anything is created.
// Nothing is dialled here; that is left to Start.
Result<std::shared_ptr<Instance>> Instance::New(asio::any_io_executor ex, Config config, ErrorHandler onError,
                                                rule::RuleTables& rules, std::unique_ptr<SessionDialer> dialer) {
  if (config.Transport.SessionNum < 1) return common::Fail("SessionNum must be at least 1");
  if (config.Transport.MultipathServer.empty()) return common::Fail("no gateway address");
  // The first server alone becomes `gateway_`, the address given to pooled connections; the pool
  // receives the whole list.
  auto gateway = ParseGatewayAddress(config.Transport.MultipathServer.front());
  if (!gateway) return common::Fail(gateway.error());
  LOG_DEBUG("instance config: {}", ConfigText(config));
  // The sessions' path report lines go to this sender from now on (RodudoDialer installs the
  // hook on every session).
  if (config.ReportTelvane) SetReportSender(config.ReportTelvane);
  // Has to be worked out before `config` is moved into the instance below; from there on the
  // settings are read from `config_`.
  const rodudo::Config quic = QuicDefaults(config.Transport.QuicConfig);
  if (!dialer) {
    // A caller that passes a dialer, such as a test, replaces this one entirely.
    dialer = std::make_unique<RodudoDialer>(ex, quic, config.Transport.Tls);
  }
  std::shared_ptr<Instance> self(new Instance(ex, std::move(config), std::move(onError), rules, std::move(dialer)));
  self->gateway_ = *gateway;
  self->path_config_ = quic;

  auto t2 = T2Lists::New(self->config_.Proxy.T2);
  if (!t2) return common::Fail(t2.error());
  self->t2_ = std::make_unique<T2Lists>(std::move(*t2));

  SessionPoolConfig pc;
  pc.SessionNum = self->config_.Transport.SessionNum;
  pc.MultipathServer = self->config_.Transport.MultipathServer;
  pc.Base.CreatePaths = quic.CreatePaths;
  pc.Base.CheckLatestRTT = quic.CheckLatestRTT;
  pc.Base.SchMode = static_cast<int>(quic.SchMode);
  pc.Base.EnableEnhancedDatagram = quic.EnableEnhancedDatagram;
  pc.Seed = std::random_device{}();
  auto pool = SessionPool::New(self->strand_, pc, *self->dialer_, rules);
  if (!pool) return common::Fail(pool.error());
  self->pool_ = std::move(*pool);
  // The instance owns the pool and the pool owns these callbacks, so a shared pointer in them
  // would form a cycle and the instance would never be freed. Locking the weak pointer also keeps
  // the instance alive while a callback runs.
  std::weak_ptr<Instance> weak = self;
  self->pool_->on_error = [weak](const common::Error& e) {
    if (auto s = weak.lock(); s && s->on_error_) s->on_error_(e);
  };
  self->pool_->on_new_session = [weak](SpeedMode, std::shared_ptr<PooledSession> session) {
    if (auto s = weak.lock()) s->OfferSession(std::move(session));
  };

  const auto& p = self->config_.Proxy;
  self->rimgate_ = std::make_unique<plugin::rimgate::Rimgate>(p.RimgateGW, p.RimgateToken);
  self->bind_.BindIfName = p.BindIfName;
  // Direct sockets choose among the same interface names that the sessions aggregate; priorities
  // are not passed on.
  for (const auto& [name, attrs] : quic.AggregatedIfaces) self->bind_.AggregatedIfaces.push_back(name);
  self->relay_.EnableObfuscated = p.EnableObfuscated;
  self->relay_.EncryptSign.assign(p.EncryptSign.begin(), p.EncryptSign.end());
  // These two timers serve as signals: set to the end of time they do not fire by themselves, and
  // cancel() wakes whoever waits on them.
  self->report_signal_ = std::make_unique<asio::steady_timer>(self->strand_, asio::steady_timer::time_point::max());
  self->tasks_done_ = std::make_unique<asio::steady_timer>(self->strand_, asio::steady_timer::time_point::max());
  return self;
}

asio::awaitable<Result<std::shared_ptr<Instance>>> Instance::StartInstance(asio::any_io_executor ex, Config config,
                                                                         ErrorHandler onError,
                                                                         rule::RuleTables& rules,
                                                                         std::unique_ptr<SessionDialer> dialer) {
  auto inst = New(ex, std::move(config), std::move(onError), rules, std::move(dialer));
  if (!inst) co_return common::Fail(inst.error());
  auto r = co_await (*inst)->Start();
  if (!r) {
    // Stop also marks the instance as stopped, so one that failed here cannot be started again.
    co_await (*inst)->Stop();
    co_return common::Fail(r.error());
  }
  co_return *inst;
}

// ---- start and stop ----

asio::awaitable<Result<void>> Instance::Start() {
  // Holds the instance alive until the coroutine on the strand has finished, even if the caller
  // drops its own pointer meanwhile.
  auto self = shared_from_this();
  auto r = co_await asio::co_spawn(strand_, self->DoStart(), asio::use_awaitable);
  co_return r;
}

asio::awaitable<Result<void>> Instance::DoStart() {
  // `starting_` covers the time in which an attempt is suspended and `running_` is still false; a
  // second Start in that window is refused.
  if (running_.load() || starting_) co_return common::Fail("instance already started");
  if (stopped_) co_return common::Fail("instance stopped");
  const int max = config_.Transport.MaxRetryTimes;
  if (max < 0) co_return common::Fail("MaxRetryTimes must not be negative");
  starting_ = true;
  LOG_INFO("main package version: {}", common::kProductVersion);
  LOG_INFO("quic version: {}", common::kRepoVersion);
  LOG_INFO("multipath-core version: {}", common::kRepoVersion);
  // The relay framing batches UDP frames over streams by these limits from now on.
  const auto& udp = config_.Proxy.Udp;
  proxy::SetUdpBatching({udp.MaxDist, udp.Timeout, udp.MaxSndBuffer});
  common::Error last("instance stopped");
  common::Duration pause = config_.Timers.RetryPauseMin;
  for (int i = 0;; ++i) {
    // Zero means no limit. With 3, attempts run for i = 0, 1 and 2; at i = 3 the loop ends and the
    // error of the last attempt is returned.
    if (max > 0 && i >= max) break;
    if (i > 0) {
      if (!co_await Sleep(pause)) {
        last = common::Error("instance stopped");
        break;
      }
      // The first retry waits the minimum and each later one twice as long up to the maximum: with
      // 1 s and 5 s the pauses are 1, 2, 4, 5, 5 s.
      pause = std::min(pause * 2, config_.Timers.RetryPauseMax);
    }
    if (stopped_) {
      last = common::Error("instance stopped");
      break;
    }
    start_attempts_.fetch_add(1);
    // Clears what an earlier attempt left in the pool. This is not final, as DialCtl opens a
    // connection on the same pool right after.
    pool_->Stop();
    auto c = co_await DialCtl();
    if (!c) {
      last = c.error();
      LOG_ERROR("start attempt {} failed: {}", i + 1, last.message());
      continue;
    }
    // Stored before Init waits on it, so that DoStop can close the client and cut the exchange
    // short.
    client_ = *c;
    auto a = co_await Init(client_);
    if (!a) {
      last = a.error();
      LOG_ERROR("start attempt {} failed: {}", i + 1, last.message());
      co_await ReleaseControl();
      // The decision rests on the message text. "auth failed: not support AuthCode" ends the loop
      // at once, while "auth timeout" does not contain the phrase and is retried. Rewording these
      // errors changes the retry behaviour.
      if (Contains(last.message(), "auth failed")) break;
      continue;
    }
    // Stop may have run while Init was waiting. Without this check the instance would be marked
    // running and start tasks after it had been shut down.
    if (stopped_) {
      last = common::Error("instance stopped");
      break;
    }
    running_.store(true);
    starting_ = false;
    // Mode 0 gets heartbeats and session reports, mode 2 heartbeats alone, and other modes
    // neither.
    if (config_.Mode == 0 || config_.Mode == 2) StartTask(&Instance::HeartbeatTask);
    if (config_.Mode == 0) StartTask(&Instance::ReportTask);
    if (path_config_.CreatePaths && !path_config_.AggregatedIfaces.empty()) StartTask(&Instance::LocalAddrTask);
    if (config_.Proxy.T2.T2Acc) {
      proxy::StartDNSSniff();
      StartTask(&Instance::DnsSniffTask);
    }
    co_return Result<void>{};
  }
  // Every break of the loop ends up here. The client and the pool are shut down but `stopped_` is
  // left as it is, so after a plain failure Start may be called again.
  starting_ = false;
  if (client_) client_->Close();
  client_.reset();
  pool_->Stop();
  co_return common::Fail(last);
}

asio::awaitable<void> Instance::Stop() {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, self->DoStop(), asio::use_awaitable);
}

asio::awaitable<void> Instance::DoStop() {
  // Set before anything is woken, so that a task resumed by the cancellations below finds it true
  // and leaves its loop.
  stopped_ = true;
  stop_token_.Cancel();
  // Cancelling does not run the waiting coroutines on the spot; they resume later and then erase
  // their entry, so the set does not change under this loop.
  for (auto* t : sleepers_) t->cancel();
  report_signal_->cancel();
  if (link_events_) link_events_->cancel();
  pool_->Stop();
  running_.store(false);
  // Makes OfferSession turn down sessions that the pool still announces after this point.
  channel_closed_ = true;
  sessions_.clear();
  if (client_) client_->Close();
  // The last task to end cancels `tasks_done_`. The count is tested again after each wake-up, and
  // before the first wait, when there may be no task at all. A background task must not await Stop
  // itself, since it would be waiting for its own end.
  while (tasks_ > 0) {
    co_await tasks_done_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // Dropped only now, because tasks that were still finishing could read `client_`.
  client_.reset();
}

void Instance::StartTask(asio::awaitable<void> (Instance::*task)()) {
  // Counted before the spawn, so a Stop that follows immediately already waits for this task.
  ++tasks_;
  auto self = shared_from_this();
  // The lambda captures nothing and takes its values as parameters: parameters are kept in the
  // coroutine's frame, while captures would vanish with the temporary lambda. The `self` parameter
  // keeps the instance alive as long as the task runs.
  asio::co_spawn(
      strand_,
      [](std::shared_ptr<Instance> self, asio::awaitable<void> (Instance::*task)()) -> asio::awaitable<void> {
        co_await ((*self).*task)();
        if (--self->tasks_ == 0) self->tasks_done_->cancel();
      }(self, task),
      asio::detached);
}

// Returns true when the time has passed and the instance still runs, false once it is stopped.
asio::awaitable<bool> Instance::Sleep(common::Duration d) {
  // DoStop cancels only the timers registered at that moment; one created later would run its full
  // length and hold Stop up.
  if (stopped_) co_return false;
  asio::steady_timer t(strand_, d);
  // The set holds a pointer to a local timer, so it must be erased again before this coroutine
  // ends.
  sleepers_.insert(&t);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  sleepers_.erase(&t);
  co_return !stopped_;
}

asio::awaitable<void> Instance::ReleaseControl() {
  if (client_) client_->Close();
  client_.reset();
  // Taking the id and clearing it in one step makes a second call harmless: it finds 0 and
  // returns.
  const uint64_t cid = std::exchange(control_cid_, 0);
  if (cid == 0) co_return;
  // A slow or silent control service on a live session is no reason to end the flows it
  // carries; a session that hears nothing from the gateway is of no use to the next attempt.
  auto session = pool_->Find(cid);
  if (!session || !session->Active()) co_return;
  const common::Duration silent = co_await session->SilentFor();
  // With a call timeout of 5 s, a session last heard 2 s ago is kept and one silent for 8 s is
  // closed along with the flows it carries.
  if (silent < config_.Timers.CallTimeout) {
    LOG_INFO("control stream released; session {:x} kept (last heard {} ago)", cid, common::FormatDuration(silent));
    co_return;
  }
  LOG_WARN("session {:x} heard nothing for {}: closed", cid, common::FormatDuration(silent));
  pool_->CloseSession(cid, "control channel failed");
}

// ---- control channel ----

asio::awaitable<Result<std::shared_ptr<RpcClient>>> Instance::DialCtl() {
  // The 0 asks for a stream, as in RelayUDP without datagrams. The control channel thus shares the
  // pool's Global sessions with relayed flows.
  auto c = co_await pool_->Open(SpeedMode::kGlobal, 0, config_.Transport.EnablePriority);
  if (!c) co_return common::Fail(c.error());
  // Noted before `*c` is moved away on the next line; ReleaseControl needs it to find the session
  // again.
  control_cid_ = c->cid;
  auto pooled = std::make_unique<PooledConnection>(std::move(*c), gateway_);
  auto out = std::make_unique<proxy::OutboundConn>(
      std::move(pooled),
      proxy::Target{proxy::Network::kTcp, common::conn::Endpoint(asio::ip::address_v4::any(), 0)},
      proxy::ConnType::kStream, true);
  co_return std::make_shared<RpcClient>(strand_, std::move(out));
}

// The client is passed by value, so the call keeps it alive even if `client_` is reset or replaced
// during the wait. The types and arguments are references, often to temporaries of the caller, so
// the call must be awaited in the expression that makes it. A null reply type is passed where no
// reply value is used.
asio::awaitable<Result<Value>> Instance::Call(std::shared_ptr<RpcClient> c, const char* method,
                                              const TypeRef& argsType, const Value& args, const TypeRef& replyType,
                                              const char* timeoutText) {
  // `client_` is null before Start and while Reconnect is dialling; lookups and status calls made
  // then end here with an error.
  if (!c) co_return common::Fail("control channel not ready");
  auto r = co_await c->Call(method, argsType, args, replyType, common::MonoTime::now() + config_.Timers.CallTimeout);
  if (!r && r.error().kind() == common::ErrorKind::kTimeout) {
    // Only the text is replaced. The kind stays kTimeout, which ReportBizInfo relies on to tell a
    // timeout from other failures.
    co_return common::Fail(timeoutText, common::ErrorKind::kTimeout);
  }
  co_return r;
}

// Mode 0 authenticates with the token and then, if a QOLT code is set, reports the business info;
// mode 2 authenticates with a key. Any other mode sends nothing and succeeds.
asio::awaitable<Result<void>> Instance::Init(std::shared_ptr<RpcClient> client) {
  const auto& p = config_.Proxy;
  if (config_.Mode == 0) {
    control::AuthArgs a;
    a.token = config_.PaaS.Token;
    a.t2Acc = p.T2.T2Acc;
    a.t2Out = p.T2Out;
    a.t2App = p.T2APP;
    a.authCode = p.AuthCode;
    a.ppv2 = p.PPv2;
    a.toa = p.TOA;
    a.realAddr = p.RealAddr;
    auto r = co_await Call(client, control::kAuth, control::AuthArgs::Type(), a.ToValue(),
                           control::AuthReply::Type(), "auth timeout");
    if (!r) co_return common::Fail(r.error());
    const auto reply = control::AuthReply::From(*r);
    // The gateway must list this ability in its reply when an AuthCode is configured. The error
    // contains "auth failed", so DoStart gives up instead of trying again.
    if (!p.AuthCode.empty() && !Contains(reply.ability, control::kAbilityAuthCode)) {
      co_return common::Fail("auth failed: not support AuthCode");
    }
    if (!p.QOLTAuthCode.empty()) {
      auto b = co_await ReportBizInfo(client);
      if (!b) co_return common::Fail(b.error().Wrap("report biz info failed"));
    }
    LOG_INFO("control channel authenticated");
  } else if (config_.Mode == 2) {
    control::PrivateAuthArgs a{config_.Riruze.KeyID, config_.Riruze.CipherText, config_.Riruze.Signature};
    auto r = co_await Call(client, control::kRiruzeAuth, control::PrivateAuthArgs::Type(), a.ToValue(), nullptr,
                           "auth timeout");
    if (!r) co_return common::Fail(r.error());
    LOG_INFO("control channel authenticated by key");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Instance::ReportBizInfo(std::shared_ptr<RpcClient> c) {
  control::ReportBizInfoArgs a;
  a.authCode = config_.Proxy.QOLTAuthCode;
  a.action = 1;
  a.qoltPort = config_.Proxy.QOLTPort;
  auto r = co_await Call(c, control::kReportBizInfo, control::ReportBizInfoArgs::Type(), a.ToValue(),
                         control::ReportBizInfoReply::Type(), "report biz info timeout");
  // Timeouts pass unchanged, as Call has already given them a text of their own; other call errors
  // get a prefix. A call that works can still carry a refusal, told by a status other than 0.
  if (!r) {
    if (r.error().kind() == common::ErrorKind::kTimeout) co_return common::Fail(r.error());
    co_return common::Fail("rpc call failed: " + r.error().message());
  }
  const auto reply = control::ReportBizInfoReply::From(*r);
  if (reply.status != 0) co_return common::Fail("report biz info failed: " + reply.errMsg);
  LOG_INFO("report biz info success");
  co_return Result<void>{};
}

asio::awaitable<void> Instance::HeartbeatTask() {
  while (!stopped_) {
    const auto t0 = common::MonoTime::now();
    // The first heartbeat goes out at once, and so does the one after a reconnect, since
    // `continue` skips the pause. `client_` is read anew on each round because Reconnect replaces
    // it.
    auto r = co_await Call(client_, control::kHeartbeat, control::HeartbeatArgsType(), control::EmptyArgs(), nullptr,
                           "heartbeat timeout");
    if (stopped_) break;
    if (!r) {
      LOG_ERROR("heartbeat failed: {}", r.error().message());
      // False means either that the instance was stopped or that the time limit ran out; in both
      // cases the heartbeats end for good.
      if (!co_await Reconnect()) break;
      continue;
    }
    heartbeats_.fetch_add(1);
    LOG_INFO("heartbeat success cost {}", common::FormatDuration(common::MonoTime::now() - t0));
    if (!co_await Sleep(config_.Timers.HeartbeatPeriod)) break;
  }
}

// Replaces the control channel, pausing before each attempt, the first included. Returns true with
// a new, authenticated `client_`, or false when it gives up.
asio::awaitable<bool> Instance::Reconnect() {
  co_await ReleaseControl();
  const auto start = common::MonoTime::now();
  for (;;) {
    if (!co_await Sleep(config_.Timers.ReconnectPause)) co_return false;
    const auto limit = config_.Proxy.MaxReconnectTimeout;
    // A limit of zero means trying without end. The limit is tested between attempts, so a dial or
    // Init under way is not cut off. The owner hears of the timeout through `on_error_`.
    if (limit > common::Duration::zero() && common::MonoTime::now() - start > limit) {
      LOG_ERROR("reconnect timeout");
      if (on_error_) on_error_(common::Error("reconnect timeout"));
      co_return false;
    }
    reconnects_.fetch_add(1);
    auto c = co_await DialCtl();
    // By now DoStop has closed the old client, so the fresh one is dropped here rather than stored
    // in its place.
    if (stopped_) co_return false;
    if (!c) {
      LOG_ERROR("control conn dial failed: {}", c.error().message());
      continue;
    }
    client_ = *c;
    auto a = co_await Init(client_);
    if (stopped_) co_return false;
    if (!a) {
      LOG_ERROR("control conn init failed: {}", a.error().message());
      co_await ReleaseControl();
      continue;
    }
    LOG_INFO("control channel reconnected");
    co_return true;
  }
}

void Instance::OfferSession(std::shared_ptr<PooledSession> s) {
  // Runs on the strand (the pool's callbacks). A session made after Stop is not offered.
  if (channel_closed_) {
    LOG_DEBUG("session {:x} not reported: instance stopped", s->ConnectionID());
    return;
  }
  // A full queue costs the new session its report and nothing else; those already waiting keep
  // their places.
  if (sessions_.size() >= kSessionChanCapacity) {
    LOG_WARN("[MpCore] sessionChan is full");
    return;
  }
  sessions_.push_back(std::move(s));
  // Wakes ReportTask if it is waiting. If it is busy the cancel has no effect, and nothing is
  // lost, because the task looks at the queue before it waits again.
  report_signal_->cancel();
}

asio::awaitable<void> Instance::ReportTask() {
  while (!stopped_) {
    if (sessions_.empty()) {
      report_signal_->expires_at(asio::steady_timer::time_point::max());
      // The outcome is ignored on purpose: a cancel from OfferSession and one from DoStop look
      // alike, and the loop conditions tell them apart.
      co_await report_signal_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    auto s = sessions_.front();
    sessions_.pop_front();
    const uint64_t cid = s->ConnectionID();
    // A report travels over the session itself, so one that has ended cannot be reported any more.
    if (!s->Active()) {
      LOG_WARN("report session {:x} dropped: session ended", cid);
      report_failures_.erase(cid);
      dropped_reports_.fetch_add(1);
      continue;
    }
    auto r = co_await ReportNewSession(s);
    if (stopped_) break;
    if (r) {
      reported_.fetch_add(1);
      report_failures_.erase(cid);
      LOG_INFO("report session {:x} success", cid);
      // A success goes straight on to the next session; the pause at the end of the loop follows
      // failures only.
      continue;
    }
    LOG_ERROR("report session failed: {}", r.error().message());
    // The counter starts at 0 for a new id. With a maximum of 3, the first two failures put the
    // session back in the queue and the third drops it.
    if (++report_failures_[cid] >= config_.Timers.MaxReportFailures) {
      LOG_WARN("report session {:x} dropped after {} failures", cid, report_failures_[cid]);
      report_failures_.erase(cid);
      dropped_reports_.fetch_add(1);
    } else if (sessions_.size() >= kSessionChanCapacity) {
      // New sessions may have filled the queue while the report was waiting, so the room has to be
      // checked again before putting this one back.
      LOG_WARN("report session chan is full, drop session {:x}", cid);
      report_failures_.erase(cid);
      dropped_reports_.fetch_add(1);
    } else {
      // Goes to the back, so one failing session does not hold up the others.
      sessions_.push_back(s);
    }
    if (!co_await Sleep(config_.Timers.ReportPause)) break;
  }
}

asio::awaitable<void> Instance::DnsSniffTask() {
  auto& chan = proxy::DnsSniffDataChan();
  while (!stopped_) {
    // The stop token is what lets DoStop end this wait; without it a quiet channel would keep Stop
    // waiting for this task.
    auto wake = co_await common::async::WaitAny<proxy::DnsSniffData, common::async::detail::NoTimer>(
        chan, nullptr, &stop_token_);
    if (wake.reason != common::async::WakeReason::kItem) break;
    t2_->Update(wake.item->Domain, wake.item->IPs);
  }
}

asio::awaitable<void> Instance::LocalAddrTask() {
  auto fd = common::net::OpenLinkEventSocket();
  // Not fatal: the task ends, and the instance runs on without following address changes.
  if (!fd) {
    LOG_WARN("[MpCore] local addresses not followed: {}", fd.error().message());
    co_return;
  }
  // Takes over the file descriptor and closes it when the task ends.
  asio::posix::stream_descriptor events(strand_, *fd);
  // Gives DoStop a way to cancel the wait below. It points to a local object, so it is cleared at
  // the end, before that object goes away.
  link_events_ = &events;
  LocalAddrFollower follower([this] { return LocalPathAddresses(path_config_); }, *pool_);
  std::vector<uint8_t> buf;
  while (!stopped_) {
    // Waits for readiness without reading; the loop below then reads until the socket would block.
    auto [ec] = co_await events.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || stopped_) break;
    // Every waiting datagram is read; the addresses are read again once for all of them (a lost
    // burst, ENOBUFS, is covered the same way).
    bool failed = false;
    for (;;) {
      common::Error err;
      const auto status = common::net::ReadLinkDatagram(*fd, buf, &err);
      if (status == common::net::LinkReadStatus::kWouldBlock) break;
      if (status == common::net::LinkReadStatus::kError) {
        LOG_WARN("[MpCore] link events: {}", err.message());
        failed = true;
        break;
      }
    }
    // Also runs after a read error, so changes announced before it are still applied; only then
    // does the task end.
    follower.Refresh();
    if (failed) break;
  }
  link_events_ = nullptr;
}

// Reports a session over a stream of that same session, with a short-lived client of its own,
// apart from the control channel in `client_`.
asio::awaitable<Result<void>> Instance::ReportNewSession(std::shared_ptr<PooledSession> s) {
  auto st = co_await s->OpenStream();
  if (!st) co_return common::Fail(st.error());
  // Filled in by hand because the stream must belong to `s`; pool_->Open would be free to pick
  // another session.
  PooledConn pc;
  pc.cid = s->ConnectionID();
  pc.stream = std::move(*st);
  auto out = std::make_unique<proxy::OutboundConn>(
      std::make_unique<PooledConnection>(std::move(pc), gateway_),
      proxy::Target{proxy::Network::kTcp, common::conn::Endpoint(asio::ip::address_v4::any(), 0)},
      proxy::ConnType::kStream, true);
  auto client = std::make_shared<RpcClient>(strand_, std::move(out));
  const auto& p = config_.Proxy;
  control::ReportSessionArgs a;
  a.sessionId = s->ConnectionID();
  a.token = config_.PaaS.Token;
  a.t2Acc = p.T2.T2Acc;
  a.t2Out = p.T2Out;
  a.t2App = p.T2APP;
  a.authCode = p.AuthCode;
  a.ppv2 = p.PPv2;
  a.toa = p.TOA;
  a.realAddr = p.RealAddr;
  auto r = co_await Call(client, control::kReportNewSession, control::ReportSessionArgs::Type(), a.ToValue(), nullptr,
                         "timeout");
  // Closed before the result is looked at, so the stream is given up after a failure as well.
  client->Close();
  if (!r) co_return common::Fail(r.error());
  co_return Result<void>{};
}

// Tells whether the gateway answered in time; the content of the reply is not returned.
asio::awaitable<Result<void>> Instance::GetServerStatus() {
  auto self = shared_from_this();
  auto r = co_await asio::co_spawn(
      strand_,
      [](std::shared_ptr<Instance> self) -> asio::awaitable<Result<void>> {
        auto c = self->client_;
        auto v = co_await self->Call(c, control::kStatus, control::StatusArgsType(), control::EmptyArgs(), nullptr,
                                     "get server status timeout");
        if (!v) co_return common::Fail(v.error());
        co_return Result<void>{};
      }(self),
      asio::use_awaitable);
  co_return r;
}

// ---- status ----

asio::awaitable<std::string> Instance::ShowConfig() {
  auto self = shared_from_this();
  auto r = co_await asio::co_spawn(
      strand_,
      [](std::shared_ptr<Instance> self) -> asio::awaitable<std::string> {
        Status st;
        const bool running = self->running_.load();
        auto newest = self->pool_->Newest();
        int paths = 0;
        // Paths are counted only while running and with a session at hand; otherwise the count
        // stays 0 and "ready" is false.
        if (running && newest) paths = co_await newest->EnabledPathCount();
        // One enabled path is not enough: 1 gives false, 2 gives true.
        st.Ready = paths > 1;
        const auto& servers = self->config_.Transport.MultipathServer;
        // Cannot be empty, since New refuses a configuration without servers.
        st.Gateway = servers.front();
        st.GatewayList = Join(servers, ",");
        const rodudo::Config quic = QuicDefaults(self->config_.Transport.QuicConfig);
        for (const auto& [name, attrs] : quic.AggregatedIfaces) {
          st.Interfaces.push_back(fmt::format("{}:{}", name, attrs.Priority));
        }
        st.CongestionAlgo = quic.CongestionControl;
        // Written in hexadecimal, so id 255 shows as "ff"; "0" stands for no session.
        st.CID = fmt::format("{:x}", newest ? newest->ConnectionID() : 0);
        co_return StatusJson(st);
      }(self),
      asio::use_awaitable);
  co_return r;
}

asio::awaitable<std::string> Instance::GetConfig() {
  auto self = shared_from_this();
  auto r = co_await asio::co_spawn(
      strand_,
      [](std::shared_ptr<Instance> self) -> asio::awaitable<std::string> {
        // SessionNum here is the present size of the pool, which can differ from the configured
        // number.
        co_return fmt::format("{{SessionNum:{} Server:[{}] QuicConfig:{}}}", self->pool_->size(),
                              Join(self->config_.Transport.MultipathServer, " "),
                              QuicText(QuicDefaults(self->config_.Transport.QuicConfig)));
      }(self),
      asio::use_awaitable);
  co_return r;
}

asio::awaitable<std::string> Instance::Dump(std::string kind, std::string cid) {
  auto self = shared_from_this();
  auto r = co_await asio::co_spawn(
      strand_,
      [](std::shared_ptr<Instance> self, std::string kind, std::string cid) -> asio::awaitable<std::string> {
        // The arguments are owned by this coroutine, so they stay valid while the pool gathers the
        // dump. An instance that is not running gives an empty text.
        if (!self->running_.load()) co_return std::string();
        co_return co_await self->pool_->Dump(kind, cid);
      }(self, std::move(kind), std::move(cid)),
      asio::use_awaitable);
  co_return r;
}

asio::awaitable<std::string> Instance::DumpRules() {
  // Needs no hop to the strand for this check, as `running_` is atomic.
  if (!running_.load()) co_return std::string();
  co_return rules_.DumpRules();
}

asio::awaitable<Result<uint64_t>> Instance::GetConnectionID() {
  auto self = shared_from_this();
  auto r = co_await asio::co_spawn(
      strand_,
      [](std::shared_ptr<Instance> self) -> asio::awaitable<Result<uint64_t>> {
        auto s = self->pool_->Newest();
        // Depends on the pool alone and not on `running_`: an empty pool is the error.
        if (!s) co_return common::Fail("no availiable connection");
        co_return s->ConnectionID();
      }(self),
      asio::use_awaitable);
  co_return r;
}

// ---- FlowEnv ----

DispatchSettings Instance::Settings() const {
  DispatchSettings s;
  s.Rimgate = config_.Proxy.Rimgate;
  // The two direct switches are read live from the atomics that the flow wrappers also watch; the
  // rest comes from the configuration.
  s.TcpDirect = tcp_direct_->load();
  s.UdpDirect = udp_direct_->load();
  s.DNSDirect = config_.Proxy.Udp.DNSDirect;
  s.EnableDatagram = config_.Proxy.Udp.EnableDatagram;
  s.EnablePriority = config_.Transport.EnablePriority;
  return s;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Instance::SystemResolve(const std::string& name) {
  // Runs on the caller's executor, so a slow system lookup does not occupy the strand. The service
  // is left empty because the dispatch adds the port itself.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(name, "", asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Fail(fmt::format("lookup {}: {}", name, ec.message()));
  std::vector<asio::ip::address> out;
  for (const auto& e : results) out.push_back(e.endpoint().address());
  co_return out;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Instance::GatewayLookup(const std::string& name) {
  // `client_` belongs to the strand, hence the hop; `name` is copied into the coroutine that runs
  // there.
  auto self = shared_from_this();
  auto r = co_await asio::co_spawn(
      strand_,
      [](std::shared_ptr<Instance> self, std::string name) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
        control::LookupArgs a{name};
        auto v = co_await self->Call(self->client_, control::kLookupIP, control::LookupArgs::Type(), a.ToValue(),
                                     control::LookupReply::Type(), "lookup timeout");
        if (!v) co_return common::Fail(v.error());
        std::vector<asio::ip::address> out;
        for (const auto& ip : control::LookupReply::From(*v).ips) {
          // Entries that are neither 4 nor 16 bytes long are skipped. The list can therefore be
          // empty on a successful call, which Dial turns into an error.
          if (ip.size() == 4) {
            asio::ip::address_v4::bytes_type b;
            std::copy(ip.begin(), ip.end(), b.begin());
            out.emplace_back(asio::ip::address_v4(b));
          } else if (ip.size() == 16) {
            asio::ip::address_v6::bytes_type b;
            std::copy(ip.begin(), ip.end(), b.begin());
            out.emplace_back(asio::ip::address_v6(b));
          }
        }
        co_return out;
      }(self, name),
      asio::use_awaitable);
  co_return r;
}

asio::awaitable<Result<std::unique_ptr<common::conn::StreamConn>>> Instance::RimgateDial(
    const common::conn::Endpoint& to) {
  co_return co_await rimgate_->Dial("tcp", to.ToString());
}

asio::awaitable<Result<std::unique_ptr<common::conn::PacketConn>>> Instance::RimgateListenUDP() {
  co_return co_await rimgate_->ListenUDP("udp");
}

asio::awaitable<Result<std::unique_ptr<common::conn::StreamConn>>> Instance::DirectDialTCP(
    const common::conn::Endpoint& to) {
  // The namespace is needed here: without it the name would resolve to this member function
  // itself.
  co_return co_await multipath::DirectDialTCP("tcp", to, bind_);
}

Result<std::unique_ptr<common::conn::PacketConn>> Instance::BindListenUDP() {
  return multipath::BindListenUDP(ex_, "udp", bind_);
}


asio::awaitable<Result<std::unique_ptr<common::conn::StreamConn>>> Instance::RelayTCP(SpeedMode mode,
                                                                                      const common::conn::Endpoint& to,
                                                                                      bool priority,
                                                                                      const rule::Metadata& flow) {
  auto self = shared_from_this();
  // Only the pool's work runs on the strand. Wrapping the connection and starting the relay happen
  // on the caller's executor, so one slow flow does not hold up the instance's own tasks.
  auto c = co_await asio::co_spawn(strand_, self->pool_->Open(mode, 0, priority), asio::use_awaitable);
  if (!c) co_return common::Fail(c.error());
  auto pooled = std::make_unique<PooledConnection>(std::move(*c), gateway_);
  co_return co_await multipath::RelayTCP(std::move(pooled), to, relay_, flow);
}

asio::awaitable<Result<std::unique_ptr<common::conn::PacketConn>>> Instance::RelayUDP(SpeedMode mode,
                                                                                      const common::conn::Endpoint& to,
                                                                                      bool datagram, bool priority,
                                                                                      const rule::Metadata& flow) {
  auto self = shared_from_this();
  // The second argument selects the carrier: 1 for a datagram flow, 0 for a stream. The same
  // `datagram` value must reach multipath::RelayUDP below, so that the framing fits what was
  // opened.
  auto c = co_await asio::co_spawn(strand_, self->pool_->Open(mode, datagram ? 1 : 0, priority), asio::use_awaitable);
  if (!c) co_return common::Fail(c.error());
  auto pooled = std::make_unique<PooledConnection>(std::move(*c), gateway_);
  co_return multipath::RelayUDP(std::move(pooled), to, datagram, relay_, flow);
}

void Instance::SendTelvaneMsg(const std::string& text) { SendTelvaneLine(config_.ReportTelvane, text); }

}  // namespace mpcore::multipath
