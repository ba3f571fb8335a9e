/*
 * Recycles byte vectors through per-class free lists, each under its own mutex. Alloc rounds a
 * request up to a class and pops its newest buffer, while Free rounds a buffer's capacity down, so
 * whatever a class holds fits its requests.
 */
#include "mpcore/common/bytespool/bytespool.h"

#include <algorithm>

namespace mpcore::bytespool {
namespace {

constexpr size_t ClassBytes(size_t i) { return kMinClassBytes << i; }

}  // namespace

size_t Pool::FreeLimit(size_t i) { return std::max<size_t>(16, kMaxFreeBytesPerClass / ClassBytes(i)); }

Buffer Pool::Alloc(int64_t size) {
  if (size > static_cast<int64_t>(kMaxClassBytes)) return Buffer(static_cast<size_t>(size));
  size_t i = 0;
  while (size > static_cast<int64_t>(ClassBytes(i))) ++i;
  Class& c = classes_[i];
  {
    std::lock_guard lock(c.mu);
    if (!c.free.empty()) {
      Buffer b = std::move(c.free.back());
      c.free.pop_back();
      // A borrower may have shrunk the buffer; growing it back to its capacity does not
      // reallocate, but zeroes the bytes past the old size.
      b.resize(b.capacity());
      return b;
    }
  }
  return Buffer(ClassBytes(i));
}

void Pool::Free(Buffer&& buf) {
  const size_t cap = buf.capacity();
  if (cap < kMinClassBytes) {
    Buffer().swap(buf);
    return;
  }
  size_t i = kClassCount - 1;
  while (ClassBytes(i) > cap) --i;
  Class& c = classes_[i];
  Buffer taken = std::move(buf);
  std::lock_guard lock(c.mu);
  if (c.free.size() >= FreeLimit(i)) return;  // `taken` is released after the lock
  // Reserving the whole limit on first use means no later push_back reallocates the list under the
  // lock.
  if (c.free.capacity() == 0) c.free.reserve(FreeLimit(i));
  c.free.push_back(std::move(taken));
}

size_t Pool::FreeCount(size_t i) const {
  std::lock_guard lock(classes_.at(i).mu);
  return classes_[i].free.size();
}

Pool& Default() {
  static Pool pool;
  return pool;
}

}  // namespace mpcore::bytespool
