/*
 * Keeps one gRPC connection to mpcore alive and carries rules, metric events and heartbeats over
 * it. ConnectLoop dials, opens two event streams, publishes the connection in conn_ under mu_,
 * sends the saved rules, starts acceleration, replays the metric state and then sends heartbeats
 * until one fails, when it withdraws the connection and dials again. Two reader threads block on
 * the streams: enable events are reported back to mpcore, disable events may also stop the service
 * and are posted to the user's callback. Stop cancels the streams and joins the three threads.
 */
#include "pkg/rule/control_link.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "common/log.h"
#include "common/text.h"
#include "pkg/utils/utils.h"
#include "proto/mpcore.grpc.pb.h"

namespace pkg::rule {

namespace {

using Clock = std::chrono::system_clock;

void ToProto(const std::vector<CoreRule>& rules, mpcore::Rules& out) {
  for (const auto& r : rules) {
    auto* p = out.add_rules();
    p->set_type(static_cast<mpcore::RuleType>(r.type));
    // A rule without a key sends no key message at all, so the receiver can tell "no match given"
    // from a match whose fields are empty. FromProto keeps the same distinction.
    if (r.key) {
      auto* k = p->mutable_key();
      k->set_priority(r.key->priority);
      k->set_srcipcidr(r.key->srcIPCIDR);
      k->set_dstipcidr(r.key->dstIPCIDR);
      k->set_srcportrange(r.key->srcPortRange);
      k->set_dstportrange(r.key->dstPortRange);
      k->set_proto(r.key->proto);
    }
    p->set_action(static_cast<mpcore::RuleAction>(r.action));
    p->set_bypass(r.bypass);
  }
}

CoreRule FromProto(const mpcore::Rule& p) {
  CoreRule r;
  r.type = p.type();
  if (p.has_key()) {
    const auto& k = p.key();
    // The values are given by position, so their order has to follow the field order of
    // CoreRuleMatch.
    r.key = CoreRuleMatch{k.priority(),     k.srcipcidr(),    k.dstipcidr(),
                          k.srcportrange(), k.dstportrange(), k.proto()};
  }
  r.action = p.action();
  r.bypass = p.bypass();
  return r;
}

// Puts the status code in as a number: a heartbeat that ran out of time reads "heartbeat: rpc
// error: code = 4 desc = ...". An empty message becomes "(none)".
std::string CallError(std::string_view call, const grpc::Status& s) {
  return fmt::format("{}: rpc error: code = {} desc = {}", call, static_cast<int>(s.error_code()),
                     s.error_message().empty() ? std::string("(none)") : s.error_message());
}

// A reply's refusal as an error with a text.
common::Result<void> Judge(std::string_view call, const grpc::Status& s, const mpcore::Response& r) {
  // The call status comes first: after a failed call the reply holds only defaults, and its isok()
  // would look like a refusal without a text.
  if (!s.ok()) return common::Fail(CallError(call, s));
  if (!r.isok())
    return common::Fail(r.errmsg().empty() ? std::string(call) + " refused without a text" : r.errmsg());
  return {};
}

}  // namespace

// What belongs to one dial: channel, stub and both streams. It is shared by pointer, so a reader
// or caller that took it before a reconnect can finish with it; a new dial makes a new Conn
// instead of changing this one.
struct ControlLink::Conn final : CoreClient {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<mpcore::MPCoreService::Stub> stub;
  // A ClientContext serves a single call and must outlive the reader made with it. Declared before
  // the readers, the contexts are destroyed after them; keep this order.
  grpc::ClientContext enable_ctx;
  grpc::ClientContext disable_ctx;
  std::unique_ptr<grpc::ClientReader<mpcore::EnableAccEvent>> enable;
  std::unique_ptr<grpc::ClientReader<mpcore::DisableAccEvent>> disable;
  std::chrono::milliseconds call_timeout{5000};

  void Deadline(grpc::ClientContext& ctx, std::chrono::milliseconds d) const {
    ctx.set_deadline(Clock::now() + d);
  }
  // The false argument only reads the state and does not wake an idle channel.
  bool Ready() const { return channel->GetState(false) == GRPC_CHANNEL_READY; }
  // Makes a Read that is blocked in another thread return false. The streams have no deadline, so
  // this is how a waiting reader is released while the server stays silent.
  void Cancel() {
    enable_ctx.TryCancel();
    disable_ctx.TryCancel();
  }

