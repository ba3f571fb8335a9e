/*
 * Hands out and takes back buffers at the end of each free list, so the warmest are reused first
 * and idle ones sink to the front, where trimming removes them. Each take from a list tells its
 * trimmer how many buffers remain, which a later Trim goes by. A PacketBuffer moves its bytes into
 * the pool it was made with, so that pool must outlive it.
 */
#include "rodudo/buffer_pool.h"

#include <cstdio>
#include <cstdlib>

#include "rodudo/internal/utils/poison.h"

namespace rodudo {
namespace {

[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Frees what `trim` counts as idle: the oldest buffers, at the bottom of the list.
void TrimFront(std::vector<ByteBuffer>& free, utils::FreeListTrim& trim) {
  const size_t n = trim.Trim(free.size());
  free.erase(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// A buffer in the free list is poisoned under the address sanitizer, so a holder that still
// reads or writes it after handing it back is caught.
PacketBufferPool::~PacketBufferPool() {
  // The vectors free their memory after this body, so the poison has to be lifted first.
  for (auto& b : free_) MPS_UNPOISON(b.data(), b.capacity());
}

ByteBuffer PacketBufferPool::Get() {
  if (free_.empty()) {
    ByteBuffer b;
    b.reserve(kBufferSize);
    return b;
  }
  ByteBuffer b = std::move(free_.back());
  free_.pop_back();
  trim_.Taken(free_.size());
  MPS_UNPOISON(b.data(), b.capacity());
  return b;
}

void PacketBufferPool::Put(ByteBuffer&& b) {
  // The comparison is for equality, so a buffer that grew past 1452 while in use stops the process
  // too.
  if (b.capacity() != kBufferSize) Abort("putPacketBuffer called with packet of wrong size!");
  if (free_.size() >= max_free_) {
    // Swapping with a temporary frees the memory at once; clear() would keep the capacity.
    ByteBuffer().swap(b);
    return;
  }
  b.clear();
  MPS_POISON(b.data(), b.capacity());
  free_.push_back(std::move(b));
}

void PacketBufferPool::Trim() {
  const size_t n = trim_.Trim(free_.size());
  // Only the n buffers about to be freed are unpoisoned; the survivors stay poisoned.
  for (size_t i = 0; i < n; ++i) MPS_UNPOISON(free_[i].data(), free_[i].capacity());
  free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(n));
}

void PacketBuffer::Decrement() {
  if (--ref_count_ < 0) Abort("negative packetBuffer refCount");
}

void PacketBuffer::MaybeRelease() {
  // Zero capacity means the bytes have already been moved out; without this test a second call
  // would reach the abort in Put.
  if (ref_count_ == 0 && Data.capacity() != 0) pool_->Put(std::move(Data));
}

void PacketBuffer::Release() {
  Decrement();
  if (ref_count_ != 0) Abort("packetBuffer refCount not zero");
  pool_->Put(std::move(Data));
}

ByteBuffer SizeClassPool::AllocBuffer(size_t n) {
  for (size_t i = 0; i < kClassSizes.size(); ++i) {
    // Classes ascend, so the first fit is the smallest: 3000 bytes skip 2048 and take 4096.
    if (kClassSizes[i] < n) continue;
    if (free_[i].empty()) return ByteBuffer(kClassSizes[i]);
    ByteBuffer b = std::move(free_[i].back());
    free_[i].pop_back();
    trim_[i].Taken(free_[i].size());
    b.resize(b.capacity());
    return b;
  }
  return ByteBuffer(n);
}

void SizeClassPool::FreeBuffer(ByteBuffer&& b) {
  const size_t cap = b.capacity();
  // Searched from the largest class down: a capacity of 5000 lands in class 4096, so every buffer
  // in a class can hold that class's size.
  for (size_t i = kClassSizes.size(); i-- > 0;) {
    if (kClassSizes[i] > cap) continue;
    // A full class ends the search; the buffer is freed, not filed in a smaller class.
    if (free_[i].size() >= max_free_) break;
    b.resize(cap);
    free_[i].push_back(std::move(b));
    return;
  }
  ByteBuffer().swap(b);
}

void SizeClassPool::Trim() {
  for (size_t i = 0; i < kClassSizes.size(); ++i) TrimFront(free_[i], trim_[i]);
}

}  // namespace rodudo
