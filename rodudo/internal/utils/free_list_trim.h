// How much of a buffer pool's free list a burst left idle.
//
// A pool marks the smallest size its free list reached between two trims; those buffers were
// never taken in that time. Each trim gives back half of them (rounded up), so the list left by a
// burst halves on every trim while a list in steady use keeps what it lends.
#pragma once

#include <algorithm>
#include <cstddef>

namespace rodudo::utils {

class FreeListTrim {
 public:
  // The free list has `size` entries after a take.
  void Taken(size_t size) { low_ = std::min(low_, size); }
  // How many entries of a list of `size` to give back now; the mark then starts again from what
  // is left.
  size_t Trim(size_t size) {
    const size_t n = (std::min(low_, size) + 1) / 2;
    low_ = size - n;
    return n;
  }

 private:
  size_t low_ = 0;
};

}  // namespace rodudo::utils
