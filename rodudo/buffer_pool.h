// Byte buffers of the connection layer, reused instead of allocated per packet.
//
//  - PacketBufferPool: empty buffers of capacity 1452 (the largest datagram accepted) for
//    received, decrypted and packed packets;
//  - PacketBuffer: one packed packet on its way from the session to a path's send queue, with a
//    count of the holders that still need it;
//  - SizeClassPool: buffers of 2048 to 65536 bytes (six classes) for reassembled datagrams.
//
// Each pool belongs to one owner (a session's strand) and takes no lock. Free lists are capped,
// so a burst never leaves a pool holding more than its cap, and the owner calls Trim on a steady
// tick so that what a burst left idle goes back to the heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/free_list_trim.h"

namespace rodudo {

using ByteBuffer = std::vector<uint8_t>;

class PacketBufferPool {
 public:
  static constexpr size_t kBufferSize = protocol::MaxReceivePacketSize;  // 1452

  explicit PacketBufferPool(size_t max_free = 2048) : max_free_(max_free) {}
  ~PacketBufferPool();
  PacketBufferPool(const PacketBufferPool&) = delete;
  PacketBufferPool& operator=(const PacketBufferPool&) = delete;

  // An empty buffer (size 0) of capacity exactly 1452.
  ByteBuffer Get();
  // Takes `b` back with its size reset to 0. A capacity other than 1452 is a bookkeeping fault
  // of the caller: the process stops with "putPacketBuffer called with packet of wrong size!".
  // Beyond the cap the buffer is freed.
  void Put(ByteBuffer&& b);
  // Frees half of the buffers that no Get took since the last call.
  void Trim();

  size_t FreeCount() const { return free_.size(); }
  size_t MaxFree() const { return max_free_; }

 private:
  size_t max_free_;
  std::vector<ByteBuffer> free_;
  utils::FreeListTrim trim_;
};

// A packed packet shared by its holders in turn (the packer's caller, then the send queue).
class PacketBuffer {
 public:
  PacketBuffer(PacketBufferPool& pool, ByteBuffer data) : pool_(&pool), Data(std::move(data)) {}

  // One more holder.
  void Split() { ++ref_count_; }
  // One holder less; below zero stops the process with "negative packetBuffer refCount".
  void Decrement();
  // Returns the bytes to the pool when no holder is left.
  void MaybeRelease();
  // The last holder is done: one less, which must leave zero ("packetBuffer refCount not zero"),
  // then the bytes go back to the pool.
  void Release();
  size_t Len() const { return Data.size(); }
  int RefCount() const { return ref_count_; }

 private:
  PacketBufferPool* pool_;
  int ref_count_ = 1;

 public:
  ByteBuffer Data;
};

class SizeClassPool {
 public:
  static constexpr std::array<size_t, 6> kClassSizes = {2048, 4096, 8192, 16384, 32768, 65536};

  explicit SizeClassPool(size_t max_free_per_class = 64) : max_free_(max_free_per_class) {}

  // A buffer of the smallest class holding `n` bytes, its size its full capacity (which may be
  // larger than the class when a larger buffer went back to it); above 65536, a new buffer of
  // exactly `n` bytes.
  ByteBuffer AllocBuffer(size_t n);
  // The largest class not above the buffer's capacity keeps it, sized to its capacity; a buffer
  // under 2048 bytes, or beyond a class's cap, is freed.
  void FreeBuffer(ByteBuffer&& b);
  // Frees, in every class, half of the buffers that no AllocBuffer took since the last call.
  void Trim();

  size_t FreeCount(size_t class_index) const { return free_[class_index].size(); }

 private:
  size_t max_free_;
  std::array<std::vector<ByteBuffer>, kClassSizes.size()> free_;
  std::array<utils::FreeListTrim, kClassSizes.size()> trim_;
};

}  // namespace rodudo
