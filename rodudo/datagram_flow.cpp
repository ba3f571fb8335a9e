/*
 * Carries the messages of one datagram flow in both directions over a session. Write splits a
 * message into frames with one sequence number and offers them to the session's queue, from which
 * Take hands them out, those in retrans_ first. Incoming frames pass through the sorter; a
 * complete message goes straight to the receive queue, or first through the timing buffer if it
 * carries the enhancement, and ReadMessage picks it up there. Close, Cancel and Detach each set
 * cancelled_, which ends reads even with messages still queued.
 */
#include "rodudo/datagram_flow.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "common/log.h"

namespace rodudo {

using common::Fail;

common::Error DatagramDropped() { return common::Error("datagram dropped", common::ErrorKind::kTimeout); }

bool DatagramFlowQueue::AddAll(std::span<DatagramFlowFrame> frames) {
  if (has_data_) has_data_();
  if (send_.TryOfferAll(frames) == common::async::OfferResult::kOk) return true;
  // One drop is counted per message, however many fragments it had.
  ++totals_.write_drops;
  return false;
}

bool DatagramFlowQueue::TooOld(const DatagramFlowFrame& f, common::TimePoint now) const {
  // The end frame from Close has neither a queue time nor DataLenPresent, so age can't remove it;
  // a max age of zero switches the check off.
  if (max_age_ <= common::Duration::zero() || common::IsZero(f.QueuedAt) || !f.DataLenPresent) return false;
  return now - f.QueuedAt > max_age_;
}

std::optional<DatagramFlowFrame> DatagramFlowQueue::Take(common::TimePoint now) {
  while (auto f = Get()) {
    if (!TooOld(*f, now)) return f;
    ++totals_.age_drops;
  }
  return std::nullopt;
}

std::optional<DatagramFlowFrame> DatagramFlowQueue::Get() {
  if (auto f = PopDatagramFrame()) return f;
  return send_.TryTake();
}

std::optional<DatagramFlowFrame> DatagramFlowQueue::PopDatagramFrame() {
  if (retrans_.empty()) return std::nullopt;
  DatagramFlowFrame f = std::move(retrans_.front());
  retrans_.pop_front();
  return f;
}

DatagramFlow::DatagramFlow(DatagramSessionView& session, protocol::DatagramFlowID id)
    : session_(session),
      id_(id),
      redundant_(session.DatagramSettings().redundant),
      enhanced_(session.DatagramSettings().enhanced),
      path_stats_(session.DatagramSettings().path_stats),
      creation_time_(session.Now()),
      last_activity_(session.Now()),
      sorter_(id, session.DatagramSettings().reassembly),
      read_deadline_(session.Executor()),
      timing_timer_(session.Executor()) {}

DatagramFlow::~DatagramFlow() { timing_timer_.cancel(); }

common::Result<size_t> DatagramFlow::Write(std::span<const uint8_t> msg) {
  if (err_) return Fail(*err_);
  if (finished_writing_) return Fail("write on closed datagram flow " + std::to_string(id_));
  if (msg.empty()) return size_t{0};
  if (!common::IsZero(write_deadline_) && common::MonoTime::now() >= write_deadline_) {
    return Fail(common::conn::DeadlineExceeded());
  }
  if (msg.size() > kMaxDatagramMessageSize) {
    return Fail("datagram message of " + std::to_string(msg.size()) + " bytes is larger than " +
                std::to_string(kMaxDatagramMessageSize));
  }
  last_activity_ = session_.Now();
  // Taken before the queue accepts the frames, so a dropped message leaves a gap in the numbers.
  ++write_seq_;
  ++counters_.writeReqCnt;
  counters_.writeReqBytes += msg.size();

  DatagramFlowFrame proto;
  proto.FlowID = id_;
  proto.SeqNum = write_seq_;
  proto.AckPresent = !redundant_;
  proto.EnhancementPresent = enhanced_;
  proto.DataLenPresent = true;
  proto.QueuedAt = session_.Now();
  std::vector<DatagramFlowFrame> frames;
  if (msg.size() <= kDatagramFragmentSize) {
    frames.push_back(proto);
    frames.back().Data.assign(msg.begin(), msg.end());
  } else {
    // With a fragment size F, a message of 2.5 F gives offsets 0, F and 2 F with FragPresent true,
    // true and false: the last fragment is known by its offset and the cleared flag.
    for (size_t o = 0; o < msg.size(); o += kDatagramFragmentSize) {
      const size_t n = std::min(kDatagramFragmentSize, msg.size() - o);
      DatagramFlowFrame f = proto;
      f.FragOffset = o;
      f.FragPresent = o + n < msg.size();
      f.Data.assign(msg.begin() + static_cast<long>(o), msg.begin() + static_cast<long>(o + n));
      frames.push_back(std::move(f));
    }
  }
  if (!session_.DatagramQueue().AddAll(frames)) {
    ++counters_.writeReqDrop;
    return Fail(DatagramDropped());
  }
  return msg.size();
}

asio::awaitable<common::Result<size_t>> DatagramFlow::ReadMessage(std::span<uint8_t> buf) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
  auto self = shared_from_this();  // the flow outlives a pending read
  for (;;) {
    if (cancelled_) co_return Fail(err_ ? *err_ : common::Error::EndOfInput());
    if (finished_reading_) co_return Fail(common::Error::EndOfInput());
    if (!rcv_queue_.empty()) {
      DatagramFlowFrame& f = rcv_queue_.front();
      const size_t len = f.DataLen();
      // A frame without DataLenPresent is the end mark, the form that Close sends.
      if (!f.DataLenPresent) {
        LOG_DEBUG("Read CID {:x} Datagram FlowID {}, SeqNum {} finished", Cid(), id_, f.SeqNum);
        rcv_queue_.pop_front();
        finished_reading_ = true;
        co_return Fail(common::Error::EndOfInput());
      }
      // A buffer too short for the message leaves it queued rather than losing its tail.
      if (len > buf.size()) co_return Fail("short buffer");
      last_activity_ = session_.Now();
      counters_.readBytes += len;
      if (len > 0) std::memcpy(buf.data(), f.Data.data(), len);
      // On a complete message FragPresent tells that Data came from the session's pool, so the
      // buffer goes back there before the frame is popped.
      if (f.FragPresent) session_.MessagePool().FreeBuffer(std::move(f.Data));
      rcv_queue_.pop_front();
      co_return len;
    }
    // Comes after the queue check, so a message that is already here is still delivered past the
    // deadline.
    if (read_deadline_.Passed()) co_return Fail(common::conn::DeadlineExceeded());
    // Whichever wait ends first, the loop starts over and checks all conditions again, as another
    // reader may have taken the message.
    co_await (common::async::detail::AsyncPark(readers_, [] { return false; }, kTok) || read_deadline_.Wait(kTok));
  }
}