  // Only a failed call is an error here. When mpcore answers but refuses, the result is a value
  // with isok false, so callers must look at the CoreResponse too.
  common::Result<CoreResponse> RuleCall(const char* name, const std::vector<CoreRule>& rules, bool add) {
    mpcore::Rules req;
    ToProto(rules, req);
    mpcore::Response rsp;
    grpc::ClientContext ctx;
    Deadline(ctx, call_timeout);
    grpc::Status s = add ? stub->addRules(&ctx, req, &rsp) : stub->delRules(&ctx, req, &rsp);
    if (!s.ok()) return common::Fail(CallError(name, s));
    return CoreResponse{rsp.isok(), rsp.errmsg()};
  }
  common::Result<CoreResponse> AddRules(const std::vector<CoreRule>& r) override {
    return RuleCall("addRules", r, true);
  }
  common::Result<CoreResponse> DelRules(const std::vector<CoreRule>& r) override {
    return RuleCall("delRules", r, false);
  }
  common::Result<CoreRulesReply> GetRules(const std::vector<CoreRule>& filter) override {
    mpcore::Rules req;
    ToProto(filter, req);
    mpcore::RulesResponse rsp;
    grpc::ClientContext ctx;
    Deadline(ctx, call_timeout);
    grpc::Status s = stub->getRules(&ctx, req, &rsp);
    if (!s.ok()) return common::Fail(CallError("getRules", s));
    CoreRulesReply out;
    // A reply may lack this part; `response` then keeps its default.
    if (rsp.has_response()) out.response = CoreResponse{rsp.response().isok(), rsp.response().errmsg()};
    if (rsp.has_rules()) {
      for (const auto& r : rsp.rules().rules()) out.rules.push_back(FromProto(r));
    }
    return out;
  }
  common::Result<CorePathsReply> GetPathFlowStatistics() override {
    mpcore::PathsResponse rsp;
    grpc::ClientContext ctx;
    Deadline(ctx, call_timeout);
    grpc::Status s = stub->getPathFlowStatistics(&ctx, mpcore::EmptyParam(), &rsp);
    if (!s.ok()) return common::Fail(CallError("getPathFlowStatistics", s));
    CorePathsReply out;
    if (rsp.has_response()) out.response = CoreResponse{rsp.response().isok(), rsp.response().errmsg()};
    // A protobuf map has no defined order, so pathSamples may be ordered differently from call to
    // call.
    for (const auto& [name, p] : rsp.pathsamples()) {
      out.pathSamples.emplace_back(name, CorePathSample{.nic = p.nic(),
                                                        .totalRxBytes = p.totalrxbytes(),
                                                        .totalTxBytes = p.totaltxbytes(),
                                                        .lost = p.lost(),
                                                        .rtt = p.rtt(),
                                                        .rxRate = p.rxrate(),
                                                        .txRate = p.txrate(),
                                                        .state = p.state()});
    }
    return out;
  }
};

ControlLink::ControlLink(ControlLinkOptions options, ControlLinkDeps deps)
    : opt_(std::move(options)), deps_(std::move(deps)) {}

// The threads use `this`, so they must be joined before the members go.
ControlLink::~ControlLink() { Stop(); }

// Does nothing while threads exist. After Stop the list is empty but stopped_ stays true, so
// threads started then would end at once: a link serves for one start and one stop.
void ControlLink::Start() {
  std::lock_guard lock(mu_);
  if (!threads_.empty()) return;
  threads_.emplace_back([this] { ConnectLoop(); });
  threads_.emplace_back([this] { EnableReader(); });
  threads_.emplace_back([this] { DisableReader(); });
}

// The flag is set and the streams are cancelled under one lock, so ConnectLoop cannot publish a
// connection unnoticed in between. The threads are joined without the lock, because they need mu_
// to see stopped_. Must not be called from one of the three threads, which would join itself.
void ControlLink::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (conn_) conn_->Cancel();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  conn_.reset();
}

// True after the full pause, false as soon as the link is stopped. The predicate looks at stopped_
// only, so the notification about a new connection does not shorten a pause.
bool ControlLink::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

// Hands out a counted reference, so the connection stays alive for the caller even if ConnectLoop
// withdraws it a moment later.
std::shared_ptr<ControlLink::Conn> ControlLink::Snapshot() {
  std::lock_guard lock(mu_);
  return conn_;
}

// Gives null both before the first connection and while the channel is not ready. A connection
// that is handed out can still break right afterwards; the call made on it then fails with a
// status.
std::shared_ptr<CoreClient> ControlLink::Client() {
  auto c = Snapshot();
  if (!c) {
    LOG_INFO("mpCoreGrpcClient.conn is nil");
    return nullptr;
  }
  if (!c->Ready()) {
    LOG_INFO("grpc state is not ready");
    return nullptr;
  }
  return c;
}

