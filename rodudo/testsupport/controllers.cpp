/*
 * Maps a controller kind to a printable name and to a ready sender. MakeController picks the
 * sender class and its settings from the kind, wires it to the clock, RTT statistics and other
 * inputs of the caller's context, and returns it with a function that reads its pacer's adjusted
 * rate. That function holds its own shared pointer, so the sender lives as long as either half of
 * the handle. A new kind needs an entry in the name switch, the list and the factory.
 */
#include "rodudo/testsupport/controllers.h"

#include "rodudo/congestion/bbr2_sender.h"
#include "rodudo/congestion/bbr_sender.h"
#include "rodudo/congestion/cubic_sender.h"

namespace rodudo::testsupport {

using namespace congestion;

std::string_view ControllerName(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::kCubic:
      return "cubic";
    case ControllerKind::kReno:
      return "reno";
    case ControllerKind::kBbr:
      return "bbr";
    case ControllerKind::kBbrNormal:
      return "bbr-normal";
    case ControllerKind::kBbr2:
      return "bbr2";
    case ControllerKind::kBbr2Normal:
      return "bbr2-normal";
    case ControllerKind::kOlia:
      return "olia";
  }
  // Reached only by a value outside the listed enumerators. Having no default label lets the
  // compiler warn when a new kind is not handled.
  return "?";
}

const std::vector<ControllerKind>& AllControllerKinds() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const std::vector<ControllerKind> kinds = {ControllerKind::kCubic,  ControllerKind::kReno,
                                                    ControllerKind::kBbr,    ControllerKind::kBbrNormal,
                                                    ControllerKind::kBbr2,   ControllerKind::kBbr2Normal,
                                                    ControllerKind::kOlia};
  return kinds;
}

ControllerHandle MakeController(ControllerKind kind, const ControllerContext& c) {
  switch (kind) {
    case ControllerKind::kCubic:
    case ControllerKind::kReno: {
      // Both kinds share one class; the flag alone switches it to Reno.
      auto s = std::make_shared<CubicSender>(*c.clock, c.rtt_stats, kind == ControllerKind::kReno, 128, 20000,
                                             c.outer_gain);
      return {s, [s] { return s->GetPacer().AdjustedBytesPerSecond(); }};
    }
    case ControllerKind::kOlia: {
      // OLIA senders share the caller's map, so it must be non-null for this kind. The new sender
      // is entered under its path id once built, and an equal id replaces the earlier entry.
      auto s = NewOliaSender(c.olia_senders, *c.clock, c.rtt_stats, 128, 20000, c.outer_gain);
      (*c.olia_senders)[c.path_id] = s;
      return {s, [s] { return s->GetPacer().AdjustedBytesPerSecond(); }};
    }
    case ControllerKind::kBbr:
    case ControllerKind::kBbrNormal: {
      const bool normal = kind == ControllerKind::kBbrNormal;
      // The normal variant halves the minimum window, 2920 against 5840, lowers the window gain
      // from 2.5 to 2.0 and turns off the BDP-based RTT probe.
      std::shared_ptr<BbrSender> s = NewBBRSender(*c.clock, c.rtt_stats,
                                                  BbrConfig{.min_window = normal ? 2920u : 5840u,
                                                            .outer_gain = c.outer_gain,
                                                            .window_gain = normal ? 2.0 : 2.5,
                                                            .probe_rtt_based_on_bdp = !normal},
                                                  c.bytes_in_flight, *c.random);
      return {s, [s] { return s->GetPacer().AdjustedBytesPerSecond(); }};
    }
    case ControllerKind::kBbr2:
    case ControllerKind::kBbr2Normal: {
      // The two variants differ only in minimum window. The outer gain is fixed at 1.0, so the
      // context's value has no effect here.
      std::shared_ptr<Bbr2Sender> s = NewBBR2Sender(
          *c.clock, c.rtt_stats,
          Bbr2Config{.min_window = kind == ControllerKind::kBbr2Normal ? 2920u : 5840u, .outer_gain = 1.0},
          c.bytes_in_flight, *c.random);
      return {s, [s] { return s->GetPacer().AdjustedBytesPerSecond(); }};
    }
  }
  // An unlisted kind yields an empty handle, which callers must not use as a sender.
  return {};
}

}  // namespace rodudo::testsupport
