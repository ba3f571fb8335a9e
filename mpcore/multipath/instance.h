// The acceleration client of one tunnel child: the flows' environment (FlowEnv) over a session
// pool of real multipath sessions, and the authenticated control channel to the gateway that
// binds those sessions to the device.
//
// Control channel: calls of the gateway's "Control" service over a control stream (relay
// command 5) of a Global session. Start opens it and authenticates (token or key); then one
// heartbeat task calls "Control.Heartbeat" every HeartbeatPeriod, each call bounded by
// CallTimeout; a failed or unanswered heartbeat releases the control stream and reconnects, one
// attempt every ReconnectPause, until it succeeds, the instance stops or MaxReconnectTimeout
// passes ("reconnect timeout" to the error handler). The control stream's session stays pooled
// with its flows unless it has received nothing from the gateway for CallTimeout either (a dead
// gateway): then it is closed and the next attempt dials a new one. One report task
// reports every new non-Global session ("Control.ReportNewSession") on a stream of that session.
//
// Second-tier acceleration (T2Acc): once a start has authenticated, DNS sniffing is turned on in
// the relay framing and one task of the instance gives every sniffed reply (name, addresses) to
// the second-tier lists until Stop.
//
// Threads: the instance's state, its pool and its control client live on one strand; public
// coroutines hop there and resume the caller on its own executor, so they may be awaited from
// any executor. Nothing holds the strand across a dial or a call: flows, Dump and ShowConfig
// are answered while a handshake or a start is in progress. The instance must be held by a
// shared_ptr; its tasks keep it alive until Stop has ended them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/typedvalue/rpc.h"
#include "mpcore/multipath/adapters.h"
#include "mpcore/multipath/direct.h"
#include "mpcore/multipath/dispatch.h"
#include "mpcore/multipath/relay.h"
#include "mpcore/multipath/session_conn.h"
#include "mpcore/multipath/session_pool.h"
#include "mpcore/multipath/t2_lists.h"
#include "mpcore/rule/rules.h"
#include "rodudo/config.h"

namespace mpcore::plugin::rimgate {
class Rimgate;
}

namespace mpcore::multipath {


struct PaaSConfig {
  std::string Token;  // secret
};

struct RiruzeConfig {
  std::string KeyID, CipherText, Signature;  // secrets
};

struct TcpConfig {
  bool Direct = false;
};

struct UdpConfig {
  bool Direct = false;
  bool DNSDirect = false;
  bool EnableDatagram = false;
  int MaxDist = 0;
  common::Duration Timeout{0};
  int MaxSndBuffer = 0;
  uint16_t ProbePort = 0;
};

struct ProxyConfig {
  bool Mpm = false;
  TcpConfig Tcp;
  UdpConfig Udp;
  common::Duration MaxReconnectTimeout{0};  // 0: no limit
  std::string BindIfName;
  T2Config T2;  // T2Acc and the static lists
  std::string T2Out, T2APP;
  bool Rimgate = false;
  std::string RimgateGW;
  std::string RimgateToken;  // secret
  std::string AuthCode;      // secret
  std::string QOLTAuthCode;  // secret
  int QOLTPort = 0;
  bool EnableObfuscated = false;
  std::string EncryptSign;  // secret
  bool PPv2 = false, TOA = false;
  std::string RealAddr;
};

struct TransportConfig {
  int SessionNum = 1;
  std::vector<std::string> MultipathServer;  // "ip:port"
  int MaxRetryTimes = 0;                     // attempts of Start; 0: until Stop
  bool EnablePriority = false;
  GatewayTls Tls;
  // Empty: a handshake time-out of 5 s, an idle time-out of 30 s, keep-alive and path creation
  // on, the rest the session's defaults.
  std::optional<rodudo::Config> QuicConfig;
};

// The channel's timers; tests shorten them.
struct ControlTimers {
  common::Duration HeartbeatPeriod = std::chrono::seconds(10);
  // Bound of every control call, the heartbeat included.
  common::Duration CallTimeout = std::chrono::seconds(5);
  // Pause before each reconnection attempt.
  common::Duration ReconnectPause = std::chrono::seconds(1);
  // Pauses between start attempts: the first, doubled up to the last.
  common::Duration RetryPauseMin = std::chrono::seconds(1);
  common::Duration RetryPauseMax = std::chrono::seconds(10);
  // Pause after a failed session report; a session whose report failed this often is dropped.
  common::Duration ReportPause = std::chrono::seconds(1);
  int MaxReportFailures = 3;
};

struct Config {
  int Mode = 0;  // 0 token, 2 key; anything else authenticates nothing
  PaaSConfig PaaS;
  RiruzeConfig Riruze;
  ProxyConfig Proxy;
  TransportConfig Transport;
  SendMessageFunc ReportTelvane;  // may be empty
  ControlTimers Timers;
};

// Sessions waiting for their report, at most this many.
inline constexpr size_t kSessionChanCapacity = 100;

// The record ShowConfig writes; every key but "ready" is left out when empty.
struct Status {
  bool Ready = false;
  std::string DeviceID, UUID, SwVerson, Gateway, GatewayList;
  std::vector<std::string> Interfaces;
  std::string CongestionAlgo, ScheduleMode;
  bool Datagram = false;
  std::string DeviceKey, CID;
};

// JSON with keys in field order, one tab per level of indentation.
std::string StatusJson(const Status& s);

// The configuration as one line for the log, every secret replaced by "******" when set.
std::string ConfigText(const Config& c);

class Instance final : public FlowEnv, public std::enable_shared_from_this<Instance> {
 public:
  using ErrorHandler = std::function<void(const common::Error&)>;

