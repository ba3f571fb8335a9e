// Connections for the relay's tests: pooled-connection adapters over the in-memory pipes, a
// connection that records every write, a ticker the test fires, and a way to run coroutines on a
// one-thread context step by step.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/channel.h"
#include "common/conn/pipe.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/transport/connection.h"

namespace mpcore::proxy::testing {

using Bytes = std::vector<uint8_t>;

// A stream of a session over one end of a StreamPipe.
class PipeConnection final : public transport::Connection {
 public:
  explicit PipeConnection(std::unique_ptr<common::conn::StreamConn> s, uint32_t id = 4) : s_(std::move(s)), id_(id) {}
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> b) override { return s_->Read(b); }
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> b) override { return s_->Write(b); }
  void Close() override {
    ++closes;
    s_->Close();
  }
  common::Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void SetReadDeadline(common::TimePoint t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(common::TimePoint t) override { s_->SetWriteDeadline(t); }
  common::conn::Endpoint LocalAddr() const override { return s_->LocalAddr(); }
  common::conn::Endpoint RemoteAddr() const override { return s_->RemoteAddr(); }
  uint64_t AssociatedCID() const override { return 0xabc; }
  uint32_t ConnID() const override { return id_; }
  transport::PathStats GetPathStats() const override { return {{1, transport::Stat{.TotalRxBytes = 7}}}; }
  int closes = 0;

 private:
  std::unique_ptr<common::conn::StreamConn> s_;
  uint32_t id_;
};

// A datagram flow over one end of a MessagePipe: one message per write and per read.
class FlowConnection final : public transport::Connection {
 public:
  explicit FlowConnection(std::unique_ptr<common::conn::MessageConn> m) : m_(std::move(m)) {}
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> b) override { return m_->ReadMessage(b); }
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> b) override {
    auto r = co_await m_->WriteMessage(b);
    if (!r) co_return common::conn::WriteResult{0, r.error()};
    co_return common::conn::WriteResult{*r, std::nullopt};
  }
  void Close() override { m_->Close(); }
  void SetReadDeadline(common::TimePoint t) override { m_->SetReadDeadline(t); }
  void SetWriteDeadline(common::TimePoint t) override { m_->SetWriteDeadline(t); }
  common::conn::Endpoint LocalAddr() const override { return {}; }
  common::conn::Endpoint RemoteAddr() const override { return {}; }
  uint64_t AssociatedCID() const override { return 0xabc; }
  uint32_t ConnID() const override { return 9; }
  transport::PathStats GetPathStats() const override { return {}; }

 private:
  std::unique_ptr<common::conn::MessageConn> m_;
};

// Records every write as one chunk; writes fail while `fail_writes` is set. Reads return the
// queued chunks, then end of stream.
struct Recorder {
  std::vector<Bytes> writes;
  std::deque<Bytes> reads;
  bool fail_writes = false;
  int closes = 0;
};
class RecordingConnection final : public transport::Connection {
 public:
  explicit RecordingConnection(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> b) override {
    if (r_->reads.empty()) co_return common::Fail(common::Error::EndOfInput());
    Bytes& front = r_->reads.front();
    const size_t n = std::min(b.size(), front.size());
    std::copy_n(front.begin(), n, b.begin());
    front.erase(front.begin(), front.begin() + static_cast<long>(n));
    if (front.empty()) r_->reads.pop_front();
    co_return n;
  }
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> b) override {
    if (r_->fail_writes) co_return common::conn::WriteResult{0, common::Error("broken pipe")};
    r_->writes.emplace_back(b.begin(), b.end());
    co_return common::conn::WriteResult{b.size(), std::nullopt};
  }
  void Close() override { ++r_->closes; }
  void SetReadDeadline(common::TimePoint) override {}
  void SetWriteDeadline(common::TimePoint) override {}
  common::conn::Endpoint LocalAddr() const override { return {}; }
  common::conn::Endpoint RemoteAddr() const override { return {}; }
  uint64_t AssociatedCID() const override { return 1; }
  uint32_t ConnID() const override { return 2; }
  transport::PathStats GetPathStats() const override { return {}; }

 private:
  std::shared_ptr<Recorder> r_;
};

// A flush ticker that ticks when the test says so.
class ManualTicker final : public FlushTicker {
 public:
  explicit ManualTicker(std::shared_ptr<common::async::BoundedChannel<int>> ticks) : ticks_(std::move(ticks)) {}
  asio::awaitable<bool> Next() override {
    auto t = co_await ticks_->Receive();
    co_return t.has_value() && !stopped_;
  }
  void Stop() override {
    stopped_ = true;
    ticks_->Close();
  }

 private:
  std::shared_ptr<common::async::BoundedChannel<int>> ticks_;
  bool stopped_ = false;
};

// Runs ready handlers until none is left (nothing here waits on real time).
inline void Settle(asio::io_context& io) {
  for (int i = 0; i < 1000; ++i) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

// Runs `aw` on `io` by polling until it completes; the test fails when it cannot complete.
template <typename T>
std::optional<T> Step(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  Settle(io);
  return out;
}

inline common::conn::Endpoint Ep(const char* ip, uint16_t port) {
  return common::conn::Endpoint(asio::ip::make_address(ip), port);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace mpcore::proxy::testing
