/*
 * Serves local control calls on gRPC's threads and turns them into rule table edits, queued start
 * and stop requests, and calls on the metric server. Events travel the other way: the notify
 * functions put them into queues found through a process-wide pointer, and the stream handlers
 * take them out and write them to the client. Waiting handlers poll, so that they notice a
 * cancelled call or a stopping service. Start publishes the queues once the port is bound;
 * Shutdown withdraws them first, then cancels the handlers and waits for them.
 */
#include "mpcore/localgrpc/control_service.h"

#include <grpcpp/grpcpp.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/async/wait.h"
#include "common/log.h"
#include "proto/mpcore.grpc.pb.h"

namespace mpcore::localgrpc {

// The first answer wins and later ones are ignored, so a waiter cannot see the result change. The
// lock is released before the notify so that a woken waiter does not block on it at once.
void StartReply::Set(common::Result<void> result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

// The predicate covers an answer that arrived before the wait as well as spurious wakeups. The
// result is copied, not moved, so a later call still finds it. On a timeout `out` is left
// untouched and the caller may wait again.
bool StartReply::WaitFor(std::chrono::milliseconds limit, common::Result<void>& out) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return result_.has_value(); })) return false;
  out = *result_;
  return true;
}

std::string AccModeName(int mode) {
  switch (mode) {
    case 0:
      return "Global";
    case 1:
      return "Bonding";
    case 2:
      return "Redundant";
    case 3:
      return "FastSwitching";
    case 100:
      return "Direct";
    case 101:
      return "T2ACC";
    default:
      return "Unspec";
  }
}

// Searches by way of AccModeName, so the two directions cannot disagree. "Bonding" gives 1.
// "Unspec" gives -1, because none of the listed numbers has that name. A new mode must be added to
// this list as well as to the switch.
int AccModeNumber(const std::string& name) {
  for (int m : {0, 1, 2, 3, 100, 101})
    if (AccModeName(m) == name) return m;
  return -1;
}

namespace {

// Points into the running service's Impl, which owns the queues. It is null before a service is
// published and after that service shuts down, and the notify functions then do nothing.
std::atomic<EventQueues*> g_events{nullptr};

// Doubled braces print as single ones. The overloads for the internal events serve the notify
// warnings, those for the protobuf messages serve the stream log lines.
std::string Fmt(const speedtest::EnableAccEvent& e) {
  return fmt::format("{{AccMode:{} Mandatory:{} Code:{} Reason:{} MetricEvents:{}}}", e.AccMode, e.Mandatory,
                     e.Code, e.Reason, e.MetricEvents);
}
std::string Fmt(const speedtest::DisableAccEvent& e) {
  return fmt::format("{{AccMode:{} Mandatory:{} Code:{} Reason:{}}}", e.AccMode, e.Mandatory, e.Code,
                     e.Reason);
}
std::string Fmt(const mpcore::EnableAccEvent& e) {
  return fmt::format("{{AccMode:{} Mandatory:{} Code:{} Reason:{}}}", e.accmode(), e.mandatory(), e.code(),
                     e.reason());
}
std::string Fmt(const mpcore::DisableAccEvent& e) {
  return fmt::format("{{AccMode:{} Mandatory:{} Code:{} Reason:{}}}", e.accmode(), e.mandatory(), e.code(),
                     e.reason());
}

mpcore::Response Ok() {
  mpcore::Response r;
  r.set_isok(true);
  return r;
}
// isok is left unset, which reads as false. Most handlers return a refusal like this with a gRPC
// status of OK, so a client has to look at isok and not just at the status of the call.
mpcore::Response Refuse(const std::string& why) {
  mpcore::Response r;
  r.set_errmsg(why);
  return r;
}

// Copies the type, the match key and the action. Cid and Bypass of an incoming rule are not read,
// so the tables see their defaults: an empty list and false.
std::vector<NativeRule> ToNative(const mpcore::Rules& rules) {
  std::vector<NativeRule> out;
  out.reserve(static_cast<size_t>(rules.rules_size()));
  for (const auto& r : rules.rules()) {
    NativeRule n;
    n.Type = static_cast<int32_t>(r.type());
    n.Key.Priority = r.key().priority();
    n.Key.SrcIPCIDR = r.key().srcipcidr();
    n.Key.DstIPCIDR = r.key().dstipcidr();
    n.Key.SrcPortRange = r.key().srcportrange();
    n.Key.DstPortRange = r.key().dstportrange();
    n.Key.Proto = r.key().proto();
    n.Action = static_cast<int32_t>(r.action());
    out.push_back(std::move(n));
  }
  return out;
}

// Appends to `out` without clearing it. Unlike ToNative it also carries the connection IDs and the
// bypass flag, so a client can read these two but not set them.
void FromNative(const std::vector<NativeRule>& rules, mpcore::Rules& out) {
  for (const auto& n : rules) {
    auto* r = out.add_rules();
    r->set_type(static_cast<mpcore::RuleType>(n.Type));
    auto* k = r->mutable_key();
    k->set_priority(n.Key.Priority);
    k->set_srcipcidr(n.Key.SrcIPCIDR);
    k->set_dstipcidr(n.Key.DstIPCIDR);
    k->set_srcportrange(n.Key.SrcPortRange);
    k->set_dstportrange(n.Key.DstPortRange);
    k->set_proto(n.Key.Proto);
    r->set_action(static_cast<mpcore::RuleAction>(n.Action));
    for (uint64_t cid : n.Cid) r->add_cid()->set_cid(cid);
    r->set_bypass(n.Bypass);
  }
}

// Waits up to `limit` for one item of `queue` or the cancellation of `cancel`.
template <typename T>
std::optional<T> TakeWithin(common::async::BoundedChannel<T>& queue, const common::async::CancelToken& cancel,
                            std::chrono::milliseconds limit) {
  // A private event loop lets a plain gRPC thread wait on the asynchronous queue. run() returns
  // when the coroutine has finished, which the deadline ensures, so capturing the locals by
  // reference holds.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        common::async::DeadlineSignal deadline(co_await asio::this_coro::executor);
        deadline.Arm(common::MonoTime::now() + limit);
        auto wake = co_await common::async::WaitAny(queue, &deadline, &cancel);
        // Just an item fills `out`; a passed deadline and a cancellation both return empty, and
        // the caller has to check which it was.
        if (wake.reason == common::async::WakeReason::kItem) out = std::move(wake.item);
      },
      asio::detached);
  io.run();
  return out;
}

