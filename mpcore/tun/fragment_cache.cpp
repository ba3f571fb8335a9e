/*
 * Collects fragments per datagram in offset order and hands back the joined payload once no gap
 * remains. AddFragment checks a fragment against the pieces held, makes room, stores it and then
 * tests for completion. Each list's byte count is also part of bytes_, so storing and removing
 * must change both together. Cleanup removes lists whose fragments stopped coming; the caller has
 * to run it.
 */
#include "mpcore/tun/fragment_cache.h"

#include <algorithm>

namespace mpcore::tun {

namespace {
constexpr uint32_t kMaxDatagram = 65535;
}

size_t FragmentKeyHash::operator()(const FragmentKey& k) const noexcept {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  for (auto b : k.src) mix(b);
  for (auto b : k.dst) mix(b);
  mix(k.protocol);
  mix(static_cast<uint8_t>(k.id >> 8));
  mix(static_cast<uint8_t>(k.id));
  return static_cast<size_t>(h);
}

void FragmentCache::Erase(std::unordered_map<FragmentKey, List, FragmentKeyHash>::iterator it) {
  bytes_ -= it->second.bytes;
  lists_.erase(it);
}

// Scans all lists, so its cost grows with their number; does nothing when there are none.
void FragmentCache::EvictOldest() {
  auto oldest = lists_.end();
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    if (oldest == lists_.end() || it->second.created < oldest->second.created) oldest = it;
  }
  if (oldest != lists_.end()) {
    Erase(oldest);
    ++counters_.evicted;
  }
}

FragmentResult FragmentCache::AddFragment(const FragmentKey& key, uint32_t offset, bool more,
                                          std::span<const uint8_t> data, common::TimePoint now) {
  auto it = lists_.find(key);
  // Erasing invalidates `it`, so every use returns at once.
  auto drop_list = [&] {
    if (it != lists_.end()) Erase(it);
    return FragmentResult{FragmentStatus::kDropped, {}};
  };
  if (data.empty()) {
    ++counters_.dropped_empty;
    return drop_list();
  }
  // An offset of 65528 with 8 bytes ends at 65536 and is refused; 7 bytes would fit.
  const uint32_t end = offset + static_cast<uint32_t>(data.size());
  if (end > kMaxDatagram) {
    ++counters_.dropped_too_large;
    return drop_list();
  }
  if (it != lists_.end()) {
    auto& pieces = it->second.pieces;
    // The first piece at or after `offset` must start at or after `end`; the one before must end
    // at or before `offset`. No piece may lie beyond a final piece, nor a final piece before one.
    auto next = pieces.lower_bound(offset);
    // With bytes 0 to 1479 held, a fragment at 1480 fits, one at 1472 overlaps the previous piece,
    // and a repeat at 0 is caught by this line.
    bool overlap = next != pieces.end() && next->first < end;
    if (next != pieces.begin()) {
      auto prev = std::prev(next);
      overlap = overlap || prev->first + prev->second.data.size() > offset;
    }
    if (!overlap && !pieces.empty()) {
      const auto& [last_off, last] = *pieces.rbegin();
      const uint32_t last_end = last_off + static_cast<uint32_t>(last.data.size());
      // Such fragments share no bytes yet contradict the datagram's length, and they count as
      // overlaps. The completion test relies on this: only the last piece can lack the more flag.
      overlap = (!last.more && end > last_end) || (!more && last_end > end);
    }
    if (overlap) {
      ++counters_.dropped_overlap;
      return drop_list();
    }
  } else {
    // Evicting before inserting keeps the new list from being a candidate.
    if (lists_.size() >= limits_.max_lists) EvictOldest();
    it = lists_.emplace(key, List{{}, 0, now}).first;
  }
  while (bytes_ + data.size() > limits_.max_bytes && lists_.size() > 1) {
    // Make room from other lists, oldest first; keep the one being filled.
    auto keep = it->second.created;
    // The latest possible time keeps this list from being picked as oldest; its real time is
    // restored afterwards so that it still ages.
    it->second.created = common::TimePoint::max();
    EvictOldest();
    it = lists_.find(key);
    it->second.created = keep;
  }
  // Only this list is left and it still does not fit: with a limit of 8192, 7400 bytes held plus
  // 1480 makes 8880, and the datagram is dropped.
  if (bytes_ + data.size() > limits_.max_bytes) {
    ++counters_.dropped_too_large;
    return drop_list();
  }
  auto& list = it->second;
  list.pieces.emplace(offset, Piece{std::vector<uint8_t>(data.begin(), data.end()), more});
  list.bytes += data.size();
  bytes_ += data.size();

  // Whole when the pieces run from 0 without a gap to a piece without the more flag.
  uint32_t expect = 0;
  for (const auto& [off, p] : list.pieces) {
    // If the piece at 1480 arrives first, 1480 differs from 0 and the datagram stays pending.
    if (off != expect) return {FragmentStatus::kPending, {}};
    expect += static_cast<uint32_t>(p.data.size());
  }
  if (list.pieces.rbegin()->second.more) return {FragmentStatus::kPending, {}};
  FragmentResult r{FragmentStatus::kComplete, {}};
  r.datagram.reserve(expect);
  for (const auto& [off, p] : list.pieces) r.datagram.insert(r.datagram.end(), p.data.begin(), p.data.end());
  // The payload is already copied out. A late duplicate now starts a new list.
  Erase(it);
  return r;
}

size_t FragmentCache::Cleanup(common::TimePoint now) {
  size_t removed = 0;
  for (auto it = lists_.begin(); it != lists_.end();) {
    // Age counts from the first fragment, as later ones do not renew `created`; a list exactly
    // max_age old stays.
    if (now - it->second.created > limits_.max_age) {
      bytes_ -= it->second.bytes;
      it = lists_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  counters_.expired += removed;
  return removed;
}

}  // namespace mpcore::tun