void DatagramFlow::SetReadDeadline(common::TimePoint t) { read_deadline_.Set(t); }

void DatagramFlow::Close() {
  if (finished_writing_ || detached_) return;
  finished_writing_ = true;
  err_ = common::Error::EndOfInput();
  cancelled_ = true;
  readers_.WakeAll();
  timing_timer_.cancel();
  // The end mark takes its own number, after that of the last message.
  ++write_seq_;
  LOG_DEBUG("Close CID {:x} Datagram FlowID {} SeqNum {}", Cid(), id_, write_seq_);
  DatagramFlowFrame end;
  end.FlowID = id_;
  end.SeqNum = write_seq_;
  std::span<DatagramFlowFrame> one(&end, 1);
  (void)session_.DatagramQueue().AddAll(one);  // a full queue drops it silently
}

void DatagramFlow::Cancel(const common::Error& err) {
  LOG_DEBUG("CID {:x} Cancel DatagramFlowID {}", Cid(), id_);
  cancelled_ = true;
  timing_timer_.cancel();
  // The first error stays. No end frame is queued here, unlike in Close.
  if (!err_) {
    err_ = err;
    readers_.WakeAll();
  }
  LOG_DEBUG("CID {:x} Cancel DatagramFlowID {} done", Cid(), id_);
}

void DatagramFlow::Detach() {
  if (detached_) return;
  {
    // GetPathStats tests detached_ under this mutex before it uses the session, so once the lock
    // is released here, no later call of it reaches the session.
    std::lock_guard lock(path_stats_mu_);
    detached_ = true;
  }
  cancelled_ = true;
  finished_writing_ = true;
  if (!err_) err_ = common::conn::ClosedConnection();
  timing_timer_.cancel();
  timing_armed_.reset();
  // Reassembled messages sit in buffers of the session's pool: they go with their own memory.
  rcv_queue_.clear();
  readers_.WakeAll();
}

void DatagramFlow::Deliver(DatagramFlowFrame msg) {
  // A full queue drops the newest message and keeps the older ones.
  if (rcv_queue_.size() >= kReceiveQueueSize) {
    ++counters_.rcvDropFrames;
    if (msg.FragPresent) session_.MessagePool().FreeBuffer(std::move(msg.Data));
    return;
  }
  rcv_queue_.push_back(std::move(msg));
  readers_.WakeAll();
}

