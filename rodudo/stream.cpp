/*
 * Passes the bytes of one stream between the coroutines that read and write it and the session
 * that delivers and frames them. Received frames enter the sorter through AddStreamFrame and leave
 * in order through Read. Bytes to send wait as a copy in the pending frame or as a view of the
 * writer's buffer until GetDataForWriting cuts them into frames; with red_ set, the redundant
 * writer does this per path. Readers and writers park on separate lists and test the state again
 * once woken, so code that changes that state must signal the matching list. err_ keeps the first
 * error and stops framing.
 */
#include "rodudo/stream.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "common/log.h"
#include "rodudo/internal/utils/debug_log.h"

namespace rodudo {
namespace {

using namespace asio::experimental::awaitable_operators;
// as_tuple delivers an error code as a value instead of an exception. The || in WaitOn waits for
// the first operand that ends without an exception, so a timer wait that ends with an error code
// ends the whole wait too.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
using common::conn::WriteResult;
using protocol::ByteCount;

// Waits until `list` is woken or `deadline` passes or changes. Without a deadline the wait is
// the park alone (setting a deadline wakes the list, so the caller waits again with it).
asio::awaitable<void> WaitOn(common::async::detail::WaiterList& list, common::conn::DeadlineTimer& deadline) {
  if (common::IsZero(deadline.Get())) {
    co_await common::async::detail::AsyncPark(list, [] { return false; }, kTok);
    co_return;
  }
  // The result is dropped, so the caller cannot tell a wake-up from a passed deadline and has to
  // test both again in its loop.
  co_await (common::async::detail::AsyncPark(
                list, [] { return false; }, kTok) ||
            deadline.Wait(kTok));
}

}  // namespace

std::string WriteOnClosedStreamText(protocol::StreamID id) {
  return "write on closed stream " + std::to_string(id);
}

Stream::Stream(StreamSessionView& session, protocol::StreamID id, StreamCallbacks callbacks,
               flowcontrol::FlowControlManager& flow)
    : session_(session),
      id_(id),
      cb_(std::move(callbacks)),
      flow_(flow),
      creation_time_(session.Now()),
      redundant_(session.RedundantStreams()),
      path_stats_(session.PathStatsEnabled()),
      read_deadline_(session.Executor()),
      write_deadline_(session.Executor()) {
  // Stream 1 carries the handshake and is framed apart: it never takes copies.
  if (redundant_ && id_ != 1) {
    // The hooks capture `this`, so the stream must stay at its address while red_ exists.
    // detached_ is tested first so that a detached stream no longer asks the session.
    red_.emplace(RedundantWrite::Hooks{
        .path_may_send = [this](protocol::PathID p) { return !detached_ && session_.RedPathMaySend(p); },
        .signal_write = [this] { SignalWrite(); },
        .sent_on_path = nullptr,
        .cid = session.ConnectionID(),
        .stream_id = id_,
    });
    const auto paths = session.RedWritePaths();
    red_->Init(paths);
  }
}

Stream::~Stream() = default;

void Stream::NotifyHasData() {
  ++counters_.writeNotifyCnt;
  if (cb_.on_has_stream_data) cb_.on_has_stream_data(id_);
}

// A remote reset is left out on purpose of this test: ReadNow first hands out the in-order data
// and returns err_ after it. A close, a cancel or a local reset fails the read even when data
// waits.
std::optional<common::Error> Stream::ReadBlocker() const {
  if (closed_) return common::conn::ClosedConnection();
  if (cancelled_ || reset_locally_) return err_;
  return std::nullopt;
}

asio::awaitable<common::Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (auto r = ReadNow(buf)) co_return std::move(*r);
    co_await WaitOn(readers_, read_deadline_);
  }
}

