/*
 * Keeps the accounts of the streams and the connection in step. Calls that record received, read
 * or sent bytes look up the stream first and fail before changing anything if it is unknown. They
 * then change the stream's controller and pass the amount, or just its growth, to conn_ when the
 * stream contributes. Received data must fit the stream's window before the connection is charged.
 * GetWindowUpdates turns recorded reads into new offsets, streams first, because their growth can
 * enlarge the connection's increment.
 */
#include "rodudo/internal/flowcontrol/flow_control_manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "rodudo/qerr/errorcodes.h"

namespace rodudo::flowcontrol {

namespace {
std::unexpected<common::Error> UnknownStream() { return common::Fail(kUnknownStreamError); }
}  // namespace

// conn_ is built from the members, not the moved-from arguments, so it must stay declared after
// params_ and rtt_. Its ID 0 makes the controller pick the connection windows.
FlowControlManager::FlowControlManager(std::shared_ptr<const WindowParameters> params, RttSources rtt)
    : params_(std::move(params)), rtt_(std::move(rtt)), conn_(0, false, params_, rtt_) {}

// NewStream refuses ID 0, so 0 finds nothing here and the byte-recording calls report it as
// unknown. The pointer is valid until RemoveStream erases the entry.
FlowController* FlowControlManager::Find(StreamID id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const FlowController* FlowControlManager::Find(StreamID id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const FlowController* FlowControlManager::FindOrConnection(StreamID id) const {
  return id == 0 ? &conn_ : Find(id);
}

void FlowControlManager::NewStream(StreamID id, bool contributes_to_connection) {
  // Stream 0 is the connection and never a stream of its own.
  if (id == 0 || streams_.contains(id)) return;
  streams_.emplace(id, std::make_unique<FlowController>(id, contributes_to_connection, params_, rtt_));
}

// What the stream added to the connection's totals stays there. Removing an absent ID does
// nothing.
void FlowControlManager::RemoveStream(StreamID id) {
  streams_.erase(id);
}

// `increase` is growth, not an offset, because conn_ sums over its streams: a stream going from
// 100 to 150 adds 50. The total is raised before the check, so the error text includes the
// offending bytes.
common::Result<void> FlowControlManager::CheckConnection(ByteCount increase, bool counts) {
  if (!counts) return {};
  conn_.IncrementHighestReceived(increase);
  if (conn_.CheckFlowControlViolation()) {
    return qerr::Fail(qerr::FlowControlReceivedTooMuchData,
                      fmt::format("Received {} bytes for the connection, allowed {} bytes",
                                  conn_.HighestReceived(), conn_.ReceiveWindow()));
  }
  return {};
}

// Only growth of the highest offset reaches the connection, so a retransmitted frame is not
// charged twice: offsets 100, 50 and 100 again charge 100 in total.
common::Result<void> FlowControlManager::UpdateHighestReceived(StreamID id, ByteCount offset) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  // Reordered frames carry smaller offsets (kSmallerOffset): ignore them.
  const ByteCount increase = fc->UpdateHighestReceived(offset).value_or(0);
  if (fc->CheckFlowControlViolation()) {
    return qerr::Fail(qerr::FlowControlReceivedTooMuchData,
                      fmt::format("Received {} bytes on stream {}, allowed {} bytes", offset, id,
                                  fc->ReceiveWindow()));
  }
  return CheckConnection(increase, fc->ContributesToConnection());
}

// Takes n as new bytes in full. There is no offset to recognise a repeat by, so call it once for
// each piece of data.
common::Result<void> FlowControlManager::IncrementHighestReceived(StreamID id, ByteCount n) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  fc->IncrementHighestReceived(n);
  if (fc->CheckFlowControlViolation()) {
    return qerr::Fail(qerr::FlowControlReceivedTooMuchData,
                      fmt::format("Received {} bytes on stream {}, allowed {} bytes",
                                  fc->HighestReceived(), id, fc->ReceiveWindow()));
  }
  return CheckConnection(n, fc->ContributesToConnection());
}

common::Result<void> FlowControlManager::ResetStream(StreamID id, ByteCount final_offset) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  auto increase = fc->UpdateHighestReceived(final_offset);
  // A final offset below data already received contradicts that data, so here it is an error
  // rather than a reordered frame. An equal offset passes with an increase of 0.
  if (!increase) return qerr::Fail(qerr::StreamDataAfterTermination);
  if (fc->CheckFlowControlViolation()) {
    return qerr::Fail(qerr::FlowControlReceivedTooMuchData,
                      fmt::format("Received {} bytes on stream {}, allowed {} bytes", final_offset,
                                  id, fc->ReceiveWindow()));
  }
  // Bytes up to the final offset are charged even if they never arrived: a reset at 400 after 300
  // received adds 100.
  return CheckConnection(*increase, fc->ContributesToConnection());
}

