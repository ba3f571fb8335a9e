/*
 * Turns a control command line into a typed request, and turns settings and counters back into
 * text. ParseRequest splits the line into words, takes an optional direction, and hands the words
 * after "set" to ParseSet, which picks a value parser by key. The result of a "set" or "blackhole"
 * is a Change that holds just the named field, and Apply lays it over existing settings. Bad input
 * comes back as an error with a message that quotes or names the offending part. The functions
 * keep no state between calls.
 */
#include "tools/linkemu/settings.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "common/text.h"

namespace linkemu {
namespace {

using common::Fail;
using common::Result;

// Runs of spaces and tabs count as one separator, so no word is ever empty. The words are views
// into the line, so its bytes must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

std::string Quote(std::string_view w) { return "\"" + std::string(w) + "\""; }

// A finite decimal number that fills all of `text`.
std::optional<double> Number(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  // Success alone is not enough: from_chars stops at the first character it can't use, so "1x"
  // would pass as 1 without the end check. It also accepts "inf" and "nan", which the last test
  // rejects, and the fixed format leaves the exponent of "1e3" unread.
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Result<bool> OnOff(std::string_view what, std::string_view w) {
  if (w == "on") return true;
  if (w == "off") return false;
  return Fail(std::string(what) + " must be \"on\" or \"off\", not " + Quote(w));
}

Result<Duration> ParseDelay(std::string_view what, std::string_view w) {
  auto d = common::ParseDuration(w);
  if (!d) return Fail(std::string("bad ") + std::string(what) + " " + Quote(w) + ": " + d.error().message());
  if (d->count() < 0) return Fail("negative " + std::string(what) + " " + Quote(w));
  if (*d > kMaxDelay) return Fail(std::string(what) + " " + Quote(w) + " is above 10s");
  return *d;
}

// "1%", "0.5%", "100%" as a probability.
Result<double> ParsePercent(std::string_view what, std::string_view w) {
  // The empty test must come first, since back() needs at least one character.
  if (w.empty() || w.back() != '%')
    return Fail(std::string(what) + " " + Quote(w) + " must be a percentage such as \"1%\"");
  auto v = Number(w.substr(0, w.size() - 1));
  if (!v) return Fail("bad " + std::string(what) + " " + Quote(w));
  if (*v < 0) return Fail("negative " + std::string(what) + " " + Quote(w));
  if (*v > 100) return Fail(std::string(what) + " " + Quote(w) + " is above 100%");
  return *v / 100.0;
}

Result<uint64_t> ParseRate(std::string_view w) {
  if (w == "off") return uint64_t{0};
  // The number ends at the first character that is no digit, dot or minus, so "10mbit" splits into
  // "10" and "mbit". The minus is let through so that "-5mbit" gets the message about a negative
  // rate, not the one about units.
  size_t u = 0;
  while (u < w.size() && (std::isdigit(static_cast<unsigned char>(w[u])) || w[u] == '.' || w[u] == '-')) ++u;
  const std::string_view num = w.substr(0, u), unit = w.substr(u);
  double mult = 0;
  if (unit == "bit")
    mult = 1;
  else if (unit == "kbit")
    mult = 1e3;
  else if (unit == "mbit")
    mult = 1e6;
  else if (unit == "gbit")
    mult = 1e9;
  else
    return Fail("bad rate " + Quote(w) +
                ": the unit must be bit, kbit, mbit or gbit (or \"off\" for no limit)");
  auto v = Number(num);
  if (!v) return Fail("bad rate " + Quote(w));
  if (*v < 0) return Fail("negative rate " + Quote(w));
  const double bps = std::round(*v * mult);
  // The test follows rounding because a stored rate of 0 means no limit: "0.4bit" rounds to 0 and
  // would otherwise lift the limit.
  if (bps < 1) return Fail("rate must be above 0, not " + Quote(w) + " (\"set rate off\" removes the limit)");
  // This bound also has to hold before the cast below, as converting a double too large for
  // uint64_t is undefined.
  if (bps > double(kMaxRateBps)) return Fail("rate " + Quote(w) + " is above 100gbit");
  return uint64_t(bps);
}

Result<uint64_t> ParseQueue(std::string_view w) {
  uint64_t mult = 1;
  std::string_view num = w;
  // The longer suffixes are tried first. "64kb" also ends in "b", and cutting just that would
  // leave "64k", which fails to parse.
  if (w.ends_with("kb"))
    mult = 1000, num.remove_suffix(2);
  else if (w.ends_with("mb"))
    mult = 1000000, num.remove_suffix(2);
  else if (w.ends_with("b"))
    num.remove_suffix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The upper limit is tested before the multiplication as well as after it, so that a huge number
  // can't wrap around into the valid range.
  if (num.empty() || ec != std::errc() || p != num.data() + num.size() || v > kMaxQueueBytes)
    return Fail("bad queue size " + Quote(w) +
                ": bytes from 1514 to 1000000000 (\"kb\" = 1000, \"mb\" = 1000000)");
  v *= mult;
  // The range applies to bytes after scaling: "2kb" gives 2000 and passes, while "1kb" gives 1000
  // and is refused.
  if (v < kMinQueueBytes || v > kMaxQueueBytes)
    return Fail("queue size " + Quote(w) + " must be from 1514 to 1000000000 bytes");
  return v;
}

// Needs at least the key in the list; ParseRequest checks that before the call. Fields of the
// Change that the key doesn't name stay empty, which Apply reads as "leave as is".
Result<Change> ParseSet(const std::vector<std::string_view>& a) {
  // a[0] is the key, the rest its values.
  Change c;
  const std::string_view key = a[0];
  auto want = [&](size_t n) -> Result<void> {
    if (a.size() - 1 != n)
      return Fail("\"set " + std::string(key) + "\" takes " + std::to_string(n) + " value" +
                  (n == 1 ? "" : "s"));
    return {};
  };
  if (key == "burst-loss") {
    if (a.size() == 2 && a[1] == "off") {
      // An outer optional that holds an empty inner one means "turn burst loss off". Leaving the
      // outer one empty would mean no change at all.
      c.burst_loss = std::optional<BurstLoss>();
      return c;
    }
    // The size includes the key, so this allows two to four percentages. Those left out keep the
    // defaults of BurstLoss.
    if (a.size() < 3 || a.size() > 5) return Fail("\"set burst-loss\" takes P% R% [BAD% [GOOD%]] or \"off\"");
    BurstLoss b;
    double* fields[] = {&b.good_to_bad, &b.bad_to_good, &b.loss_in_bad, &b.loss_in_good};
    const char* names[] = {"good-to-bad probability", "bad-to-good probability", "loss in the bad state",
                           "loss in the good state"};
    for (size_t i = 1; i < a.size(); ++i) {
      auto v = ParsePercent(names[i - 1], a[i]);
      if (!v) return Fail(v.error());
      *fields[i - 1] = *v;
    }
    // At 0% the link could never leave the bad state once it had entered it.
    if (b.bad_to_good <= 0) return Fail("bad-to-good probability must be above 0%");
    c.burst_loss = b;
    return c;
  }
  if (a.size() < 2) return Fail("\"set " + std::string(key) + "\" needs a value");
  // Exactly one value is required from here on, which makes a[1] valid and refuses extra words.
  if (auto r = want(1); !r) return Fail(r.error());
  const std::string_view v = a[1];
  if (key == "delay") {
    auto d = ParseDelay("delay", v);
    if (!d) return Fail(d.error());
    c.delay = *d;
  } else if (key == "jitter") {
    auto d = ParseDelay("jitter", v);
    if (!d) return Fail(d.error());
    c.jitter = *d;
  } else if (key == "reorder") {
    auto b = OnOff("reorder", v);
    if (!b) return Fail(b.error());
    c.reorder = *b;
  } else if (key == "rate") {
    auto r = ParseRate(v);
    if (!r) return Fail(r.error());
    c.rate_bps = *r;
  } else if (key == "queue") {
    auto q = ParseQueue(v);
    if (!q) return Fail(q.error());
    c.queue_bytes = *q;
  } else if (key == "loss") {
    auto p = ParsePercent("loss", v);
    if (!p) return Fail(p.error());
    c.loss = *p;
  } else {
    return Fail("unknown setting " + Quote(key) + " (delay, jitter, reorder, rate, queue, loss, burst-loss)");
  }
  return c;
}

std::string Percent(double p) { return common::FormatFloat(p * 100) + "%"; }

}  // namespace

Result<Request> ParseRequest(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto words = Words(line);
  Request req;
  size_t i = 0;
  if (!words.empty() && (words[0] == "up" || words[0] == "down")) {
    req.direction = words[0] == "up" ? Direction::kUp : Direction::kDown;
    ++i;
  }
  // A direction with nothing after it, such as "up", ends here too.
  if (i >= words.size()) return Fail("empty command");
  const std::string_view cmd = words[i];
  const std::vector<std::string_view> rest(words.begin() + long(i) + 1, words.end());
  if (cmd == "set") {
    if (rest.empty()) return Fail("\"set\" needs a setting and a value");
    auto c = ParseSet(rest);
    if (!c) return Fail(c.error());
    req.action = *c;
  } else if (cmd == "blackhole") {
    if (rest.size() != 1) return Fail("\"blackhole\" takes \"on\" or \"off\"");
    auto b = OnOff("blackhole", rest[0]);
    if (!b) return Fail(b.error());
    Change c;
    c.blackhole = *b;
    req.action = c;
  } else if (cmd == "show" || cmd == "counters") {
    if (!rest.empty()) return Fail(Quote(cmd) + " takes no values");
    if (cmd == "show")
      req.action = ShowSettings{};
    else
      req.action = ShowCounters{};
  } else {
    return Fail("unknown command " + Quote(cmd) + " (set, blackhole, show, counters)");
  }
  return req;
}

// Works on its own copy of the settings and returns it. Each test asks whether a field is present,
// not whether it is nonzero, so a rate of 0 or a loss of 0 still replaces the old value.
Settings Apply(Settings s, const Change& c) {
  if (c.rate_bps) s.rate_bps = *c.rate_bps;
  if (c.queue_bytes) s.queue_bytes = *c.queue_bytes;
  if (c.delay) s.delay = *c.delay;
  if (c.jitter) s.jitter = *c.jitter;
  if (c.reorder) s.reorder = *c.reorder;
  if (c.loss) s.loss = *c.loss;
  if (c.burst_loss) s.burst_loss = *c.burst_loss;
  if (c.blackhole) s.blackhole = *c.blackhole;
  return s;
}

std::string FormatRate(uint64_t bps) {
  // Zero divides evenly by every unit, so without this test it would print as "0gbit".
  if (bps == 0) return "off";
  // The largest unit that divides evenly wins, so nothing is rounded: 10000000 gives "10mbit" and
  // 1500000 gives "1500kbit". ParseRate accepts these forms.
  if (bps % 1'000'000'000 == 0) return std::to_string(bps / 1'000'000'000) + "gbit";
  if (bps % 1'000'000 == 0) return std::to_string(bps / 1'000'000) + "mbit";
  if (bps % 1'000 == 0) return std::to_string(bps / 1'000) + "kbit";
  return std::to_string(bps) + "bit";
}

std::string FormatSettings(const Settings& s) {
  std::string out = "rate=" + FormatRate(s.rate_bps) + " queue=" + std::to_string(s.queue_bytes) +
                    " delay=" + common::FormatDuration(s.delay) +
                    " jitter=" + common::FormatDuration(s.jitter) + " reorder=" + (s.reorder ? "on" : "off") +
                    " loss=" + Percent(s.loss) + " burst-loss=";
  // The four percentages come in the order in which "set burst-loss" takes them, but joined by
  // commas instead of spaces.
  if (s.burst_loss) {
    const BurstLoss& b = *s.burst_loss;
    out += Percent(b.good_to_bad) + "," + Percent(b.bad_to_good) + "," + Percent(b.loss_in_bad) + "," +
           Percent(b.loss_in_good);
  } else {
    out += "off";
  }
  out += std::string(" blackhole=") + (s.blackhole ? "on" : "off");
  return out;
}

// Gives one line of key=value pairs split by single spaces, with no newline at the end. Zero
// counters are printed too, so the set of keys is the same on every call.
std::string FormatCounters(const Counters& c) {
  auto f = [](const char* k, uint64_t v) { return std::string(k) + "=" + std::to_string(v); };
  return f("in_frames", c.in_frames) + " " + f("in_bytes", c.in_bytes) + " " + f("out_frames", c.out_frames) +
         " " + f("out_bytes", c.out_bytes) + " " + f("drop_blackhole", c.drop_blackhole) + " " +
         f("drop_queue", c.drop_queue) + " " + f("drop_loss", c.drop_loss) + " " +
         f("drop_burst", c.drop_burst) + " " + f("drop_overflow", c.drop_overflow) + " " +
         f("drop_oversize", c.drop_oversize) + " " + f("drop_send", c.drop_send);
}

}  // namespace linkemu
