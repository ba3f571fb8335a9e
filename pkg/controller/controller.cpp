/*
 * Keeps one gRPC stream to the controller open and answers the requests that arrive on it. Start
 * waits for the identity, picks an endpoint and connects before it launches the threads, so they
 * can read the endpoint and identity without a lock. Requests go from ReceiveLoop through Handle
 * into the reply queue, which SendLoop empties onto whichever session is current. The session
 * pointer and heartbeat time are shared under conn_mu_, which Connect holds until it has a stream
 * or is stopped. ReceiveLoop and the watchdog call Connect; SendLoop only waits and tries again.
 */
#include "pkg/controller/controller.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <sstream>

#include "common/log.h"

namespace pkg::controller {
namespace {

common::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + " failed");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string DescribeResponse(const Response& r) { return r.ShortDebugString(); }

}  // namespace

// Values without a case of their own, such as 0 or 5, select production.
std::pair<std::string, std::string> SelectEndpoint(int32_t register_env, const Options& o) {
  switch (register_env) {
    case -2:
      return {o.endpoint_pre, "Register to pre env"};
    case -1:
      return {o.endpoint_test, "Register to test env"};
    case 1:
      return {o.endpoint_intl, "Register to intl env"};
    default:
      return {o.endpoint_prod, "Register to prod env"};
  }
}

std::string DescribeRequest(const Request& r) {
  if (!r.has_wireguardconfig()) return r.ShortDebugString();
  // The key is cleared in a copy because Handle still passes the original, key included, to the L3
  // service after logging it.
  Request copy = r;
  copy.mutable_wireguardconfig()->clear_privatekey();
  return copy.ShortDebugString();
}

bool ReplyQueue::TryPush(Response r) {
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(r));
  }
  // Producers waiting for room and consumers waiting for an entry share cv_, so notify_one could
  // wake the wrong kind and leave the right one asleep.
  cv_.notify_all();
  return true;
}

bool ReplyQueue::PushWait(Response r, std::stop_token st) {
  {
    std::unique_lock lock(mu_);
    // The wait returns the predicate's value, so a push still succeeds after a stop if there is
    // room; false means stopped while full, and r is discarded.
    if (!cv_.wait(lock, st, [&] { return q_.size() < capacity_; })) return false;
    q_.push_back(std::move(r));
  }
  cv_.notify_all();
  return true;
}

std::optional<Response> ReplyQueue::Pop(std::stop_token st) {
  std::optional<Response> out;
  {
    std::unique_lock lock(mu_);
    // Entries still queued at a stop are handed out first; nullopt comes only once the queue is
    // empty.
    if (!cv_.wait(lock, st, [&] { return !q_.empty(); })) return std::nullopt;
    out = std::move(q_.front());
    q_.pop_front();
  }
  cv_.notify_all();
  return out;
}

size_t ReplyQueue::Size() {
  std::lock_guard lock(mu_);
  return q_.size();
}

// One connection and its stream. The last holder cancels the call and collects its status, so a
// thread never has the stream taken away under a pending read or write.
struct ControlStream::Session {
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext ctx;
  std::unique_ptr<mpgw_register::MpRegisterService::Stub> stub;
  std::unique_ptr<grpc::ClientReaderWriter<Response, Request>> stream;
  // Cancelling first keeps Finish from waiting for the server to end the call. The stream is null
  // when OpenSession gave up before creating it.
  ~Session() {
    ctx.TryCancel();
    if (stream) (void)stream->Finish();
  }
};

ControlStream::ControlStream(Options options, IdentitySource& identity, L3Service& l3)
    : options_(std::move(options)), identity_(identity), l3_(l3), queue_(options_.queue_capacity) {}

ControlStream::~ControlStream() { Stop(); }

