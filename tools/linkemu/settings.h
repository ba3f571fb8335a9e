// The settings of one direction of an emulated link, the control commands that change them and
// the texts the control socket answers with. No I/O: the control server feeds lines in and
// writes the replies out.
//
// Command lines (one per request; words separated by blanks; an optional leading "up" or "down"
// picks one direction, otherwise both change):
//   set delay 60ms          one-way delay (a duration: "0", "250us", "1.5ms", "2s"; not negative)
//   set jitter 5ms          release times spread uniformly by up to ± this much
//   set reorder on|off      let jitter reorder frames (off: a frame never overtakes another)
//   set rate 10mbit|off     token-bucket rate ("bit", "kbit", "mbit", "gbit"; above 0), or no limit
//   set queue 100000        drop-tail queue of the rate limiter in bytes ("kb" = 1000, "mb" = 10^6)
//   set loss 1%             independent random loss, 0% .. 100%
//   set burst-loss P% R% [BAD% [GOOD%]] | off
//                           Gilbert-Elliott loss: P = good→bad, R = bad→good per frame; BAD and GOOD
//                           are the loss rates inside the states (defaults 100% and 0%)
//   blackhole on|off        drop everything, also the frames already inside the emulator
//   show                    the settings, one line per direction
//   counters                the counters, one line per direction
// Replies: "ok" followed by the lines of the answer, or one line "error: <reason>". A request that
// fails changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/error.h"

namespace linkemu {

using common::Duration;
using common::TimePoint;

struct BurstLoss {
  double good_to_bad = 0;  // per-frame transition probabilities
  double bad_to_good = 1;
  double loss_in_bad = 1;  // loss probabilities inside the states
  double loss_in_good = 0;
  bool operator==(const BurstLoss&) const = default;
};

struct Settings {
  uint64_t rate_bps = 0;             // 0: no rate limit
  uint64_t queue_bytes = 1'000'000;  // drop-tail limit of the bytes waiting for the rate
  Duration delay{0};
  Duration jitter{0};
  bool reorder = false;
  double loss = 0;                      // probability, 0 .. 1
  std::optional<BurstLoss> burst_loss;  // none: no burst loss
  bool blackhole = false;
  bool operator==(const Settings&) const = default;
};

// Limits of the values a command may set.
inline constexpr uint64_t kMaxRateBps = 100'000'000'000ULL;  // 100 Gbit/s
inline constexpr uint64_t kMinQueueBytes = 1514;             // one full Ethernet frame
inline constexpr uint64_t kMaxQueueBytes = 1'000'000'000ULL;
inline constexpr Duration kMaxDelay = std::chrono::seconds(10);

// Counters of one direction. "in" counts every frame offered; every frame offered ends as "out"
// or as exactly one drop cause (or is still inside the emulator).
struct Counters {
  uint64_t in_frames = 0;
  uint64_t in_bytes = 0;
  uint64_t out_frames = 0;
  uint64_t out_bytes = 0;
  uint64_t drop_blackhole = 0;
  uint64_t drop_queue = 0;     // the rate limiter's queue was full
  uint64_t drop_loss = 0;      // random loss
  uint64_t drop_burst = 0;     // burst (Gilbert-Elliott) loss
  uint64_t drop_overflow = 0;  // no frame buffer left inside the emulator
  uint64_t drop_oversize = 0;  // frame longer than a frame buffer
  uint64_t drop_send = 0;      // the egress device refused the frame
  uint64_t Dropped() const {
    return drop_blackhole + drop_queue + drop_loss + drop_burst + drop_overflow + drop_oversize + drop_send;
  }
};

enum class Direction : uint8_t { kBoth, kUp, kDown };

// A change of some settings; fields left empty stay as they are.
struct Change {
  std::optional<uint64_t> rate_bps;  // 0 = "off"
  std::optional<uint64_t> queue_bytes;
  std::optional<Duration> delay;
  std::optional<Duration> jitter;
  std::optional<bool> reorder;
  std::optional<double> loss;
  std::optional<std::optional<BurstLoss>> burst_loss;
  std::optional<bool> blackhole;
};
struct ShowSettings {};
struct ShowCounters {};

struct Request {
  Direction direction = Direction::kBoth;
  std::variant<Change, ShowSettings, ShowCounters> action;
};

// Reads one command line (a trailing "\r" or "\n" is ignored). Errors name the bad word, e.g.
// `unknown command "jump"`, `negative delay "-5ms"`, `rate must be above 0 ...`.
[[nodiscard]] common::Result<Request> ParseRequest(std::string_view line);

// The settings with the change made.
Settings Apply(Settings settings, const Change& change);

// Text forms used in replies: "rate=10mbit queue=1000000 delay=60ms ..." and
// "in_frames=1 in_bytes=60 ...".
std::string FormatSettings(const Settings& s);
std::string FormatCounters(const Counters& c);
std::string FormatRate(uint64_t bps);

}  // namespace linkemu
