// A stream or datagram flow of an accepted multipath session as the relay's pooled connection:
// reads, writes, half-close and deadlines go to the stream or flow; the session's connection ID
// and the stream or flow ID name it. Use it on the session's strand, like the stream or flow.
#pragma once

#include <memory>

#include "mpcore/transport/connection.h"
#include "rodudo/datagram_flow.h"
#include "rodudo/stream.h"
#include "rodudo/streams_map.h"

namespace gateway {

class StreamConnection final : public mpcore::transport::Connection {
 public:
  StreamConnection(rodudo::StreamPtr stream, uint64_t cid) : stream_(std::move(stream)), cid_(cid) {}

  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override {
    return stream_->Write(buf);
  }
  void Close() override { stream_->Close(); }
  common::Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  void SetReadDeadline(common::TimePoint d) override { stream_->SetReadDeadline(d); }
  void SetWriteDeadline(common::TimePoint d) override { stream_->SetWriteDeadline(d); }
  common::conn::Endpoint LocalAddr() const override { return stream_->LocalAddr(); }
  common::conn::Endpoint RemoteAddr() const override { return stream_->RemoteAddr(); }

  uint64_t AssociatedCID() const override { return cid_; }
  uint32_t ConnID() const override { return static_cast<uint32_t>(stream_->StreamID()); }
  // The stream's per-path counters live on the session's strand; the relay records count bytes
  // themselves, so no per-path figures are given here.
  mpcore::transport::PathStats GetPathStats() const override { return {}; }

 private:
  rodudo::StreamPtr stream_;
  uint64_t cid_;
};

// Over a datagram flow every Write is one message and every Read one whole message. A message
// the session's queue has no room for is lost as any UDP datagram may be: the write reports it
// written (the flow counts it). The flow has no half-close: CloseWrite ends it.
class FlowConnection final : public mpcore::transport::Connection {
 public:
  FlowConnection(rodudo::DatagramFlowPtr flow, uint64_t cid, common::conn::Endpoint local,
                 common::conn::Endpoint remote)
      : flow_(std::move(flow)), cid_(cid), local_(std::move(local)), remote_(std::move(remote)) {}
  ~FlowConnection() override { flow_->Close(); }

  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override { return flow_->ReadMessage(buf); }
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override {
    auto r = flow_->Write(buf);
    if (!r && r.error().message() != rodudo::DatagramDropped().message()) {
      co_return common::conn::WriteResult{0, r.error()};
    }
    co_return common::conn::WriteResult{buf.size(), std::nullopt};
  }
  void Close() override { flow_->Close(); }
  common::Result<void> CloseWrite() override {
    flow_->Close();
    return {};
  }
  void SetReadDeadline(common::TimePoint d) override { flow_->SetReadDeadline(d); }
  void SetWriteDeadline(common::TimePoint d) override { flow_->SetWriteDeadline(d); }
  common::conn::Endpoint LocalAddr() const override { return local_; }
  common::conn::Endpoint RemoteAddr() const override { return remote_; }

  uint64_t AssociatedCID() const override { return cid_; }
  uint32_t ConnID() const override { return flow_->FlowID(); }
  mpcore::transport::PathStats GetPathStats() const override { return {}; }

 private:
  rodudo::DatagramFlowPtr flow_;
  uint64_t cid_;
  common::conn::Endpoint local_, remote_;
};

}  // namespace gateway