// The predicate is constantly false, so a spurious wakeup can't shorten the wait; it lasts for d
// or until the stop.
bool ControlStream::Wait(std::stop_token st, std::chrono::milliseconds d) {
  std::unique_lock lock(wait_mu_);
  (void)wait_cv_.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

void ControlStream::Start(const std::function<int32_t()>& register_env) {
  const auto st = stop_.get_token();
  while (true) {
    auto id = identity_.GetDataAndUUID();
    if (id) {
      data_key_ = id->first;
      uuid_ = id->second;
      break;
    }
    if (!Wait(st, options_.identity_poll)) return;
  }
  auto [endpoint, line] = SelectEndpoint(register_env(), options_);
  LOG_INFO("{}", line);
  endpoint_ = endpoint;
  if (endpoint_.empty()) {
    LOG_WARN("no controller endpoint configured: no control stream");
    return;
  }
  Connect(st);
  if (st.stop_requested()) return;
  // The lambdas use the token of stop_, not the jthreads' own, so one request_stop reaches all
  // three threads.
  recv_ = std::jthread([this, st] { ReceiveLoop(st); });
  send_ = std::jthread([this, st] { SendLoop(st); });
  watchdog_ = std::jthread([this, st] { WatchdogLoop(st); });
}

void ControlStream::Stop() {
  stop_.request_stop();
  wait_cv_.notify_all();
  {
    // The cancel ends a blocked Read or Write, which a stop token can't interrupt. A running
    // Connect holds this lock, so a session it has just opened is cancelled too. The lock must be
    // released before the joins, because the threads take it themselves.
    std::lock_guard lock(conn_mu_);
    if (session_) session_->ctx.TryCancel();
  }
  for (auto* t : {&recv_, &send_, &watchdog_}) {
    if (t->joinable()) t->join();
  }
  std::lock_guard lock(conn_mu_);
  session_.reset();
}

common::Result<std::shared_ptr<ControlStream::Session>> ControlStream::OpenSession() {
  std::string roots;
  auto system = ReadText(options_.system_roots_file);
  // An unreadable system file is tolerated only when ca_file is set; the extra bundle then
  // supplies the roots alone.
  if (system) roots = *system;
  if (!options_.ca_file.empty()) {
    auto extra = ReadText(options_.ca_file);
    if (!extra) return common::Fail("Failed to get system root certs: " + extra.error().message());
    roots += "\n" + *extra;
  } else if (!system) {
    return common::Fail("Failed to get system root certs: " + system.error().message());
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = roots;
  auto s = std::make_shared<Session>();
  s->channel = grpc::CreateChannel(endpoint_, grpc::SslCredentials(ssl));
  // One deadline covers the whole loop, so moving from idle to connecting doesn't extend the
  // limit.
  const auto deadline = std::chrono::system_clock::now() + options_.connect_timeout;
  for (auto state = s->channel->GetState(true); state != GRPC_CHANNEL_READY; state = s->channel->GetState(true)) {
    // Gives up at the first failure instead of sitting through gRPC's own backoff; Connect retries
    // with a new channel.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return common::Fail("connect to Controller failed: connection to " + endpoint_ + " failed");
    }
    if (!s->channel->WaitForStateChange(state, deadline)) {
      return common::Fail("connect to Controller failed: connection to " + endpoint_ + " timed out");
    }
  }
  s->stub = mpgw_register::MpRegisterService::NewStub(s->channel);
  // Metadata is sent when the call starts, so it has to be added before ControlChannel.
  s->ctx.AddMetadata("data_key", data_key_);
  s->ctx.AddMetadata("uuid", uuid_);
  s->ctx.AddMetadata("token", "");
  s->stream = s->stub->ControlChannel(&s->ctx);
  if (!s->stream) return common::Fail("create control stream failed: no stream");
  return s;
}

void ControlStream::Connect(std::stop_token st, const Session* failed) {
  std::lock_guard lock(conn_mu_);
  // Another thread already replaced the stream that failed (the watchdog cancels the old call,
  // which ends the pending read): the new one stays.
  if (failed != nullptr && session_.get() != failed) return;
  while (!st.stop_requested()) {
    // Other threads may still hold the old session; the cancel makes their pending calls fail so
    // that they let go of it.
    if (session_) {
      session_->ctx.TryCancel();
      session_.reset();
    }
    auto s = OpenSession();
    if (!s) {
      LOG_ERROR("{}", s.error().message());
      // Runs with conn_mu_ held, so the observer must not call Stop or CheckWatchdog, which lock
      // it too.
      if (options_.on_connect_failure) options_.on_connect_failure(s.error().message());
      if (!Wait(st, options_.retry)) return;
      continue;
    }
    session_ = std::move(*s);
    LOG_INFO("connect to Controller {} successfully", endpoint_);
    // A new connection gets the full heartbeat limit; with the old time the watchdog would replace
    // it at its next check.
    last_heartbeat_ = options_.now();
    return;
  }
}

std::shared_ptr<ControlStream::Session> ControlStream::Current() {
  std::lock_guard lock(conn_mu_);
  return session_;
}

void ControlStream::ReceiveLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    auto s = Current();
    Request req;
    if (!s || !s->stream->Read(&req)) {
      if (st.stop_requested()) break;
      LOG_ERROR("control stream recv failed: {}", "stream ended");
      // The failed session is held until Connect has compared it: freed before, its address could
      // be taken by the stream that replaced it, which then looked failed and was replaced again.
      Connect(st, s.get());
      s.reset();
      continue;
    }
    Handle(req, st);
  }
}