void ControlLink::ConnectLoop() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    bool acc = deps_.acc_running ? deps_.acc_running() : false;
    LOG_INFO("start connect to mpcore grpc server {}, accRunning:{}", opt_.target, acc);
    auto started = std::chrono::steady_clock::now();
    grpc::ChannelArguments args;
    // Pauses between gRPC's own connection attempts start at 100 ms and grow to dial_timeout at
    // most, so a server that comes up late is found soon.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(opt_.dial_timeout.count()));
    auto channel = grpc::CreateCustomChannel(opt_.target, grpc::InsecureChannelCredentials(), args);
    // The same channel is kept for all attempts and redials by itself; the loop only waits in
    // slices of dial_timeout to look at stopped_. Stop may therefore have to wait for one such
    // slice.
    for (int attempt = 0;; ++attempt) {
      if (channel->WaitForConnected(Clock::now() + opt_.dial_timeout)) break;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      // Logs attempts 0, 30, 60 and so on, so an absent server does not fill the log.
      if (attempt % 30 == 0) {
        LOG_ERROR("dial to mpcore grpc server {} failed: context deadline exceeded, try again", opt_.target);
      }
    }
    LOG_INFO("dial to mpcore grpc server {} ok, total elapse {}", opt_.target,
             common::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - started)));
    auto conn = std::make_shared<Conn>();
    conn->channel = channel;
    conn->stub = mpcore::MPCoreService::NewStub(channel);
    conn->call_timeout = opt_.call_timeout;
    // Both streams are opened before the connection is published, so the readers see either no
    // connection or a complete one. A missing stream is only logged, and its reader skips it.
    conn->enable = conn->stub->reportEnableAccEvent(&conn->enable_ctx, mpcore::EmptyParam());
    if (!conn->enable) LOG_ERROR("get ReportEnableAccEvent stream err: no stream");
    conn->disable = conn->stub->reportDisableAccEvent(&conn->disable_ctx, mpcore::EmptyParam());
    if (!conn->disable) LOG_ERROR("get ReportDisableAccEvent stream err: no stream");
    {
      std::lock_guard lock(mu_);
      // Stop may have run during the dial, when there was no conn_ for it to cancel. With check
      // and publication under one lock, either the streams are cancelled here or Stop finds conn_
      // and cancels them.
      if (stopped_) {
        conn->Cancel();
        return;
      }
      conn_ = conn;
    }
    cv_.notify_all();

    LOG_INFO("start AddSpeedModeRules from {}", deps_.rules.file());
    // Failures here and in the start and replay steps below are logged and passed over. Once the
    // connection is published, only a stop, a channel that is not ready or a failed heartbeat ends
    // it.
    if (auto r = deps_.rules.AddSpeedModeRules(deps_.rules.GetSpeedModeRuleList()); r) {
      LOG_INFO("AddSpeedModeRules from {} OK: <nil>", deps_.rules.file());
    } else {
      LOG_INFO("AddSpeedModeRules from {} failed: {}", deps_.rules.file(), r.error().message());
    }

    LOG_INFO("auto start acc");
    {
      mpcore::Response rsp;
      grpc::ClientContext ctx;
      ctx.set_deadline(Clock::now() + opt_.start_timeout);
      grpc::Status s = conn->stub->startAcc(&ctx, mpcore::EmptyParam(), &rsp);
      if (auto r = Judge("startAcc", s, rsp); !r) LOG_ERROR("auto start acc failed: {}", r.error().message());
    }

    ReplayMetricState();

    std::string why;
    while (true) {
      // The pause comes first, so the first heartbeat goes out one interval after the setup steps.
      if (!Sleep(opt_.heartbeat)) {
        why = "stopped";
        break;
      }
      if (!conn->Ready()) {
        why = kNotReady;
        break;
      }
      mpcore::HeartbeatRequest req;
      mpcore::Response rsp;
      grpc::ClientContext ctx;
      ctx.set_deadline(Clock::now() + opt_.call_timeout);
      grpc::Status s = conn->stub->heartbeat(&ctx, req, &rsp);
      if (auto r = Judge("heartbeat", s, rsp); !r) {
        why = r.error().message();
        LOG_WARN("healthCheck failed: {}", why);
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      // Releases readers that still wait on this connection's streams, so that they can pick up
      // the next one. Calls that hold their own reference keep the object alive until they are
      // done.
      conn->Cancel();
      if (conn_ == conn) conn_.reset();
    }
    LOG_INFO("connect to mpcore grpc server {} terminate due to: {}", opt_.target, why);
    LOG_INFO("reconnect to mpcore grpc server {}, accRunning: {}", opt_.target,
             deps_.acc_running ? deps_.acc_running() : false);
    // Without this pause, a server that accepts connections but fails its heartbeats would be
    // redialled with no break after each failure.
    if (!Sleep(opt_.redial_pause)) return;
  }
}

