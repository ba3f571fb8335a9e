/*
 * Recycles byte buffers through free lists indexed by the base-2 logarithm of their capacity. Each
 * list has its own mutex, so work on different size classes does not contend. Get allocates on a
 * miss, and Put files a buffer under the index where Get will look for it.
 */
#include "tunstack/common/pool/pool.h"

#include <bit>

namespace tunstack::common::pool {

std::optional<Buffer> Allocator::Get(size_t size) {
  if (size < 1 || size > kMaxSize) return std::nullopt;
  size_t cap = std::bit_ceil(size);
  size_t cls = static_cast<size_t>(std::countr_zero(cap));
  Buffer b;
  {
    std::lock_guard lock(classes_[cls].mu);
    auto& free = classes_[cls].free;
    if (!free.empty()) {
      b = std::move(free.back());
      free.pop_back();
    }
  }
  // A miss leaves `b` at capacity 0 and lands here: size 1500 gives cap 2048, class 11.
  if (b.capacity() != cap) {
    b = Buffer();
    b.reserve(cap);
  }
  b.resize(size);
  return b;
}

::common::Result<void> Allocator::Put(Buffer&& buf) {
  size_t cap = buf.capacity();
  if (cap < 1 || cap > kMaxSize || !std::has_single_bit(cap)) {
    Buffer().swap(buf);
    return ::common::Fail("allocator Put() incorrect buffer size");
  }
  size_t cls = static_cast<size_t>(std::countr_zero(cap));
  Buffer b = std::move(buf);
  std::lock_guard lock(classes_[cls].mu);
  if (classes_[cls].free.size() < kMaxIdlePerClass) classes_[cls].free.push_back(std::move(b));
  return {};
}

size_t Allocator::Idle(size_t cls) const {
  std::lock_guard lock(classes_.at(cls).mu);
  return classes_[cls].free.size();
}

Allocator& DefaultAllocator() {
  static Allocator a;
  return a;
}

}  // namespace tunstack::common::pool