// Reads without waiting. An empty optional means that nothing was copied and nothing ended the
// read, which tells Read to park. Bytes already copied win over an error: the call returns their
// count and the next call meets the error.
std::optional<common::Result<size_t>> Stream::ReadNow(std::span<uint8_t> buf) {
  size_t n = 0;
  for (;;) {
    if (auto e = ReadBlocker()) {
      if (n > 0) return n;
      return common::Fail(*e);
    }
    if (finished_reading_) {
      if (n > 0) return n;
      return common::Fail(common::Error::EndOfInput());
    }
    if (n == buf.size()) return n;
    // Tested before the sorter, so a read that starts past its deadline fails even when data
    // waits. An empty buffer has already returned 0 above.
    if (read_deadline_.Passed()) {
      if (n > 0) return n;
      return common::Fail(common::conn::DeadlineExceeded());
    }
    const wire::StreamFrame* head = sorter_.Head();
    if (head == nullptr) {
      if (n > 0) return n;
      // The peer reset the stream: nothing more will come once the in-order data is read.
      if (reset_remotely_ && err_) return common::Fail(*err_);
      return std::nullopt;
    }
    if (read_offset_ < head->Offset) {
      LOG_ERROR("StreamID {} readOffset ({}) < frameOffset ({}) len ({})", id_, read_offset_, head->Offset,
                head->DataLen());
      if (n > 0) return n;
      // Both offsets become signed before the subtraction, which would wrap otherwise: a read
      // offset of 100 and a frame offset of 120 give -20.
      const int64_t pos = static_cast<int64_t>(read_offset_) - static_cast<int64_t>(head->Offset);
      return common::Fail("BUG: readPosInFrame (" + std::to_string(pos) + ") < 0, readOffset (" +
                          std::to_string(read_offset_) + ") < frameOffset (" + std::to_string(head->Offset) +
                          ") in stream.Read");
    }
    // The head stays in the sorter until it is read to its end, so a short read resumes inside it:
    // a frame at offset 100 with 50 bytes and read_offset_ 120 gives position 20, with 30 bytes
    // left.
    read_pos_in_frame_ = read_offset_ - head->Offset;
    if (read_pos_in_frame_ > head->DataLen()) {
      if (n > 0) return n;
      return common::Fail("BUG: readPosInFrame (" + std::to_string(read_pos_in_frame_) + ") > frame.DataLen (" +
                          std::to_string(head->DataLen()) + ") in stream.Read");
    }
    // The frame's byte counts are 64-bit and the buffer's size_t is 32 bits on armhf; m fits the buffer.
    const size_t m = static_cast<size_t>(
        std::min<uint64_t>(buf.size() - n, head->DataLen() - read_pos_in_frame_));
    if (m > 0) std::memcpy(buf.data() + n, head->Data.data() + read_pos_in_frame_, m);
    read_pos_in_frame_ += m;
    n += m;
    read_offset_ += m;
    // A frame without data, such as a bare FIN, copies nothing and reports nothing, but must still
    // reach the pop below.
    if (m > 0) {
      if (!reset_remotely_) (void)flow_.AddBytesRead(id_, m, session_.Now());
      if (cb_.on_data) cb_.on_data();
    }
    if (read_pos_in_frame_ >= head->DataLen()) {
      // Taken before Pop removes the frame that `head` points to.
      const bool fin = head->FinBit;
      // A frame read to its end gives its buffer back (a frame of the pool; others are freed).
      if (auto done = sorter_.Pop(); done && !detached_) session_.FramePool().PutBack(*done);
      read_pos_in_frame_ = 0;
      // The loop goes round once more: bytes copied in this call are returned first, and the next
      // call reports the end of input.
      if (fin) finished_reading_ = true;
    }
  }
}