// Queues the current state again for a newly connected mpcore: the client's own mode first, then
// one event per saved rule, and last the "start" event for the physical side. Without a callback
// URL nothing is queued.
void ControlLink::ReplayMetricState() {
  auto cb = deps_.callback.GetCallback();
  if (!cb) {
    LOG_ERROR("get callback failed: {}", cb.error().message());
    return;
  }
  if (cb->CallbackURL.empty()) {
    LOG_INFO("callback url is empty, do nothing");
    return;
  }
  LOG_INFO("grpc client do callback");
  auto [name, number] =
      deps_.client_mode ? deps_.client_mode() : std::pair<std::string, int32_t>{"Global", 0};
  // The hash is taken from the text of a rule in which only SpeedMode is set, so a change to
  // ToString changes the ModeHash sent here.
  model::SpeedModeRule mode_rule{.SpeedMode = number};
  // The replay waits for queue room a bounded time in all: a stuck queue cannot hold up the
  // connect task.
  const auto deadline = std::chrono::steady_clock::now() + client::kEventQueueWait;
  // Gives each event what is left of the shared wait. If the first uses 400 ms, the next has 400
  // ms less; once the budget is spent, the clamp gives 0 instead of a negative time.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  deps_.callback.SetAccEvent(
      model::MetricAccEvent{
          .Mode = name, .Action = "add", .Status = true, .ModeHash = utils::GenerateHash(mode_rule.ToString())},
      left());
  for (const auto& r : deps_.rules.GetSpeedModeRuleList()) {
    deps_.callback.SetAccEvent(model::MetricAccEvent{.Mode = std::string(model::SpeedModeName(r.SpeedMode)),
                                                     .Action = "add",
                                                     .Status = true,
                                                     .ModeHash = utils::GenerateHash(r.ToString())},
                               left());
  }
  deps_.callback.SetPhyEvent(model::MetricPhyEvent{.Action = "start"}, left());
}

void ControlLink::EnableReader() {
  LOG_INFO("rcvEnableAccEvent started");
  while (true) {
    auto c = Snapshot();
    if (c && c->enable && c->Ready()) {
      mpcore::EnableAccEvent ev;
      // Blocks without a deadline until an event arrives, the server ends the stream or Cancel is
      // called. The local `c` keeps the stream alive meanwhile.
      if (c->enable->Read(&ev)) {
        LOG_WARN("Received EnableAccEvent {{AccMode:{} Mandatory:{} Code:{} Reason:{}}}", ev.accmode(),
                 ev.mandatory(), ev.code(), ev.reason());
        if (auto r = SetMetricAccEvent(ev.accmode(), true); !r) {
          LOG_ERROR("Sent EnableAccEvent {} failed: {}", ev.accmode(), r.error().message());
        }
        // Goes straight back to reading, so queued events are handled without a pause.
        continue;
      }
      LOG_ERROR("rcvEnableAccEvent failed: stream ended");
    }
    // Reached when there is no usable connection or the stream has ended. The next round takes a
    // new snapshot and so finds a connection made in the meantime; a stop ends the loop here.
    if (!Sleep(opt_.reader_pause)) break;
  }
  LOG_INFO("rcvEnableAccEvent ended");
}

void ControlLink::DisableReader() {
  LOG_INFO("rcvDisableAccEvent started");
  while (true) {
    auto c = Snapshot();
    if (c && c->disable && c->Ready()) {
      mpcore::DisableAccEvent ev;
      if (c->disable->Read(&ev)) {
        AccEvent e{ev.accmode(), ev.mandatory(), ev.code(), ev.reason()};
        LOG_WARN("Received DisableAccEvent: {{AccMode:{} Mandatory:{} Code:{} Reason:{}}}", e.accMode,
                 e.mandatory, e.code, e.reason);
        // Runs on the reader thread, so the next disable event is not read until the service stop
        // and the post to the user are finished.
        if (auto r = DisableAcc(e); !r) {
          LOG_ERROR("DisableAccEvent {} to disable acc failed: {}", e.accMode, r.error().message());
        }
        continue;
      }
      LOG_ERROR("rcvDisableAccEvent failed: stream ended");
    }
    if (!Sleep(opt_.reader_pause)) break;
  }
  LOG_INFO("rcvDisableAccEvent ended");
}

