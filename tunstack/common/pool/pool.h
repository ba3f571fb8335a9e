// Byte buffers in 17 size classes: class i holds buffers whose capacity is 2^i bytes (1 byte to
// 64 KiB). Get hands out a buffer of the asked length from the smallest class that holds it;
// Put takes it back. Each class keeps at most kMaxIdlePerClass idle buffers and lets the rest
// go. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"

namespace tunstack::common::pool {

using Buffer = std::vector<uint8_t>;

inline constexpr size_t kClasses = 17;
inline constexpr size_t kMaxSize = size_t{1} << (kClasses - 1);  // 65536
inline constexpr size_t kMaxIdlePerClass = 256;

class Allocator {
 public:
  // A buffer of length `size` and capacity the next power of two; none for a size below 1 or
  // above 65536.
  std::optional<Buffer> Get(size_t size);
  // Takes `buf` back into the class of its capacity. A capacity that is not a power of two from
  // 1 to 65536 fails with "allocator Put() incorrect buffer size" and the buffer is freed.
  [[nodiscard]] ::common::Result<void> Put(Buffer&& buf);
  // Idle buffers kept in the class of capacity 2^i (for tests).
  size_t Idle(size_t cls) const;

 private:
  struct Class {
    mutable std::mutex mu;
    std::vector<Buffer> free;
  };
  std::array<Class, kClasses> classes_;
};

// The process-wide allocator.
Allocator& DefaultAllocator();
inline std::optional<Buffer> Get(size_t size) { return DefaultAllocator().Get(size); }
[[nodiscard]] inline ::common::Result<void> Put(Buffer&& buf) {
  return DefaultAllocator().Put(std::move(buf));
}

}  // namespace tunstack::common::pool