// Success means that the bytes were framed or copied into the pending frame, not that they were
// acknowledged. data_for_writing_ is only a view, so the caller must keep `buf` alive and
// unchanged until the coroutine ends.
asio::awaitable<WriteResult> Stream::Write(std::span<const uint8_t> buf) {
  // One write at a time: a second writer waits for the first to end.
  while (writing_) {
    if (closed_) co_return WriteResult{0, common::conn::ClosedConnection()};
    if (write_deadline_.Passed()) co_return WriteResult{0, common::conn::DeadlineExceeded()};
    // err_ is not tested in this loop: it ends the writer in progress, which clears writing_ and
    // wakes this one, and the test after the loop returns it.
    co_await WaitOn(writers_, write_deadline_);
  }
  if (closed_) co_return WriteResult{0, common::conn::ClosedConnection()};
  // Reset fills err_ whenever it sets reset_locally_, so the dereference has a value in both
  // cases.
  if (reset_locally_ || err_) co_return WriteResult{0, *err_};
  if (finished_writing_)
    co_return WriteResult{0, common::Error(WriteOnClosedStreamText(id_), common::ErrorKind::kClosed)};
  if (buf.empty()) co_return WriteResult{0, std::nullopt};
  // A write past its deadline takes nothing, not even into the pending frame.
  if (write_deadline_.Passed()) co_return WriteResult{0, common::conn::DeadlineExceeded()};
  if (red_) {
    auto w = WriteRedundant(buf);
    co_return co_await std::move(w);
  }

  data_for_writing_ = buf;
  remain_ = buf.size();
  writing_ = true;
  ++counters_.writeReqCnt;
  counters_.writeReqBytes += buf.size();

  // Ends the write and drops the view, so the framer cannot touch the buffer once the caller has
  // it back. The count covers what was already taken: of 5000 bytes with remain_ at 2000, it
  // reports 3000 along with the error.
  const auto finish = [&](std::optional<common::Error> error) {
    const size_t taken = buf.size() - remain_;
    data_for_writing_ = {};
    remain_ = 0;
    writing_ = false;
    ++counters_.writeDoneCnt;
    SignalWrite();  // a second writer may go on
    return WriteResult{taken, std::move(error)};
  };

  bool notified = false;
  for (;;) {
    const ByteCount pending = next_frame_ ? next_frame_->DataLen() : 0;
    // A small write, or the tail of a large one, is copied so that the writer can return before it
    // is framed. It joins bytes already pending: 300 pending and 500 left become one frame of 800
    // if the limit allows it.
    if (writing_ && remain_ > 0 && err_ == std::nullopt && !closed_ &&
        pending + remain_ <= kMaxPendingFrameBytes) {
      if (!next_frame_) {
        next_frame_ = session_.FramePool().Get();
        next_frame_->StreamID = id_;
      }
      const auto rest = buf.subspan(buf.size() - remain_);
      next_frame_->Data.insert(next_frame_->Data.end(), rest.begin(), rest.end());
      remain_ = 0;
      if (!notified) NotifyHasData();
      co_return finish(std::nullopt);
    }
    // Tested before the error and the deadline, so a write that was framed whole succeeds even if
    // one of them came up meanwhile.
    if (!writing_) break;  // the framer took everything
    if (err_) co_return finish(*err_);
    if (closed_) co_return finish(common::conn::ClosedConnection());
    if (write_deadline_.Passed()) co_return finish(common::conn::DeadlineExceeded());
    if (!notified) {
      notified = true;
      NotifyHasData();
    }
    co_await WaitOn(writers_, write_deadline_);
  }
  ++counters_.writeDoneCnt;
  SignalWrite();
  co_return WriteResult{buf.size(), std::nullopt};
}

// The caller's buffer is held until every ready path framed it (or one had it acknowledged, or
// the slower paths may no longer send copies). A write that ends early on an error or deadline
// leaves the stream's redundant writing failed: part of it may have gone out, so no later write
// could start at a consistent offset.
asio::awaitable<WriteResult> Stream::WriteRedundant(std::span<const uint8_t> buf) {
  // A write that failed on its deadline leaves err_ empty, hence the fallback error.
  if (red_->Failed()) co_return WriteResult{0, err_.value_or(common::conn::ClosedConnection())};
  writing_ = true;
  ++counters_.writeReqCnt;
  counters_.writeReqBytes += buf.size();
  red_->StartWrite(buf);
  NotifyHasData();
  std::optional<common::Error> error;
  while (!red_->WriteDone()) {
    if (err_) {
      error = *err_;
    } else if (closed_ && !finished_writing_) {
      // Close also sets finished_writing_, so it does not end a pending redundant write, whereas a
      // plain Write returns the closed error.
      error = common::conn::ClosedConnection();
    } else if (write_deadline_.Passed()) {
      error = common::conn::DeadlineExceeded();
    }
    if (error) {
      red_->Fail();
      break;
    }
    co_await WaitOn(writers_, write_deadline_);
  }
  writing_ = false;
  ++counters_.writeDoneCnt;
  // A close that came while the write was pending: the FIN goes out once every path is ready.
  if (!error && finished_writing_) {
    red_->SetRedWriteReady();
    NotifyHasData();
  }
  SignalWrite();
  // A failed write reports 0 even if some path sent a part of it, unlike Write, which reports the
  // bytes taken.
  co_return WriteResult{error ? 0 : buf.size(), std::move(error)};
}

