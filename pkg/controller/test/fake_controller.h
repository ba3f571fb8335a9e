// A fake cloud controller for tests: it sends the requests it is given on the newest stream,
// records replies and the call metadata, counts streams, can end the current stream, and can
// send heartbeats at a steady pace and then withhold them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/controller/controller.h"

namespace pkg::controller {

using namespace std::chrono_literals;

// One handler thread runs ControlChannel for each open stream, while the test thread queues
// requests and waits for results. mu_ guards the shared fields except heartbeats_, and every wait
// uses the one cv_, which is why changes are announced with notify_all.
class FakeController final : public mpgw_register::MpRegisterService::Service {
 public:
  grpc::Status ControlChannel(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<Request, Response>* rw) override {
    int id = 0;
    {
      std::lock_guard l(mu_);
      id = ++streams_;
      // Keeps the metadata of the newest call only; a key that an earlier call sent does not
      // linger.
      metadata_.clear();
      for (const auto& [k, v] : ctx->client_metadata()) {
        // gRPC's string_ref is not guaranteed to end in a null byte, so the copy goes by length.
        metadata_[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
      }
    }
    cv_.notify_all();
    // Reads on a second thread because the handler itself waits for requests to write; gRPC allows
    // one reader and one writer at the same time.
    std::thread reader([&] {
      Response r;
      while (rw->Read(&r)) {
        {
          std::lock_guard l(mu_);
          replies_.push_back(r);
        }
        cv_.notify_all();
      }
    });
    std::unique_lock l(mu_);
    // Stream ids start at 1, so the initial end_stream_ of 0 ends no stream.
    while (!shutdown_ && !ctx->IsCancelled() && end_stream_ != id) {
      // A handler whose stream has been replaced leaves the queue alone, so a request goes to the
      // newest stream.
      if (id == streams_ && !out_.empty()) {
        Request req = out_.front();
        out_.pop_front();
        // Write can block, and the reader needs the lock to record replies meanwhile.
        l.unlock();
        rw->Write(req);
        l.lock();
        continue;
      }
      cv_.wait_for(l, 20ms);  // a cancelled call does not notify
    }
    l.unlock();
    // Makes the reader's pending Read return false; without it the join would wait until the
    // client closed the stream. The lock is released first because the reader may still need it.
    ctx->TryCancel();
    reader.join();
    return grpc::Status::CANCELLED;
  }

  void Send(Request r) {
    {
      std::lock_guard l(mu_);
      out_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  // Gives up after 20 s and returns what has arrived, so callers must check the size before
  // indexing.
  std::vector<Response> WaitReplies(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 20s, [&] { return replies_.size() >= n; });
    return replies_;
  }
  bool WaitStreams(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return streams_ >= n; });
  }
  int Streams() {
    std::lock_guard l(mu_);
    return streams_;
  }
  std::map<std::string, std::string> Metadata() {
    std::lock_guard l(mu_);
    return metadata_;
  }
  void EndCurrentStream() {
    {
      std::lock_guard l(mu_);
      // Marks the newest id only; the stream that replaces it gets a higher id and is not
      // affected.
      end_stream_ = streams_;
    }
    cv_.notify_all();
  }
  void Shutdown() {
    WithholdHeartbeats();
    {
      std::lock_guard l(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
  }
  // Sends a HEARTBEAT ("hb-<n>") every `every` until WithholdHeartbeats.
  void StartHeartbeats(std::chrono::milliseconds every) {
    // condition_variable_any can wait on a stop token, so a stop request ends the pause at once.
    // The predicate is constantly false, which makes the wait last for the full interval
    // otherwise.
    heartbeats_ = std::jthread([this, every](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      for (int n = 1; !st.stop_requested(); ++n) {
        Request r;
        r.set_command(Request::HEARTBEAT);
        r.set_reqid("hb-" + std::to_string(n));
        Send(r);
        std::unique_lock l(m);
        cv.wait_for(l, st, every, [] { return false; });
      }
    });
  }
  // Assigning an empty jthread requests a stop on the old one and joins it, so no heartbeat is
  // queued after this returns. With no thread running it does nothing.
  void WithholdHeartbeats() { heartbeats_ = {}; }
  // Replies received so far on stream `stream` (1-based) are not told apart: the count of all.
  size_t ReplyCount() {
    std::lock_guard l(mu_);
    return replies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int streams_ = 0;
  int end_stream_ = 0;
  bool shutdown_ = false;
  std::deque<Request> out_;
  std::vector<Response> replies_;
  std::map<std::string, std::string> metadata_;
  // Declared last so that it is destroyed, and its thread joined, before the mutex and queue that
  // the thread uses.
  std::jthread heartbeats_;
};

class FakeIdentity final : public IdentitySource {
 public:
  common::Result<std::pair<std::string, std::string>> GetDataAndUUID() override {
    std::lock_guard l(mu_);
    // Counted before the key is checked, so refused calls count towards WaitCalls too.
    ++calls_;
    cv_.notify_all();
    if (key_.empty()) return common::Fail("no data key");
    return std::pair{key_, std::string("U1")};
  }
  void SetKey(std::string k) {
    std::lock_guard l(mu_);
    key_ = std::move(k);
  }
  bool WaitCalls(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::string key_;
};

}  // namespace pkg::controller
