// A fake core control service on 127.0.0.1 (port 0): records every call, answers with scripted
// replies, and pushes enable and disable events into the open streams.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/mpcore.grpc.pb.h"

namespace pkg::rule::testing {

// The handlers run on gRPC threads while the test thread pushes events and looks at the log, so
// mu_ guards the call log, both event queues and closing_. One condition variable, cv_, serves
// three kinds of waiter: WaitFor, a hanging addRules and the Pump loops. Each waiter therefore
// checks its own predicate, and notifiers use notify_all.
class FakeMpCoreService final : public mpcore::MPCoreService::Service {
 public:
  // Only the payload that belongs to the named call is filled; the other messages stay
  // default-made. For heartbeat and startAcc all three are empty.
  struct Call {
    std::string name;
    mpcore::Rules rules;
    mpcore::MetricAccEvent acc;
    mpcore::MetricPhyEvent phy;
  };

  // Scripted replies.
  bool heartbeat_ok = true;
  // Read under mu_ but set directly by the test, so set it before the client sends the call.
  bool hang_add_rules = false;  // addRules never answers (until the caller's deadline)
  // Shared by addRules and delRules. A default-made Response has isok false, so success has to be
  // set here.
  mpcore::Response rule_reply = [] {
    mpcore::Response r;
    r.set_isok(true);
    return r;
  }();

  // The server must be down before the members go, since running handlers use mu_, cv_ and the
  // queues. An earlier explicit Shutdown does no harm, because server_ is null by then.
  ~FakeMpCoreService() override { Shutdown(); }

  // Starts on 127.0.0.1 with a free port; returns "127.0.0.1:<port>".
  std::string Start() {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(this);
    // The chosen port is written into port during this call, so the address can only be built
    // afterwards.
    server_ = b.BuildAndStart();
    return "127.0.0.1:" + std::to_string(port);
  }
  void Shutdown() {
    {
      // closing_ is set and announced before the server is stopped, so that Pump loops and a
      // hanging addRules return by themselves. It is not cleared again: after a later Start the
      // event streams would end at once, so use a new object instead.
      std::lock_guard l(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (server_) {
      // Calls still running after one second are cancelled; Wait then blocks until the handlers
      // have finished.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
      server_->Wait();
      server_.reset();
    }
  }

  void PushEnable(const mpcore::EnableAccEvent& e) {
    // An event pushed before the client opens its stream stays queued until then. It is popped
    // when sent, so with two open streams only one of them gets it.
    std::lock_guard l(mu_);
    enable_q_.push_back(e);
    cv_.notify_all();
  }
  void PushDisable(const mpcore::DisableAccEvent& e) {
    std::lock_guard l(mu_);
    disable_q_.push_back(e);
    cv_.notify_all();
  }

  // Waits until `pred(calls)` holds (or 20 s passed); returns whether it held.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred) {
    std::unique_lock l(mu_);
    // The predicate is tested before the first wait, so calls recorded earlier count as well. It
    // runs with mu_ held and must not call Calls or a Push method, which would lock the same mutex
    // again.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return pred(calls_); });
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void SetHeartbeatOk(bool ok) {
    std::lock_guard l(mu_);
    heartbeat_ok = ok;
  }

  grpc::Status heartbeat(grpc::ServerContext*, const mpcore::HeartbeatRequest*,
                         mpcore::Response* r) override {
    std::lock_guard l(mu_);
    Record({"heartbeat", {}, {}});
    r->set_isok(heartbeat_ok);
    return grpc::Status::OK;
  }
  grpc::Status addRules(grpc::ServerContext* ctx, const mpcore::Rules* req, mpcore::Response* r) override {
    std::unique_lock l(mu_);
    Record({"addRules", *req, {}});
    // Waiting releases mu_, so other calls are still recorded meanwhile. A cancelled call does not
    // notify cv_; it is noticed at the next wake-up, from a recorded call, a push or Shutdown.
    if (hang_add_rules) cv_.wait(l, [&] { return closing_ || ctx->IsCancelled(); });
    *r = rule_reply;
    return grpc::Status::OK;
  }
  grpc::Status delRules(grpc::ServerContext*, const mpcore::Rules* req, mpcore::Response* r) override {
    std::lock_guard l(mu_);
    Record({"delRules", *req, {}});
    *r = rule_reply;
    return grpc::Status::OK;
  }
  grpc::Status startAcc(grpc::ServerContext*, const mpcore::EmptyParam*, mpcore::Response* r) override {
    std::lock_guard l(mu_);
    Record({"startAcc", {}, {}});
    r->set_isok(true);
    return grpc::Status::OK;
  }
  grpc::Status setMetricAccEvent(grpc::ServerContext*, const mpcore::MetricAccEvent* req,
                                 mpcore::Response* r) override {
    std::lock_guard l(mu_);
    Record({"setMetricAccEvent", {}, *req});
    r->set_isok(true);
    return grpc::Status::OK;
  }
  grpc::Status setMetricPhyEvent(grpc::ServerContext*, const mpcore::MetricPhyEvent* req,
                                 mpcore::Response* r) override {
    std::lock_guard l(mu_);
    Record({"setMetricPhyEvent", {}, {}, *req});
    r->set_isok(true);
    return grpc::Status::OK;
  }
  grpc::Status reportEnableAccEvent(grpc::ServerContext* ctx, const mpcore::EmptyParam*,
                                    grpc::ServerWriter<mpcore::EnableAccEvent>* w) override {
    return Pump(ctx, w, enable_q_);
  }
  grpc::Status reportDisableAccEvent(grpc::ServerContext* ctx, const mpcore::EmptyParam*,
                                     grpc::ServerWriter<mpcore::DisableAccEvent>* w) override {
    return Pump(ctx, w, disable_q_);
  }

 private:
  // The caller holds mu_. The wake-up makes WaitFor test its predicate against the longer log.
  void Record(Call c) {
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  template <typename E>
  grpc::Status Pump(grpc::ServerContext* ctx, grpc::ServerWriter<E>* w, std::deque<E>& q) {
    std::unique_lock l(mu_);
    while (!closing_ && !ctx->IsCancelled()) {
      // The cancellation of a stream has no wake-up of its own here; look again every 20 ms.
      cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return closing_ || !q.empty(); });
      while (!q.empty()) {
        E e = q.front();
        q.pop_front();
        // Write can block on a slow client, so the lock is dropped to let pushes and other calls
        // go on. The event was copied and popped first, because the queue may change while
        // unlocked.
        l.unlock();
        bool ok = w->Write(e);
        l.lock();
        // A false Write means the stream is broken, so the loop ends; the popped event is not put
        // back.
        if (!ok) return grpc::Status::OK;
      }
    }
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<Call> calls_;
  std::deque<mpcore::EnableAccEvent> enable_q_;
  std::deque<mpcore::DisableAccEvent> disable_q_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace pkg::rule::testing
