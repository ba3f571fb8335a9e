/*
 * Runs one bulk transfer over the configured paths inside a private event loop and turns the
 * counters left behind into a result. The senders draw from one DataSource and the receivers feed
 * one DataSink, so the paths share the transfer while each has its own controller, built by the
 * factory on that sender's RTT statistics. Objects are wired first, then started, then the loop
 * runs for the scenario's duration, and the statistics are read while the paths and senders still
 * exist.
 */
#include "rodudo/testsupport/link_simulator.h"

#include "rodudo/congestion/olia_sender.h"

namespace rodudo::testsupport {

using namespace std::chrono_literals;
using namespace congestion::literals;

ScenarioResult RunScenario(const Scenario& scenario) {
  EventLoop loop;
  common::SeededRandom random(scenario.seed * 7919 + 17);
  auto olia = std::make_shared<congestion::OliaSenders>();
  DataSource source;
  DataSink sink;
  std::vector<std::unique_ptr<SimPath>> paths;
  std::vector<std::unique_ptr<BulkSender>> senders;
  std::vector<std::unique_ptr<AckReceiver>> receivers;
  // Sized once and never grown, because each receiver is handed a pointer to its element.
  std::vector<uint64_t> unique_per_path(scenario.paths.size(), 0);

  for (size_t i = 0; i < scenario.paths.size(); ++i) {
    PathConfig config = scenario.paths[i];
    // Mixes the index in, so two paths configured with the same seed still differ: with both seeds
    // 1, path 0 gets 1000034 and path 1 gets 1000035.
    config.seed = config.seed * 1000003 + scenario.seed * 31 + i;
    paths.push_back(std::make_unique<SimPath>(loop, config));
    // Path ids start at 1 here. The OLIA map is one object for the whole run, shared by the
    // controllers of all paths.
    auto factory = [&, i](congestion::RTTStats& rtt) {
      return congestion::NewController(scenario.controller, {.rtt_stats = &rtt,
                                                              .random = &random,
                                                              .outer_gain = scenario.outer_gain,
                                                              .olia_senders = olia,
                                                              .path_id = protocol::PathID(i + 1)});
    };
    senders.push_back(std::make_unique<BulkSender>(loop, *paths.back(), source, factory, scenario.packet_size));
    receivers.push_back(std::make_unique<AckReceiver>(loop, *paths.back(), sink, &unique_per_path[i]));
  }
  for (auto& s : senders) s->Start();
  const TimePoint start = loop.Now();
  loop.RunUntil(start + scenario.duration);

  const double seconds = std::chrono::duration<double>(scenario.duration).count();
  // A chunk counts as a whole packet of packet_size: 50,000 chunks of 1,000 bytes in 40 s give 10
  // Mbit/s.
  auto rate_of = [&](uint64_t chunks) {
    return congestion::Bandwidth::FromBitsPerSecond(uint64_t(double(chunks * scenario.packet_size * 8) / seconds));
  };
  ScenarioResult result;
  for (size_t i = 0; i < paths.size(); ++i) {
    const PathStats& ps = paths[i]->Stats();
    const SenderStats& ss = senders[i]->Stats();
    PathResult r;
    r.name = paths[i]->Config().name;
    r.rate = paths[i]->Config().rate;
    r.goodput = rate_of(unique_per_path[i]);
    r.utilisation = std::chrono::duration<double>(paths[i]->BusyTimeUntil(start + scenario.duration)).count() / seconds;
    r.mean_queue_delay = ps.MeanQueueDelay();
    r.p95_queue_delay = ps.P95QueueDelay();
    r.buffer_drops = ps.buffer_drops;
    r.random_losses = ps.random_losses;
    r.declared_lost = ss.packets_declared_lost;
    r.retransmission_timeouts = ss.retransmission_timeouts;
    r.min_cwnd = ss.min_cwnd;
    r.had_pacing_rate = ss.had_pacing_rate;
    r.min_pacing_bytes_per_second = ss.had_pacing_rate ? ss.min_pacing_bytes_per_second : 0;
    r.longest_zero_pacing = ss.longest_zero_pacing;
    r.max_send_gap = ss.max_send_gap;
    r.final_cwnd = senders[i]->Controller().GetCongestionWindow();
    r.final_state = senders[i]->Controller().Statistics(loop.Now(), senders[i]->BytesInFlight()).info;
    result.paths.push_back(std::move(r));
  }
  result.goodput = rate_of(sink.UniqueChunks());
  result.events = loop.EventsRun();
  return result;
}

PathConfig StandardLinkA(uint64_t seed) {
  // One BDP: 20 Mbit/s times 40 ms is 800,000 bits, or 100,000 bytes.
  return PathConfig{.name = "a: 20Mbit/s 40ms 1BDP", .rate = 20_mbps, .rtt = 40ms, .buffer_bytes = 100'000,
                    .loss_rate = 0, .seed = seed};
}

PathConfig StandardLinkB(uint64_t seed) {
  return PathConfig{.name = "b: 50Mbit/s 100ms 1%", .rate = 50_mbps, .rtt = 100ms, .buffer_bytes = 625'000,
                    .loss_rate = 0.01, .seed = seed};
}

PathConfig StandardLinkC(uint64_t seed) {
  return PathConfig{.name = "c: 5Mbit/s 300ms 0.2%", .rate = 5_mbps, .rtt = 300ms, .buffer_bytes = 187'500,
                    .loss_rate = 0.002, .seed = seed};
}

std::vector<PathConfig> StandardTwoPaths(uint64_t seed) {
  // Each buffer is its path's BDP, 50,000 and 150,000 bytes. The second seed is one higher, so the
  // links are seeded differently.
  return {PathConfig{.name = "olia-1: 10Mbit/s 40ms", .rate = 10_mbps, .rtt = 40ms, .buffer_bytes = 50'000,
                     .seed = seed},
          PathConfig{.name = "olia-2: 30Mbit/s 40ms", .rate = 30_mbps, .rtt = 40ms, .buffer_bytes = 150'000,
                     .seed = seed + 1}};
}

}  // namespace rodudo::testsupport
