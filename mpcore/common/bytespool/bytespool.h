// Byte buffers of a few fixed sizes, lent to copy loops and handed out again after use.
//
// Eight size classes, 512 << i bytes for i = 0..7 (512 .. 65536). `Alloc` takes a buffer from the
// smallest class that fits (or makes one of exactly the class size); `Free` puts a buffer into the
// largest class not above its capacity. A buffer is always handed out at its full capacity, so its
// size can exceed the class size when a larger buffer was freed into that class. Requests above
// 65536 bytes get a new buffer of exactly that size; buffers above 64 KiB are kept in the 65536
// class when freed, and buffers under 512 bytes are dropped.
//
// Each class keeps at most a fixed number of free buffers (about 4 MiB per class); a buffer freed
// into a full class is dropped. Any thread may call Alloc and Free at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace mpcore::bytespool {

using Buffer = std::vector<uint8_t>;

inline constexpr size_t kClassCount = 8;
inline constexpr size_t kMinClassBytes = 512;
inline constexpr size_t kMaxClassBytes = 65536;
// Free buffers kept per class: this many bytes' worth, and at least 16 buffers.
inline constexpr size_t kMaxFreeBytesPerClass = 4u << 20;

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A buffer of at least `size` bytes (sizes up to 512, zero and negative included, take the 512
  // class), at its full capacity.
  Buffer Alloc(int64_t size);
  // Takes the buffer back; the caller no longer uses it.
  void Free(Buffer&& buf);

  // Free buffers waiting in class `i` (for tests).
  size_t FreeCount(size_t i) const;
  // The most free buffers class `i` keeps.
  static size_t FreeLimit(size_t i);

 private:
  struct Class {
    mutable std::mutex mu;
    std::vector<Buffer> free;
  };
  std::array<Class, kClassCount> classes_;
};

// The process-wide pool of the relay's copy loops.
Pool& Default();
inline Buffer Alloc(int64_t size) { return Default().Alloc(size); }
inline void Free(Buffer&& buf) { Default().Free(std::move(buf)); }

// A buffer from a pool that goes back to it when the holder ends.
class Lease {
 public:
  explicit Lease(int64_t size, Pool& pool = Default()) : pool_(&pool), buf_(pool.Alloc(size)) {}
  ~Lease() {
    if (pool_ != nullptr) pool_->Free(std::move(buf_));
  }
  Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), buf_(std::move(o.buf_)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Buffer& get() { return buf_; }
  uint8_t* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  Pool* pool_;
  Buffer buf_;
};

}  // namespace mpcore::bytespool