// The longest a waiting handler goes without looking at its call's cancellation. A shorter period
// reacts faster but wakes idle streams more often.
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

}  // namespace

void NotifyEnableAccEvent2GrpcServer(int accMode, bool mandatory, int code, const std::string& reason,
                                     const std::string& metricEvents) {
  // Acquire pairs with the release store in Start, so a thread that sees the pointer also sees the
  // finished queues.
  auto* q = g_events.load(std::memory_order_acquire);
  if (!q) return;
  speedtest::EnableAccEvent e{accMode, mandatory, code, reason, metricEvents};
  // The offer never waits, so the caller is not held up by a slow or absent client. With no stream
  // reading, eight events fit and the ninth is dropped with this warning.
  if (q->enable.TryOffer(e) != common::async::OfferResult::kOk)
    LOG_WARN("[MpCoreService] Notify Enable Acc {} failed: client maybe not connected yet!", Fmt(e));
}

void NotifyDisableAccEvent2GrpcServer(int accMode, bool mandatory, int code, const std::string& reason) {
  auto* q = g_events.load(std::memory_order_acquire);
  if (!q) return;
  speedtest::DisableAccEvent e{accMode, mandatory, code, reason};
  // Disable events have their own queue, so a backlog of enable events cannot crowd them out.
  if (q->disable.TryOffer(e) != common::async::OfferResult::kOk)
    LOG_WARN("[MpCoreService] Notify Disable Acc {} failed: client maybe not connected yet!", Fmt(e));
}

// gRPC may run these methods on several threads at once. The pointers in `deps` are borrowed, so
// what they point to must outlive the service.
struct ControlService::Impl final : public mpcore::MPCoreService::Service {
  explicit Impl(ServiceDeps d) : deps(d) {}
  ServiceDeps deps;
  EventQueues events;
  common::async::CancelToken shutdown;

  // Null both when no reference was given and when the reference holds null. Handlers load it once
  // into a local, so that the pointer they test is the one they use even if the reference changes
  // meanwhile.
  speedtest::MetricServer* Metric() const { return deps.metric ? deps.metric->load() : nullptr; }

  grpc::Status heartbeat(grpc::ServerContext*, const mpcore::HeartbeatRequest*,
                         mpcore::Response* out) override {
    *out = Ok();
    return grpc::Status::OK;
  }