// A mandatory event is first reported to mpcore as switched off, and if that fails neither the
// service is stopped nor the user told. The callback is looked up before the service is stopped,
// so without a URL the service keeps running. An event that is not mandatory is only posted to the
// user.
common::Result<void> ControlLink::DisableAcc(const AccEvent& e) {
  if (e.mandatory) {
    if (auto r = SetMetricAccEvent(e.accMode, false); !r) return r;
  }
  auto cb = deps_.callback.GetCallback();
  if (!cb) return common::Fail("doUserCallBack failed: failed to get callback " + cb.error().message());
  if (cb->CallbackURL.empty())
    return common::Fail("doUserCallBack failed: callback url is empty, do nothing");
  if (e.mandatory) {
    if (deps_.stop_service) {
      if (auto r = deps_.stop_service(); !r) {
        LOG_ERROR("stop strandway service by metric failed: {}, but continue to notify user",
                  r.error().message());
      }
    } else {
      LOG_WARN("globalStopServiceFunc is not set, skip stopping service");
    }
  }
  model::CallBackBody body{
      .AccMode = e.accMode, .Mandatory = e.mandatory, .Code = e.code, .Reason = e.reason};
  std::string json = body.ToJSONString();
  LOG_INFO("callback disableMetricAccEvent url:{}, body: {}", cb->CallbackURL, json);
  if (!deps_.post) return common::Fail("doUserCallBack failed: no poster");
  if (auto r = deps_.post(cb->CallbackURL, json); !r)
    return common::Fail("doUserCallBack failed: " + r.error().message());
  return {};
}

common::Result<void> ControlLink::SetMetricAccEvent(const std::string& mode, bool status) {
  // The cast relies on Client() handing out nothing but Conn objects; another CoreClient type
  // returned there would break it and the two setters below.
  auto c = std::static_pointer_cast<Conn>(Client());
  if (!c) return common::Fail(kNotReady);
  mpcore::MetricAccEvent req;
  req.set_mode(mode);
  req.set_status(status);
  mpcore::Response rsp;
  grpc::ClientContext ctx;
  ctx.set_deadline(Clock::now() + opt_.call_timeout);
  grpc::Status s = c->stub->setMetricAccEvent(&ctx, req, &rsp);
  if (!s.ok()) return common::Fail("SetMetricAccEvent failed: " + CallError("setMetricAccEvent", s));
  // Unlike in RuleCall, a refusal by mpcore is an error here, so callers have a single result to
  // check.
  if (!rsp.isok()) return common::Fail("SetMetricAccEvent rsp err:" + rsp.errmsg());
  return {};
}

// Follows the same path as SetMetricAccEvent: no call without a ready connection, call_timeout as
// the limit, and both a failed call and a refusal returned as errors.
common::Result<void> ControlLink::SetMetricPhyEvent(bool is_master, const std::string& ifname, bool status,
                                                    const std::string& ip, int32_t network_type) {
  auto c = std::static_pointer_cast<Conn>(Client());
  if (!c) return common::Fail(kNotReady);
  mpcore::MetricPhyEvent req;
  req.set_ismaster(is_master);
  req.set_ifname(ifname);
  req.set_status(status);
  req.set_ip(ip);
  req.set_networktype(network_type);
  mpcore::Response rsp;
  grpc::ClientContext ctx;
  ctx.set_deadline(Clock::now() + opt_.call_timeout);
  grpc::Status s = c->stub->setMetricPhyEvent(&ctx, req, &rsp);
  if (!s.ok()) return common::Fail("SetMetricPhyEvent failed: " + CallError("setMetricPhyEvent", s));
  if (!rsp.isok()) return common::Fail("SetMetricPhyEvent rsp err:" + rsp.errmsg());
  return {};
}

common::Result<void> ControlLink::SetMetricProbeAddrs(const std::vector<std::string>& addrs) {
  auto c = std::static_pointer_cast<Conn>(Client());
  if (!c) return common::Fail(kNotReady);
  mpcore::MetricProbeAddrs req;
  // The addresses go out in the given order in one message. An empty list is not filtered out: the
  // call is still made, with no addresses in it.
  for (const auto& a : addrs) req.add_addrs(a);
  mpcore::Response rsp;
  grpc::ClientContext ctx;
  ctx.set_deadline(Clock::now() + opt_.call_timeout);
  grpc::Status s = c->stub->setMetricProbeAddrs(&ctx, req, &rsp);
  if (!s.ok()) return common::Fail("SetMetricProbeAddrs failed: " + CallError("setMetricProbeAddrs", s));
  if (!rsp.isok()) return common::Fail("SetMetricProbeAddrs rsp err:" + rsp.errmsg());
  return {};
}

}  // namespace pkg::rule