void Stream::AddRedWritePath(protocol::PathID path) {
  if (!red_) return;
  red_->AddRedWritePath(path);
  // Tells the framer of a path that joins ready in the middle of a write, as the write's own
  // notification came before it.
  if (red_->GetRedWriteReady(path) && !red_->WriteDone()) NotifyHasData();
}

void Stream::DelRedWritePath(protocol::PathID path) {
  if (red_) red_->DelRedWritePath(path);
}

// Marks the end of writing and wakes the framer; the FIN itself waits until ShouldSendFin holds,
// after the data still pending.
common::Result<void> Stream::CloseWrite() {
  utils::Debugf("Close CID {:x} StreamID {} : {}", Cid(), id_, LogStreamInfos());
  finished_writing_ = true;
  // During a pending write this step is left to WriteRedundant, which does it once the write is
  // done.
  if (red_ && !writing_) red_->SetRedWriteReady();
  NotifyHasData();
  return {};
}

// err_ stays unset, so the framer can still send the pending frame and the FIN after a close.
void Stream::Close() {
  if (closed_) return;
  closed_ = true;
  finished_reading_ = true;
  (void)CloseWrite();
  SignalRead();
  SignalWrite();
}

void Stream::Detach() {
  if (detached_) return;
  // The addresses are copied while the session can still be asked for them.
  local_ = session_.LocalAddr();
  remote_ = session_.RemoteAddr();
  detached_ = true;
  // Every use of cb_ tests for an empty callback, so later notifications and resets simply go
  // nowhere.
  cb_ = {};
  // A stream finished both ways keeps answering as it did; any other ends with the connection.
  if (!err_ && !(finished_reading_ && finished_writing_)) {
    cancelled_ = true;
    err_ = common::conn::ClosedConnection();
  }
  SignalRead();
  SignalWrite();
}

// A waiter parked without a deadline is woken to wait again with the new one.
void Stream::SetReadDeadline(common::TimePoint deadline) {
  read_deadline_.Set(deadline);
  SignalRead();
}
void Stream::SetWriteDeadline(common::TimePoint deadline) {
  write_deadline_.Set(deadline);
  SignalWrite();
}

// An earlier error is kept, and its waiters were woken when it was set. cancelled_ is set
// regardless, which makes Finished true at once; no reset is sent from here.
void Stream::Cancel(const common::Error& err) {
  utils::Debugf("Cancel CID {:x} StreamID {} : {}", Cid(), id_, err.message());
  cancelled_ = true;
  if (!err_) {
    err_ = err;
    SignalRead();
    SignalWrite();
  }
}

void Stream::Reset(const common::Error& err) {
  utils::Debugf("Reset CID {:x} StreamID {} : {}", Cid(), id_, err.message());
  if (reset_locally_) return;
  reset_locally_ = true;
  if (!err_) {
    err_ = err;
    SignalRead();
    SignalWrite();
  }
  // rst_sent_ is shared with RegisterRemoteError, so a stream that already answered the peer's
  // reset does not send a second one.
  if (ShouldSendReset()) {
    if (cb_.on_reset) cb_.on_reset(id_, counters_.totalWriteBytes);
    rst_sent_ = true;
  }
}

// Setting err_ stops writing and framing, but readers may still drain the in-order data. The
// peer's reset is answered with one of our own if ShouldSendReset allows it.
void Stream::RegisterRemoteError(const common::Error& err) {
  utils::Debugf("RegisterRemoteError CID {:x} StreamID {} : {}", Cid(), id_, err.message());
  if (reset_remotely_) return;
  reset_remotely_ = true;
  if (!err_) {
    err_ = err;
    SignalRead();  // a reader waiting for data that will not come ends with the reset error
    SignalWrite();
  }
  if (ShouldSendReset()) {
    if (cb_.on_reset) cb_.on_reset(id_, counters_.totalWriteBytes);
    rst_sent_ = true;
  }
}

