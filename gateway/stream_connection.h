// A stream of an accepted multipath session as the relay's pooled connection: reads, writes,
// half-close and deadlines go to the stream; the session's connection ID and the stream ID name
// it. Use it on the session's strand, like the stream.
#pragma once

#include <memory>

#include "mpcore/transport/connection.h"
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

}  // namespace gateway