common::Result<void> DatagramFlow::AddDatagramFlowFrame(DatagramFlowFrame frame, common::TimePoint base,
                                                        uint32_t delay_ms) {
  ++counters_.rcvTotalFrames;
  const uint32_t seq = frame.SeqNum;
  if (auto r = sorter_.Push(std::move(frame), session_.Now()); !r) {
    // Any refusal by the sorter counts as a duplicate and isn't an error to the caller.
    ++counters_.rcvDupFrames;
    return {};
  }
  auto msg = sorter_.Pop(seq, session_.MessagePool());
  if (!msg) return {};
  ++counters_.rcvReasmOKs;
  // Enhanced messages are held until base + delay_ms; the rest are delivered at once.
  if (msg->EnhancementPresent) {
    if (!timing_.Enqueue({std::move(*msg), base + std::chrono::milliseconds(delay_ms)})) {
      ++counters_.rcvDropFrames;
    }
    RearmTiming();
  } else {
    Deliver(std::move(*msg));
  }
  return {};
}

void DatagramFlow::RearmTiming() {
  const auto deadline = timing_.Deadline();
  if (deadline == timing_armed_ || cancelled_) return;
  timing_armed_ = deadline;
  if (!deadline) {
    timing_timer_.cancel();
    return;
  }
  const common::Duration wait = *deadline - session_.Now();
  timing_timer_.expires_after(wait.count() > 0 ? std::chrono::duration_cast<asio::steady_timer::duration>(wait)
                                               : asio::steady_timer::duration::zero());
  // The weak pointer keeps a waiting timer from holding the flow alive.
  std::weak_ptr<DatagramFlow> weak = weak_from_this();
  timing_timer_.async_wait([weak](asio::error_code ec) {
    if (ec) return;  // re-armed, stopped or gone
    auto self = weak.lock();
    if (!self || self->cancelled_) return;
    // The timer has fired, so the record is cleared; otherwise RearmTiming would take an equal
    // next deadline for one already armed and start nothing.
    self->timing_armed_.reset();
    if (auto item = self->timing_.OnTimer()) self->Deliver(std::move(item->Frame));
    self->RearmTiming();
  });
}

void DatagramFlow::UpdatePathStats(protocol::PathID path, uint64_t rx, uint64_t tx) {
  if (!path_stats_) return;
  std::lock_guard lock(path_stats_mu_);
  auto it = path_stats_map_.find(path);
  if (it != path_stats_map_.end()) {
    it->second.TotalRxBytes += rx;
    it->second.TotalTxBytes += tx;
    return;
  }
  Stat s;
  s.TotalRxBytes = rx;
  s.TotalTxBytes = tx;
  s.LastCollectTime = session_.WallNowNanos() / 1'000'000'000;
  path_stats_map_.emplace(path, s);
}

std::map<uint32_t, Stat> DatagramFlow::GetPathStats() {
  std::map<uint32_t, Stat> out;
  if (!path_stats_) return out;
  std::lock_guard lock(path_stats_mu_);
  if (detached_) return out;
  const int64_t now_s = session_.WallNowNanos() / 1'000'000'000;
  for (auto it = path_stats_map_.begin(); it != path_stats_map_.end();) {
    Stat& s = it->second;
    // A path goes only when its totals haven't moved since the last collection and the session no
    // longer has it, so its final traffic is still reported once.
    if (s.TotalRxBytes == s.LastTotalRxBytes && s.TotalTxBytes == s.LastTotalTxBytes && !session_.HasPath(it->first)) {
      it = path_stats_map_.erase(it);
      continue;
    }
    // Copied before the Last fields move on, so the caller can take the difference: a total of 500
    // after 300 comes out as 500 and 300, then 500 is stored as the last.
    Stat copy = s;
    copy.CollectTime = now_s;
    out.emplace(it->first, copy);
    s.LastTotalRxBytes = s.TotalRxBytes;
    s.LastTotalTxBytes = s.TotalTxBytes;
    s.LastCollectTime = now_s;
    ++it;
  }
  return out;
}

bool DatagramFlow::IdleTimeout() {
  // last_activity_ moves on writes and on reads that return a message, not on the mere arrival of
  // frames.
  if (session_.Now() >= last_activity_ + kIdleTimeout) {
    Close();
    return true;
  }
  return false;
}

bool DatagramFlow::Finished() {
  // Close, Cancel and Detach each set this; an end mark from the peer alone doesn't finish the
  // flow.
  if (cancelled_) return true;
  if (finished_writing_ && finished_reading_) return true;
  if (finished_writing_) return IdleTimeout();
  return false;
}

}  // namespace rodudo