bool Stream::ShouldSendReset() const {
  return !rst_sent_ && (reset_locally_ || reset_remotely_) && !FinishedWriteAndSentFin();
}

// The FIN must follow the last byte, so neither a writer nor the pending frame may still hold
// data; in redundant mode the redundant write must be done. After an error no FIN is due.
bool Stream::ShouldSendFin() const {
  if (red_) return finished_writing_ && !fin_sent_ && !err_ && !writing_ && red_->WriteDone();
  return finished_writing_ && !fin_sent_ && !err_ && !writing_ && !next_frame_;
}

// Apart from a cancel, the four pairs amount to one rule: reading has ended or the peer has reset,
// and our side has sent its FIN or a reset.
bool Stream::Finished() const {
  const bool fwsf = FinishedWriteAndSentFin();
  return cancelled_ || (finished_reading_ && fwsf) || (reset_remotely_ && rst_sent_) ||
         (finished_reading_ && rst_sent_) || (fwsf && reset_remotely_);
}

common::Result<void> Stream::AddStreamFrame(wire::StreamFrame frame) {
  // Flow control comes first, so a frame it refuses is not stored. It gets the end offset of the
  // frame: offset 1000 with 200 bytes gives 1200.
  if (auto r = flow_.UpdateHighestReceived(id_, frame.Offset + frame.DataLen()); !r) return r;
  // A duplicate is normal after a retransmission, so it counts as received instead of failing.
  if (auto r = sorter_.Push(std::move(frame));
      !r && !IsSorterCondition(r.error(), SorterCondition::kDuplicate)) {
    return r;
  }
  ++counters_.rcvFrameCount;
  SignalRead();
  return {};
}

// Without red_ this offers one source at a time, in the order GetDataForWriting uses: with 300
// bytes pending and 5000 in a writer's buffer it gives 300, and the 5000 come up after the pending
// frame has gone.
std::pair<ByteCount, bool> Stream::LenOfDataForWriting(protocol::PathID path, protocol::PacketNumber largest_acked) {
  if (err_) return {0, false};
  if (red_) return red_->LenOfDataForWriting(path, largest_acked);
  if (next_frame_) return {next_frame_->DataLen(), false};
  return {writing_ ? remain_ : 0, false};
}

ByteCount Stream::GetStreamFrameOffset(protocol::PathID path) const {
  return red_ ? red_->GetStreamFrameOffset(path) : write_offset_;
}