common::Result<void> FlowControlManager::AddBytesRead(StreamID id, ByteCount n, common::TimePoint now) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  fc->AddBytesRead(n, now);
  // Both controllers get the same `now`, as each keeps its own last update time for auto-tuning.
  if (fc->ContributesToConnection()) conn_.AddBytesRead(n, now);
  return {};
}

common::Result<void> FlowControlManager::AddBytesSent(StreamID id, ByteCount n) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  fc->AddBytesSent(n);
  if (fc->ContributesToConnection()) conn_.AddBytesSent(n);
  return {};
}

// Retransmitted bytes have their own counter and use up no send window.
common::Result<void> FlowControlManager::AddBytesRetrans(StreamID id, ByteCount n) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  fc->AddBytesRetrans(n);
  if (fc->ContributesToConnection()) conn_.AddBytesRetrans(n);
  return {};
}

// Takes a running total where AddBytesSent takes an amount: going from 300 to 500 adds 200 to the
// connection, and a repeated or lower total adds 0.
common::Result<void> FlowControlManager::UpdateBytesSent(StreamID id, ByteCount total) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  const ByteCount increase = fc->UpdateBytesSent(total);
  if (fc->ContributesToConnection()) conn_.AddBytesSent(increase);
  return {};
}

common::Result<ByteCount> FlowControlManager::GetBytesRead(StreamID id) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  return fc->GetBytesRead();
}

common::Result<ByteCount> FlowControlManager::GetBytesSent(StreamID id) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  return fc->GetBytesSent();
}

common::Result<ByteCount> FlowControlManager::GetBytesRetrans(StreamID id) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  return fc->GetBytesRetrans();
}

ByteCount FlowControlManager::GetConnectionBytesSent() const {
  return conn_.GetBytesSent();
}

common::Result<FlowControlManager::HighestReceived> FlowControlManager::GetHighestReceived(
    StreamID id) {
  FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  return HighestReceived{fc->HighestReceived(), conn_.HighestReceived()};
}

common::Result<ByteCount> FlowControlManager::GetReceiveWindow(StreamID id) const {
  const FlowController* fc = FindOrConnection(id);
  if (fc == nullptr) return UnknownStream();
  return fc->ReceiveWindow();
}

common::Result<ByteCount> FlowControlManager::GetReceiveWindowIncrement(StreamID id) const {
  const FlowController* fc = FindOrConnection(id);
  if (fc == nullptr) return UnknownStream();
  return fc->ReceiveWindowIncrement();
}

std::vector<WindowUpdate> FlowControlManager::GetWindowUpdates(bool force, common::TimePoint now) {
  std::vector<WindowUpdate> updates;
  // Counts all registered streams, including those that do not contribute to the connection.
  const ByteCount stream_count = streams_.size();
  for (auto& [id, fc] : streams_) {
    const auto r = fc->MaybeUpdateWindow(now);
    if (!r.updated && !force) continue;
    updates.push_back({id, r.offset});
    // The increment is nonzero when auto-tuning just changed it, or in a forced pass when no
    // update was due. With 3 streams and an increment of 2000 the connection is asked for at least
    // 6000, capped at its maximum.
    if (fc->ContributesToConnection() && r.increment != 0) {
      conn_.EnsureMinimumWindowIncrement(r.increment * stream_count);
    }
  }
  // Must follow the loop so that a raised increment counts in this pass. With window 1000, nothing
  // read and the increment raised to 6000, the remaining 1000 is below 4500, so the window moves
  // to 6000 at once.
  const auto r = conn_.MaybeUpdateWindow(now);
  if (r.updated || force) updates.push_back({0, r.offset});
  return updates;
}

ByteCount FlowControlManager::SendWindowOffset(StreamID id) const {
  const FlowController* fc = FindOrConnection(id);
  if (fc == nullptr) return protocol::MaxByteCount;
  return fc->SendWindowOffset();
}

common::Result<ByteCount> FlowControlManager::SendWindowSize(StreamID id) const {
  const FlowController* fc = Find(id);
  if (fc == nullptr) return UnknownStream();
  ByteCount size = fc->SendWindowSize();
  // With 500 left on the stream and 200 on the connection, the stream may send 200.
  if (fc->ContributesToConnection()) size = std::min(size, conn_.SendWindowSize());
  return size;
}

ByteCount FlowControlManager::RemainingConnectionWindowSize() const {
  return conn_.SendWindowSize();
}

common::Result<bool> FlowControlManager::UpdateWindow(StreamID id, ByteCount offset) {
  // The choice is spelled out because FindOrConnection returns a const controller.
  FlowController* fc = id == 0 ? &conn_ : Find(id);
  if (fc == nullptr) return UnknownStream();
  return fc->UpdateSendWindow(offset);
}

}  // namespace rodudo::flowcontrol
