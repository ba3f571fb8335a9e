/*
 * Implements a bounded queue of encryption levels and an in-memory pair of crypto streams built
 * from two crossed byte pipes. Writers append under a mutex and wake readers, which block until
 * there is data or a close. Closing refuses new input but leaves what is queued readable.
 */
#include "rodudo/internal/handshake/crypto_stream_pipe.h"

namespace rodudo::handshake {

// Returns false, without waiting, when the queue is closed or full. The listener is copied under
// the lock but called after it is released, so it can call back into the queue without deadlocking
// on mu_.
bool LevelQueue::Put(protocol::EncryptionLevel level) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (closed_ || levels_.size() >= capacity_) return false;
    levels_.push_back(level);
    cv_.notify_all();
    listener = listener_;
  }
  if (listener) listener();
  return true;
}

void LevelQueue::Close() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    listener = listener_;
  }
  if (listener) listener();
}

// Levels queued earlier do not trigger the new listener; the caller has to look for them itself.
void LevelQueue::SetListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

bool LevelQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Levels queued before a close are still handed out; nullopt means closed and drained.
std::optional<protocol::EncryptionLevel> LevelQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !levels_.empty(); });
  if (levels_.empty()) return std::nullopt;
  auto l = levels_.front();
  levels_.pop_front();
  return l;
}

// Unlike Receive, nullopt here can also mean that the queue is open but empty for now.
std::optional<protocol::EncryptionLevel> LevelQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (levels_.empty()) return std::nullopt;
  auto l = levels_.front();
  levels_.pop_front();
  return l;
}

// Has no size limit and so never waits for the reader; data written after a close is dropped
// silently.
void BytePipe::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  data_.insert(data_.end(), data.begin(), data.end());
  cv_.notify_all();
}

size_t BytePipe::Read(std::span<uint8_t> out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !data_.empty(); });
  // Gives what is there without waiting to fill `out`: with 10 bytes queued and room for 4, it
  // returns 4 and keeps 6.
  const size_t n = std::min(out.size(), data_.size());
  std::copy(data_.begin(), data_.begin() + long(n), out.begin());
  data_.erase(data_.begin(), data_.begin() + long(n));
  return n;
}

void BytePipe::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool BytePipe::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

common::Result<size_t> PipeStream::Read(std::span<uint8_t> out) {
  // Must come first, because a count of 0 from the pipe is taken below as closed.
  if (out.empty()) return size_t(0);
  const size_t n = in_->Read(out);
  if (n == 0) return common::Fail(common::Error("crypto stream closed", common::ErrorKind::kClosed));
  return n;
}

common::Result<void> PipeStream::Write(std::span<const uint8_t> data) {
  std::function<common::Result<void>(std::span<const uint8_t>)> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  // With a hook set, the outgoing pipe is neither checked nor written. The hook runs outside
  // hook_mu_, so it may replace itself.
  if (hook) return hook(data);
  if (out_->Closed()) return common::Fail(common::Error("crypto stream closed", common::ErrorKind::kClosed));
  out_->Write(data);
  return {};
}

void PipeStream::Close() {
  in_->Close();
  out_->Close();
}

void PipeStream::SetWriteHook(std::function<common::Result<void>(std::span<const uint8_t>)> hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

std::pair<std::shared_ptr<PipeStream>, std::shared_ptr<PipeStream>> NewCryptoStreamPair() {
  // Each pipe is one end's input and the other end's output.
  auto a = std::make_shared<BytePipe>(), b = std::make_shared<BytePipe>();
  return {std::make_shared<PipeStream>(a, b), std::make_shared<PipeStream>(b, a)};
}

}  // namespace rodudo::handshake