void ControlStream::Handle(const Request& req, std::stop_token st) {
  Response resp;
  resp.set_reqid(req.reqid());
  auto* e = resp.mutable_e();
  e->set_code(mpgw_register::SUCCESS);
  // A request without a configuration reaches the service as a null pointer, not as an empty
  // message.
  const mpgw_register::WireGuardConfig* cfg = req.has_wireguardconfig() ? &req.wireguardconfig() : nullptr;
  wireguard::OpResult result;
  switch (req.command()) {
    case Request::HEARTBEAT: {
      LOG_DEBUG("Recv heartbeat: {}", DescribeRequest(req));
      {
        std::lock_guard lock(conn_mu_);
        last_heartbeat_ = options_.now();
      }
      (void)queue_.PushWait(std::move(resp), st);
      return;
    }
    case Request::ADD_L3_CONFIG:
      LOG_INFO("Recv add l3 config: {}", DescribeRequest(req));
      result = l3_.Create(cfg);
      break;
    case Request::DEL_L3_CONFIG:
      LOG_INFO("Recv del l3 config: {}", DescribeRequest(req));
      result = l3_.Delete(cfg);
      break;
    case Request::UPDATE_L3_CONFIG:
      LOG_INFO("Recv update l3 config: {}", DescribeRequest(req));
      result = l3_.Update(cfg);
      break;
    default:
      LOG_ERROR("unsupported Command");
      e->set_code(mpgw_register::UNSUPPORTED_OPERATION);
      (void)queue_.PushWait(std::move(resp), st);
      return;
  }
  if (!result.error.empty()) {
    e->set_code(static_cast<mpgw_register::ErrorCode>(result.code));
    e->set_message(result.error);
  }
  // The order has been carried out by now, so a full queue loses only its reply, and the receive
  // thread never waits here.
  if (!queue_.TryPush(std::move(resp))) {
    LOG_WARN("control stream sendMsgChan is full, drop msg: {}", DescribeRequest(req));
  }
}

void ControlStream::SendLoop(std::stop_token st) {
  while (auto r = queue_.Pop(st)) {
    auto s = Current();
    if (!s || !s->stream->Write(*r)) {
      LOG_ERROR("control stream send msg {} failed: {}", DescribeResponse(*r), "stream closed");
      // The reply goes to the back: if A fails with B and C queued, the order becomes B, C, A.
      // PushWait could block forever here, as this is the thread that makes room.
      if (!queue_.TryPush(*r)) {
        LOG_WARN("control stream sendMsgChan is full, drop msg: {}", DescribeResponse(*r));
      }
      // Let go before the wait, so a sleeping sender doesn't keep a failed session alive.
      s.reset();
      LOG_DEBUG("send msg {}", DescribeResponse(*r));
      if (!Wait(st, options_.retry)) return;
      continue;
    }
    LOG_DEBUG("send msg {}", DescribeResponse(*r));
  }
}

bool ControlStream::CheckWatchdog() {
  {
    std::lock_guard lock(conn_mu_);
    // With a 30 s limit, an age of exactly 30 s passes and 30.001 s reconnects.
    if (options_.now() - last_heartbeat_ <= options_.heartbeat_limit) return false;
  }
  LOG_ERROR("control stream reconnect due to not recv heartbeat in {}s",
            std::chrono::duration_cast<std::chrono::seconds>(options_.heartbeat_limit).count());
  // Called after the lock is released, since Connect takes the same non-recursive mutex. Without a
  // failed session to compare, it replaces whatever stream is current.
  Connect(stop_.get_token());
  return true;
}

void ControlStream::WatchdogLoop(std::stop_token st) {
  do {
    (void)CheckWatchdog();
  } while (Wait(st, options_.watchdog_tick));
}

}  // namespace pkg::controller