  template <typename Edit>
  grpc::Status EditRules(const mpcore::Rules* in, mpcore::Response* out, Edit edit) {
    // Checked before the conversion, so an oversized request costs no copying. With the default
    // limit, 10000 rules pass and 10001 are refused.
    if (static_cast<size_t>(in->rules_size()) > deps.maxRulesPerRequest) {
      *out = Refuse("too many rules: " + std::to_string(in->rules_size()) + " (at most " +
                    std::to_string(deps.maxRulesPerRequest) + ")");
      return grpc::Status::OK;
    }
    RuleEditResult r = edit(ToNative(*in));
    // Flag and text are set independently, because a successful edit may still carry an error such
    // as "rule exists".
    out->set_isok(r.ok);
    if (r.error) out->set_errmsg(r.error->message());
    // Runs after every edit that got past the size check, whether or not it succeeded.
    if (auto* m = Metric()) m->UpdateAccMode("");
    return grpc::Status::OK;
  }
  grpc::Status addRules(grpc::ServerContext*, const mpcore::Rules* in, mpcore::Response* out) override {
    return EditRules(in, out, [this](const std::vector<NativeRule>& r) { return deps.rules->AddRules(r); });
  }
  grpc::Status delRules(grpc::ServerContext*, const mpcore::Rules* in, mpcore::Response* out) override {
    return EditRules(in, out, [this](const std::vector<NativeRule>& r) { return deps.rules->DelRules(r); });
  }
  grpc::Status getRules(grpc::ServerContext*, const mpcore::Rules* in, mpcore::RulesResponse* out) override {
    if (static_cast<size_t>(in->rules_size()) > deps.maxRulesPerRequest) {
      *out->mutable_response() = Refuse("too many rules: " + std::to_string(in->rules_size()));
      return grpc::Status::OK;
    }
    // The rules in the request act as the filter for the lookup, hence the same size limit as for
    // edits.
    auto r = deps.rules->GetRules(ToNative(*in));
    if (!r) {
      *out->mutable_response() = Refuse(r.error().message());
      return grpc::Status::OK;
    }
    *out->mutable_response() = Ok();
    FromNative(*r, *out->mutable_rules());
    return grpc::Status::OK;
  }

  grpc::Status startAcc(grpc::ServerContext* ctx, const mpcore::EmptyParam*, mpcore::Response* out) override {
    // Shared between this handler and the receiver of the request: if the client gives up first,
    // the receiver can still call Set on a live object.
    auto reply = std::make_shared<StartReply>();
    StartRequest req = reply;
    // The queue has one slot, so a start request offered while an earlier one is still waiting
    // there fails at once instead of queueing behind it.
    if (!deps.start || deps.start->TryOffer(req) != common::async::OfferResult::kOk) {
      LOG_ERROR("[MpCore] SignalStartAcc failed");
      out->set_errmsg("signal failed");
      return grpc::Status(grpc::StatusCode::UNKNOWN, "signal failed");
    }
    common::Result<void> result;
    for (;;) {
      if (reply->WaitFor(kPollPeriod, result)) break;
      // Looked at only after a period without an answer, so an answer that is already there wins
      // over a cancellation. Giving up ends just the wait; the queued request is not withdrawn.
      if (ctx->IsCancelled() || shutdown.Cancelled()) {
        const std::string why = shutdown.Cancelled() ? "server stopped" : "context canceled";
        out->set_errmsg(why);
        return grpc::Status(grpc::StatusCode::CANCELLED, why);
      }
    }
    // A failed start is reported as a gRPC error, unlike a failed rule edit, which returns status
    // OK with isok false.
    if (!result) {
      out->set_errmsg(result.error().message());
      return grpc::Status(grpc::StatusCode::UNKNOWN, result.error().message());
    }
    *out = Ok();
    return grpc::Status::OK;
  }

  grpc::Status stopAcc(grpc::ServerContext*, const mpcore::EmptyParam*, mpcore::Response* out) override {
    // Success means that the request was queued, not that acceleration has stopped. There is no
    // reply object here, so the caller cannot learn the outcome from this call.
    if (!deps.stop || deps.stop->TryOffer(true) != common::async::OfferResult::kOk) {
      LOG_ERROR("[MpCore] SignalStopAcc failed");
      *out = Refuse("signal failed");
      return grpc::Status::OK;
    }
    *out = Ok();
    return grpc::Status::OK;
  }