  // Makes a stopped instance on `ex`. Errors: "SessionNum must be at least 1", "no gateway
  // address", the T2 prefix reader's error. `rules` must outlive the instance. `dialer` makes
  // the sessions (a RodudoDialer over the transport settings when null).
  static common::Result<std::shared_ptr<Instance>> New(asio::any_io_executor ex, Config config, ErrorHandler onError,
                                                       rule::RuleTables& rules,
                                                       std::unique_ptr<SessionDialer> dialer = nullptr);
  // New, then Start; on a failed start the instance is stopped and the error returned.
  static asio::awaitable<common::Result<std::shared_ptr<Instance>>> StartInstance(
      asio::any_io_executor ex, Config config, ErrorHandler onError, rule::RuleTables& rules,
      std::unique_ptr<SessionDialer> dialer = nullptr);
  ~Instance() override;

  // Opens and authenticates the control channel, trying up to MaxRetryTimes times (0: until
  // Stop) with pauses between attempts. An error containing "auth failed" ends it at once.
  // Errors: "instance already started" (running or starting), "instance stopped" (after Stop),
  // "MaxRetryTimes must not be negative", else the last attempt's error. Flows meanwhile fail
  // at once with "instance not started".
  asio::awaitable<common::Result<void>> Start();
  // Ends the attempts of a start in progress, closes every session, ends the control tasks and
  // waits for them. A stopped instance is not started again. Always succeeds.
  asio::awaitable<void> Stop();
  bool IsRunning() const { return running_.load(); }

  asio::awaitable<std::string> ShowConfig();
  asio::awaitable<std::string> GetConfig();
  asio::awaitable<std::string> Dump(std::string kind, std::string cid);
  asio::awaitable<std::string> DumpRules();
  asio::awaitable<common::Result<uint64_t>> GetConnectionID();
  asio::awaitable<common::Result<void>> GetServerStatus();
  const std::string& GetToken() const { return config_.PaaS.Token; }
  void UpdateTCPDirect(bool on) { tcp_direct_->store(on); }
  void UpdateUDPDirect(bool on) { udp_direct_->store(on); }

  // The flows' entry (the kernel-socket capture's handler).
  tun::Handler& Handler() { return handler_; }

  // ---- FlowEnv ----
  bool Running() const override { return running_.load(); }
  DispatchSettings Settings() const override;
  std::shared_ptr<const FlowSwitches> Switches() const override { return switches_; }
  const rule::RuleTables& Rules() const override { return rules_; }
  T2Lists* T2() override { return t2_.get(); }
  asio::awaitable<common::Result<std::vector<asio::ip::address>>> SystemResolve(const std::string& name) override;
  // Errors: "lookup timeout", "control channel not ready", the gateway's error.
  asio::awaitable<common::Result<std::vector<asio::ip::address>>> GatewayLookup(const std::string& name) override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RimgateDial(
      const common::conn::Endpoint& to) override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> RimgateListenUDP() override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> DirectDialTCP(
      const common::conn::Endpoint& to) override;
  common::Result<std::unique_ptr<common::conn::PacketConn>> BindListenUDP() override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RelayTCP(
      rule::SpeedMode mode, const common::conn::Endpoint& to, bool priority, const rule::Metadata& flow) override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> RelayUDP(
      rule::SpeedMode mode, const common::conn::Endpoint& to, bool datagram, bool priority,
      const rule::Metadata& flow) override;
  void SendTelvaneMsg(const std::string& text) override;