// Returns 0 and leaves `frame` as it was when there is nothing to send. `offset` and `pn` matter
// only to the redundant writer. The caller must fetch the frame's offset from GetStreamFrameOffset
// first, because this call moves write_offset_ on.
ByteCount Stream::GetDataForWriting(protocol::PathID path, ByteCount offset, protocol::PacketNumber pn, ByteCount max_bytes,
                                    wire::StreamFrame& frame) {
  if (err_ || max_bytes == 0) return 0;
  if (red_) {
    const std::vector<uint8_t> data =
        red_->GetDataForWriting(path, offset, pn, std::min<ByteCount>(max_bytes, kMaxPendingFrameBytes));
    if (data.empty()) return 0;
    session_.FramePool().GetInto(frame);
    frame.Data.assign(data.begin(), data.end());
    const ByteCount n = data.size();
    // Paths may send the same range, so the offset only moves up: a copy that ends at 1000 leaves
    // it at 3000 if another path got that far. totalWriteBytes counts every copy.
    write_offset_ = std::max(write_offset_, offset + n);
    counters_.totalWriteBytes += n;
    UpdatePathStats(path, 0, n);
    return n;
  }
  if (next_frame_) {
    wire::StreamFrame& pending = *next_frame_;
    if (max_bytes < pending.DataLen()) {
      // The head goes out in the pending buffer; the rest moves to a new pending buffer.
      wire::StreamFrame rest = session_.FramePool().Get();
      rest.StreamID = id_;
      // The tail is copied before the resize cuts it off: with 1000 bytes pending and max_bytes at
      // 400, 400 go out and 600 stay.
      rest.Data.assign(pending.Data.begin() + static_cast<std::ptrdiff_t>(max_bytes), pending.Data.end());
      pending.Data.resize(max_bytes);
      frame.Data = std::move(pending.Data);
      frame.fromPool = std::move(pending.fromPool);
      // `pending` refers to the frame replaced here, so this has to come after its last use.
      next_frame_ = std::move(rest);
    } else {
      frame.Data = std::move(pending.Data);
      frame.fromPool = std::move(pending.fromPool);
      next_frame_.reset();
      // A writer may be waiting because its rest did not fit beside the old pending bytes; now it
      // can try again.
      SignalWrite();
    }
  } else if (writing_ && remain_ > 0) {
    // The untaken bytes are at the end of the view: 5000 bytes with remain_ at 2000 start at 3000.
    const size_t start = data_for_writing_.size() - remain_;
    // A frame never holds more than a pooled buffer: packets are smaller.
    const size_t take = std::min<ByteCount>({max_bytes, remain_, kMaxPendingFrameBytes});
    session_.FramePool().GetInto(frame);
    frame.Data.assign(data_for_writing_.begin() + static_cast<std::ptrdiff_t>(start),
                      data_for_writing_.begin() + static_cast<std::ptrdiff_t>(start + take));
    remain_ -= take;
    if (remain_ == 0) {
      data_for_writing_ = {};
      writing_ = false;
      SignalWrite();
    } else if (remain_ <= kMaxPendingFrameBytes) {
      SignalWrite();  // the rest can move into the pending frame
    }
  } else {
    return 0;
  }
  const ByteCount n = frame.Data.size();
  write_offset_ += n;
  counters_.totalWriteBytes += n;
  UpdatePathStats(path, 0, n);
  return n;
}

std::vector<uint8_t> Stream::GetDataForWriting(protocol::PathID path, ByteCount offset, protocol::PacketNumber pn,
                                               ByteCount max_bytes) {
  wire::StreamFrame frame;
  GetDataForWriting(path, offset, pn, max_bytes, frame);
  return std::vector<uint8_t>(frame.Data.begin(), frame.Data.end());
}

void Stream::UpdatePathStats(protocol::PathID path, uint64_t rx_bytes, uint64_t tx_bytes) {
  if (!path_stats_) return;
  std::lock_guard lock(path_stats_mu_);
  auto [it, fresh] = stream_path_stats_.try_emplace(path);
  it->second.TotalRxBytes += rx_bytes;
  it->second.TotalTxBytes += tx_bytes;
  // The first bytes on a path open its first interval; later GetPathStats calls move the start on.
  if (fresh) it->second.LastCollectTime = session_.UnixSeconds();
}

std::map<uint32_t, Stat> Stream::GetPathStats() {
  std::map<uint32_t, Stat> out;
  const int64_t now = session_.UnixSeconds();
  std::lock_guard lock(path_stats_mu_);
  for (auto it = stream_path_stats_.begin(); it != stream_path_stats_.end();) {
    Stat& s = it->second;
    // An entry goes only when its path is gone and its totals have not changed since the last
    // call, so the last bytes of a lost path are still reported once.
    if (s.TotalRxBytes == s.LastTotalRxBytes && s.TotalTxBytes == s.LastTotalTxBytes &&
        !session_.HasPath(it->first)) {
      it = stream_path_stats_.erase(it);
      continue;
    }
    // Copied before the Last fields are updated, so the caller can work out the interval: totals
    // of 5000 now and 3000 last time mean 2000 bytes since then.
    Stat r = s;
    r.CollectTime = now;
    out[it->first] = r;
    s.LastTotalRxBytes = s.TotalRxBytes;
    s.LastTotalTxBytes = s.TotalTxBytes;
    s.LastCollectTime = now;
    ++it;
  }
  return out;
}

std::string Stream::LogStreamInfos() const {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("cancelled:") + b(cancelled_) + " finishedReading:" + b(finished_reading_) +
         " finishedWriting:" + b(finished_writing_) + " resetLocally:" + b(reset_locally_) +
         " resetRemotely:" + b(reset_remotely_) + " finSent:" + b(fin_sent_) + " rstSent:" + b(rst_sent_);
}

}  // namespace rodudo
