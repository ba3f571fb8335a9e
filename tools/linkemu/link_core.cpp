/*
 * Gives each offered frame a fate and a release time, and keeps the survivors in a heap until they
 * are due. Offer tests the blackhole, then queue room, takes tokens, and rolls for loss last; only
 * a frame that passes them all enters the heap. Release empties the heap up to the given time and
 * tests the blackhole again. Nothing here locks, so calls on one core must not overlap.
 */
#include "tools/linkemu/link_core.h"

#include <algorithm>
#include <cmath>

namespace linkemu {

LinkCore::LinkCore(uint64_t seed, TimePoint now) : random_(seed), refilled_(now), last_release_(now) {}

void LinkCore::Refill(TimePoint now) {
  if (now <= refilled_) return;
  if (settings_.rate_bps > 0) {
    const double elapsed_s = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(kBucketBytes, tokens_ + elapsed_s * double(settings_.rate_bps) / 8.0);
  } else {
    tokens_ = kBucketBytes;
  }
  refilled_ = now;
}

void LinkCore::Apply(TimePoint now, const Settings& settings) {
  // Time up to now is credited at the old rate before the new settings take over.
  Refill(now);
  if (settings.rate_bps == 0) tokens_ = kBucketBytes;
  if (!settings.burst_loss) burst_bad_ = false;
  settings_ = settings;
}

bool LinkCore::Lost() {
  if (settings_.loss > 0 && random_.Float64() < settings_.loss) {
    ++counters_.drop_loss;
    return true;
  }
  if (settings_.burst_loss) {
    const BurstLoss& b = *settings_.burst_loss;
    const bool lost = random_.Float64() < (burst_bad_ ? b.loss_in_bad : b.loss_in_good);
    // The state moves after the loss roll, so a frame is judged by the state its predecessor left.
    // A frame already lost to plain loss never gets here and leaves the state alone.
    burst_bad_ = burst_bad_ ? !(random_.Float64() < b.bad_to_good) : random_.Float64() < b.good_to_bad;
    if (lost) {
      ++counters_.drop_burst;
      return true;
    }
  }
  return false;
}

bool LinkCore::Offer(TimePoint now, uint32_t bytes, uint32_t handle) {
  ++counters_.in_frames;
  counters_.in_bytes += bytes;
  if (settings_.blackhole) {
    ++counters_.drop_blackhole;
    return false;
  }
  TimePoint depart = now;
  if (settings_.rate_bps > 0) {
    Refill(now);
    // Token debt is the queue: at -1514 tokens with a 3000-byte limit, a 1500-byte frame makes
    // 3014 and is dropped without taking tokens.
    const double backlog = tokens_ < 0 ? -tokens_ : 0;
    if (backlog + bytes > double(settings_.queue_bytes)) {
      ++counters_.drop_queue;
      return false;
    }
    tokens_ -= bytes;
    if (tokens_ < 0) {
      // At 8 Mbit/s with a full bucket, the first of two 1514-byte frames leaves at once and the
      // second takes tokens to -1514, so it waits 1514 * 8 / 8000000 s = 1.514 ms.
      const double wait_s = -tokens_ * 8.0 / double(settings_.rate_bps);
      depart += Duration(int64_t(std::ceil(wait_s * 1e9)));
    }
  }
  if (Lost()) return false;
  TimePoint release = depart + settings_.delay;
  if (settings_.jitter.count() > 0) {
    const int64_t span = 2 * settings_.jitter.count() + 1;
    release += Duration(random_.Int63n(span) - settings_.jitter.count());
    release = std::max(release, depart);
  }
  if (!settings_.reorder) {
    release = std::max(release, last_release_);
    last_release_ = release;
  }
  // The sequence number breaks ties, so frames with equal release times leave in the order they
  // were offered.
  heap_.push({release, seq_++, handle, bytes});
  return true;
}

size_t LinkCore::Release(TimePoint now, std::vector<Released>& out) {
  size_t n = 0;
  while (!heap_.empty() && heap_.top().release <= now) {
    const Held h = heap_.top();
    heap_.pop();
    const bool send = !settings_.blackhole;
    if (send) {
      ++counters_.out_frames;
      counters_.out_bytes += h.bytes;
    } else {
      ++counters_.drop_blackhole;
    }
    out.push_back({h.handle, h.bytes, send});
    ++n;
  }
  return n;
}

std::optional<TimePoint> LinkCore::NextRelease() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().release;
}

void LinkCore::CountDrop(DropCause cause, uint32_t bytes) {
  switch (cause) {
    case DropCause::kOverflow:
    case DropCause::kOversize:
      ++counters_.in_frames;
      counters_.in_bytes += bytes;
      ++(cause == DropCause::kOverflow ? counters_.drop_overflow : counters_.drop_oversize);
      break;
    case DropCause::kSend:
      // The frame was counted as sent on release; move it to the drops.
      --counters_.out_frames;
      counters_.out_bytes -= bytes;
      ++counters_.drop_send;
      break;
    case DropCause::kBlackhole:
      ++counters_.drop_blackhole;
      break;
    case DropCause::kQueue:
      ++counters_.drop_queue;
      break;
    case DropCause::kLoss:
      ++counters_.drop_loss;
      break;
    case DropCause::kBurst:
      ++counters_.drop_burst;
      break;
  }
}

}  // namespace linkemu