  // Counters for tests and dumps (read on any thread).
  uint64_t StartAttempts() const { return start_attempts_.load(); }
  uint64_t Heartbeats() const { return heartbeats_.load(); }
  uint64_t Reconnects() const { return reconnects_.load(); }
  uint64_t ReportedSessions() const { return reported_.load(); }
  uint64_t DroppedReports() const { return dropped_reports_.load(); }

 private:
  class Switches_;
  Instance(asio::any_io_executor ex, Config config, ErrorHandler onError, rule::RuleTables& rules,
           std::unique_ptr<SessionDialer> dialer);

  // All of these run on strand_.
  asio::awaitable<common::Result<void>> DoStart();
  asio::awaitable<void> DoStop();
  asio::awaitable<common::Result<std::shared_ptr<common::typedvalue::RpcClient>>> DialCtl();
  asio::awaitable<common::Result<void>> Init(std::shared_ptr<common::typedvalue::RpcClient> client);
  asio::awaitable<common::Result<common::typedvalue::Value>> Call(std::shared_ptr<common::typedvalue::RpcClient> c,
                                                                 const char* method,
                                                                 const common::typedvalue::TypeRef& argsType,
                                                                 const common::typedvalue::Value& args,
                                                                 const common::typedvalue::TypeRef& replyType,
                                                                 const char* timeoutText);
  asio::awaitable<common::Result<void>> ReportBizInfo(std::shared_ptr<common::typedvalue::RpcClient> c);
  asio::awaitable<common::Result<void>> ReportNewSession(std::shared_ptr<PooledSession> s);
  asio::awaitable<void> HeartbeatTask();
  asio::awaitable<bool> Reconnect();
  asio::awaitable<void> ReportTask();
  asio::awaitable<void> DnsSniffTask();
  // Follows the kernel's link and address events: after each burst the aggregated interfaces'
  // addresses go to the pooled sessions when they changed.
  asio::awaitable<void> LocalAddrTask();
  void OfferSession(std::shared_ptr<PooledSession> s);
  // Closes the control stream; its session is closed too when the gateway has been silent on
  // it for CallTimeout.
  asio::awaitable<void> ReleaseControl();
  // Sleeps `d`; false when the instance stops meanwhile.
  asio::awaitable<bool> Sleep(common::Duration d);
  void StartTask(asio::awaitable<void> (Instance::*task)());

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  Config config_;
  ErrorHandler on_error_;
  rule::RuleTables& rules_;
  std::unique_ptr<SessionDialer> dialer_;
  std::unique_ptr<SessionPool> pool_;
  std::unique_ptr<T2Lists> t2_;
  std::unique_ptr<plugin::rimgate::Rimgate> rimgate_;
  DirectBind bind_;
  RelayOptions relay_;
  common::conn::Endpoint gateway_;
  std::shared_ptr<std::atomic<bool>> tcp_direct_, udp_direct_;
  std::shared_ptr<const FlowSwitches> switches_;
  FlowHandler handler_;

  std::atomic<bool> running_{false};
  // Strand state.
  bool starting_ = false;
  bool stopped_ = false;
  std::shared_ptr<common::typedvalue::RpcClient> client_;
  uint64_t control_cid_ = 0;
  std::deque<std::shared_ptr<PooledSession>> sessions_;  // waiting for their report
  bool channel_closed_ = false;
  std::map<uint64_t, int> report_failures_;
  std::unique_ptr<asio::steady_timer> report_signal_;
  std::set<asio::steady_timer*> sleepers_;
  common::async::CancelToken stop_token_;  // cancelled by Stop
  int tasks_ = 0;
  std::unique_ptr<asio::steady_timer> tasks_done_;
  rodudo::Config path_config_;                   // the aggregated interfaces and path creation
  asio::posix::stream_descriptor* link_events_ = nullptr;  // while LocalAddrTask waits

  std::atomic<uint64_t> start_attempts_{0}, heartbeats_{0}, reconnects_{0}, reported_{0}, dropped_reports_{0};
};

}  // namespace mpcore::multipath