  grpc::Status getMetricResult(grpc::ServerContext*, const mpcore::MetricMode* in,
                               mpcore::MetricResults* out) override {
    *out->mutable_response() = Ok();
    // Without a metric server the answer is still a success, with an empty result map.
    if (auto* m = Metric()) {
      for (const auto& [name, s] : m->GetMetricSummary(in->mode())) {
        mpcore::MetricStats st;
        st.set_tx(s.Tx);
        st.set_rx(s.Rx);
        st.set_minrtt(s.MinRTT);
        st.set_maxrtt(s.MaxRTT);
        st.set_avgrtt(s.AvgRTT);
        st.set_mdevrtt(s.MdevRTT);
        st.set_srtt(s.Srtt);
        st.set_medianrtt(s.MedianRTT);
        st.set_lossrate(static_cast<float>(s.LossRate));
        (*out->mutable_results())[name] = st;
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status setMetricPhyEvent(grpc::ServerContext*, const mpcore::MetricPhyEvent* in,
                                 mpcore::Response* out) override {
    auto* m = Metric();
    // Events need a running metric server, while the probe address setters below ask only that one
    // exists, so addresses can be set before it runs.
    if (!m || !m->IsRunning()) {
      *out = Refuse("metric service maybe not running");
      return grpc::Status::OK;
    }
    m->SentMetricPhyEvent({in->ismaster(), in->ifname(), in->status(), in->ip(), in->networktype()});
    *out = Ok();
    return grpc::Status::OK;
  }

  grpc::Status setMetricAccEvent(grpc::ServerContext*, const mpcore::MetricAccEvent* in,
                                 mpcore::Response* out) override {
    auto* m = Metric();
    if (!m || !m->IsRunning()) {
      *out = Refuse("metric service maybe not running");
      return grpc::Status::OK;
    }
    const int mode = AccModeNumber(in->mode());
    // The mode comes as a name and is passed on as a number: "T2ACC" becomes 101. "Unspec" and
    // unknown names are refused.
    if (mode < 0) {
      *out = Refuse("invalid mode " + in->mode());
      return grpc::Status::OK;
    }
    m->SentMetricAccEvent({mode, in->status(), in->networktype(), in->enablesocksproxy(),
                           in->socksproxyserver(), in->socksuser(), in->sockspass()});
    *out = Ok();
    return grpc::Status::OK;
  }

  grpc::Status setMetricProbeAddrs(grpc::ServerContext*, const mpcore::MetricProbeAddrs* in,
                                   mpcore::Response* out) override {
    auto* m = Metric();
    if (!m) {
      *out = Refuse("metric service maybe not running");
      return grpc::Status::OK;
    }
    // The rule limit also serves as the bound on the number of addresses.
    if (static_cast<size_t>(in->addrs_size()) > deps.maxRulesPerRequest) {
      *out = Refuse("too many addresses: " + std::to_string(in->addrs_size()));
      return grpc::Status::OK;
    }
    m->SetProbeAddrs({in->addrs().begin(), in->addrs().end()});
    *out = Ok();
    return grpc::Status::OK;
  }

  grpc::Status setT2MetricProbeAddrs(grpc::ServerContext*, const mpcore::MetricProbeAddrs* in,
                                     mpcore::Response* out) override {
    auto* m = Metric();
    if (!m) {
      *out = Refuse("metric service maybe not running");
      return grpc::Status::OK;
    }
    // Must come before addrs(0), which needs at least one element. Further addresses in the
    // request are ignored.
    if (in->addrs_size() == 0) {
      *out = Refuse("addrs is empty");
      return grpc::Status::OK;
    }
    m->SetT2AccProbeAddr(in->addrs(0));
    *out = Ok();
    return grpc::Status::OK;
  }

  template <typename Record, typename Message, typename Build>
  grpc::Status Stream(grpc::ServerContext* ctx, grpc::ServerWriter<Message>* writer,
                      common::async::BoundedChannel<Record>& queue, const char* kind, Build build) {
    // Shared loop of both event streams; `build` turns a queued record into the message of its
    // stream. It holds a gRPC thread for as long as the client stays connected.
    LOG_INFO("[MpCoreService] Start Report{}AccEvent", kind);
    for (;;) {
      if (ctx->IsCancelled() || shutdown.Cancelled()) break;
      auto record = TakeWithin(queue, shutdown, kPollPeriod);
      // Nothing arrived within the period, or the service is stopping; the check at the top of the
      // loop tells which.
      if (!record) continue;
      Message msg = build(*record);
      LOG_INFO("[MpCoreService] Notify {} Acc {}", kind, Fmt(msg));
      if (!writer->Write(msg))
        LOG_ERROR("[MpCoreService] Notify {} Acc {} err: {}", kind, Fmt(msg), "stream write failed");
    }
    LOG_INFO("[MpCoreService] Exit Report{}AccEvent, {}", kind, "stream context done");
    // The loop ends only by cancellation, so a stream never finishes with status OK.
    return grpc::Status(grpc::StatusCode::CANCELLED, "stream context done");
  }

  grpc::Status reportEnableAccEvent(grpc::ServerContext* ctx, const mpcore::EmptyParam*,
                                    grpc::ServerWriter<mpcore::EnableAccEvent>* writer) override {
    return Stream(ctx, writer, events.enable, "Enable", [](const speedtest::EnableAccEvent& e) {
      mpcore::EnableAccEvent m;
      // The client gets the mode as a name: 100 is sent as "Direct", and a number outside the
      // known set as "Unspec".
      m.set_accmode(AccModeName(e.AccMode));
      m.set_mandatory(e.Mandatory);
      m.set_code(e.Code);
      m.set_reason(e.Reason);
      return m;
    });
  }
  grpc::Status reportDisableAccEvent(grpc::ServerContext* ctx, const mpcore::EmptyParam*,
                                     grpc::ServerWriter<mpcore::DisableAccEvent>* writer) override {
    return Stream(ctx, writer, events.disable, "Disable", [](const speedtest::DisableAccEvent& e) {
      mpcore::DisableAccEvent m;
      m.set_accmode(AccModeName(e.AccMode));
      m.set_mandatory(e.Mandatory);
      m.set_code(e.Code);
      m.set_reason(e.Reason);
      return m;
    });
  }

  grpc::Status getPathFlowStatistics(grpc::ServerContext*, const mpcore::EmptyParam*,
                                     mpcore::PathsResponse* out) override {
    *out->mutable_response() = Ok();
    // With statistics switched off the client gets a success and no samples, the same answer as
    // for an empty store.
    if (!deps.samples) return grpc::Status::OK;
    std::string logText = "map[";
    for (const auto& [nic, e] : deps.samples->PathFlowStatistics()) {
      mpcore::PathSample p;
      p.set_nic(e.nic);
      p.set_rxpackets(e.rxPackets);
      p.set_txpackets(e.txPackets);
      p.set_rxbytes(e.rxBytes);
      p.set_txbytes(e.txBytes);
      p.set_lost(e.lost);
      p.set_rtt(e.rtt);
      p.set_totalrxbytes(e.totalRxBytes);
      p.set_totaltxbytes(e.totalTxBytes);
      p.set_rxrate(e.rxRate);
      p.set_txrate(e.txRate);
      p.set_state(e.state);
      // Collects all paths into one log line; the bracket opened by "map[" is closed in the log
      // call after the loop.
      logText += fmt::format("{}:{{Nic:{} RxPackets:{} TxPackets:{} State:{}}} ", nic, e.nic, e.rxPackets,
                             e.txPackets, e.state);
      (*out->mutable_pathsamples())[nic] = p;
    }
    LOG_INFO("[MpCoreService] GetPathFlowStatistics: {}]", logText);
    return grpc::Status::OK;
  }
};

common::Result<std::unique_ptr<ControlService>> ControlService::Start(const std::string& address,
                                                                      ServiceDeps deps) {
  LOG_INFO("[MpCoreService] StartMpCoreGrpcService, listen {}", address);
  std::unique_ptr<ControlService> svc(new ControlService());
  // Must exist before the builder runs, since RegisterService keeps a plain pointer to it. Impl
  // therefore has to outlive the server.
  svc->impl_ = std::make_unique<Impl>(deps);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(svc->impl_.get());
  // One port per child: never share it with another process.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  svc->server_ = builder.BuildAndStart();
  // BuildAndStart fills in `port`, which stays 0 when the address could not be bound. Returning
  // here destroys `svc`, and its destructor copes with a server that was never created.
  if (!svc->server_ || port == 0)
    return common::Fail("listen tcp " + address + ": address unavailable or in use");
  svc->port_ = port;
  // Published last, so a service that failed to start never receives events. A second service
  // started in the same process takes over the pointer.
  g_events.store(&svc->impl_->events, std::memory_order_release);
  return svc;
}

void ControlService::Shutdown() {
  // Covers a repeated call, the destructor after an explicit Shutdown, and a service whose start
  // failed.
  if (!server_) return;
  EventQueues* mine = &impl_->events;
  // Clears the pointer only while it still refers to this service's queues, so stopping an old
  // service does not cut off a newer one.
  g_events.compare_exchange_strong(mine, nullptr);
  // Comes before the server shutdown so that handlers blocked in a poll loop leave it; Wait would
  // otherwise depend on their noticing the cancelled call.
  impl_->shutdown.Cancel();
  // A deadline of now gives open calls no grace period: they are cancelled immediately.
  server_->Shutdown(std::chrono::system_clock::now());
  // Blocks until the running handlers have returned. After that nothing in the server uses Impl
  // any more, and it can be destroyed.
  server_->Wait();
  server_.reset();
}

ControlService::~ControlService() { Shutdown(); }

}  // namespace mpcore::localgrpc
