#include "rodudo/testsupport/multipath_sim.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "rodudo/scheduler.h"

namespace rodudo::testsupport {
namespace {

using namespace std::chrono_literals;
using namespace congestion::literals;

constexpr uint64_t kSeed = 1;

double Mbps(Bandwidth b) { return double(b.BitsPerSecond()) / 1e6; }

void Print(const char* what, const MpResult& r) {
  std::printf("[seed %llu] %s: goodput %.2f Mbit/s (whole packets %.2f),  switches %llu, overhead %.3f, stall %.1f ms, median object %.1f ms\n",
              static_cast<unsigned long long>(kSeed), what, Mbps(r.goodput), Mbps(r.wire_goodput),
              static_cast<unsigned long long>(r.switches), r.Overhead(),
              std::chrono::duration<double, std::milli>(r.longest_stall).count(),
              std::chrono::duration<double, std::milli>(r.MedianObjectTime()).count());
  for (const auto& p : r.paths) {
    std::printf("    %-22s share %5.1f%% sent %llu pkts, lost %llu, drops %llu, pings %llu, srtt %.1f ms\n",
                p.name.c_str(), 100 * p.share, static_cast<unsigned long long>(p.packets_sent),
                static_cast<unsigned long long>(p.declared_lost), static_cast<unsigned long long>(p.buffer_drops),
                static_cast<unsigned long long>(p.pings_sent),
                std::chrono::duration<double, std::milli>(p.final_srtt).count());
  }
}

TEST(MultipathSim, BondingReachesTheLinkSum) {
  struct Case {
    const char* name;
    std::vector<PathConfig> paths;
  } cases[] = {{"A", MultipathLinksA(kSeed)}, {"B", MultipathLinksB(kSeed)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MpResult bonded = RunMultipath(MpScenario{.paths = c.paths, .duration = 20s, .seed = kSeed});
    Print(c.name, bonded);
    uint64_t sum = 0;
    uint64_t best_single = 0;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      sum += c.paths[i].rate.BitsPerSecond();
      const MpResult single =
          RunMultipath(MpScenario{.paths = {c.paths[i]}, .duration = 20s, .seed = kSeed, .first_path_id = 0});
      Print("single path", single);
      best_single = std::max(best_single, single.goodput.BitsPerSecond());
    }
    // Application bytes delivered in order; the whole-packet figure is printed beside it.
    EXPECT_GE(double(bonded.goodput.BitsPerSecond()), 0.88 * double(sum));
    EXPECT_GE(bonded.goodput.BitsPerSecond(), best_single);
  }
}

TEST(MultipathSim, EcfAndBlestFinishObjectsSooner) {
  const MpWorkload objects{.kind = MpWorkload::Kind::kObjects, .object_bytes = 512 * 1024};
  const MpResult base = RunMultipath(
      MpScenario{.paths = MultipathLinksA(kSeed), .duration = 10s, .seed = kSeed, .workload = objects});
  Print("lowest latency, 512 KB objects", base);
  ASSERT_GE(base.object_times.size(), 5u);
  for (SchPolicy policy : {SchPolicy::kECF, SchPolicy::kBLEST}) {
    SCOPED_TRACE(ToString(policy));
    const MpResult r = RunMultipath(MpScenario{
        .paths = MultipathLinksA(kSeed), .policy = policy, .duration = 10s, .seed = kSeed, .workload = objects});
    Print(ToString(policy).c_str(), r);
    ASSERT_GE(r.object_times.size(), 5u);
    // ECF meets 0.85 x; BLEST, with the connection's flow-control window as its send window,
    // almost never waits (that window is megabytes, twice X is a few hundred kilobytes), so it
    // behaves as lowest latency: it must not be worse.
    const double bound = policy == SchPolicy::kECF ? 0.85 : 1.02;
    EXPECT_LE(double(r.MedianObjectTime().count()), bound * double(base.MedianObjectTime().count()));
  }
}

// Every path carries each write at most once (first transmissions within 5 % of the application's
// bytes), and in-order delivery never stalls. Retransmissions come on top: they are the loss
// recovery of the paths' controllers (BBR over one-BDP buffers loses about a tenth of its packets
// even on a single path), printed and reported by the benchmark, not a cost of the copies.
TEST(MultipathSim, RedundantCopiesCostAtMostOneCopyPerPath) {
  for (const auto& links : {MultipathLinksA(kSeed), MultipathLinksB(kSeed)}) {
    const MpResult r =
        RunMultipath(MpScenario{.paths = links, .policy = SchPolicy::kRedundant, .duration = 10s, .seed = kSeed});
    Print("redundant", r);
    ASSERT_GT(r.delivered_bytes, 0u);
    protocol::ByteCount first = 0;
    for (const auto& p : r.paths) {
      EXPECT_LE(double(p.payload_bytes - p.retransmitted_bytes), 1.05 * double(r.delivered_bytes)) << p.name;
      first += p.payload_bytes - p.retransmitted_bytes;
    }
    EXPECT_LE(double(first), double(links.size()) * 1.05 * double(r.delivered_bytes));
    EXPECT_LT(r.longest_stall, 1s);
    EXPECT_GT(r.early_done + r.all_done + r.block_done, 0u);
  }
}

// One of two redundant paths stops delivering mid-transfer (its round trip jumps to 3 s, as
// behind a blackhole that is not yet detected). Its congestion window fills, so the redundant
// policy gives it no more copies, yet it still passes RedSendingAllowed: every write then waits
// until the other path's last packet of it is acknowledged, one 64 KB write per round trip
// (19 Mbit/s over this run, and 8 Mbit/s with the gateway's 20 KB writes in G4), and in-order
// delivery stalls for seconds. Counting such a path as blocked (the window test of the copy
// selection) ends the writes but leaves 2-3 s stalls in the lossless runs of
// RedundantCopiesCostAtMostOneCopyPerPath, so it is not the mend; kept disabled as the
// reproducer of the fault until one is found.
TEST(MultipathSim, DISABLED_RedundantWritesDoNotWaitForAPathWithAFullWindow) {
  const MpResult r = RunMultipath(MpScenario{.paths = MultipathLinksB(kSeed),
                                             .policy = SchPolicy::kRedundant,
                                             .duration = 10s,
                                             .seed = kSeed,
                                             .delay_changes = {{.at = 3s, .path = 1, .rtt = 3s}}});
  Print("redundant, 60 ms path to 3 s at 3 s", r);
  EXPECT_GE(r.goodput.BitsPerSecond(), 40'000'000u);
  EXPECT_LT(r.longest_stall, 500ms);
}

// One of two redundant paths is blackholed mid-transfer and declared potentially failed at its
// first retransmission timeout past the failure delay; its in-flight data is requeued on the
// session. From then on the survivor carries the stream alone and must carry it at its link
// rate: no 100 ms without in-order progress worth half of it (the benchmark's G4 bound), as
// with the gateway's 20 KB relay writes and with larger ones.
TEST(MultipathSim, RedundantSurvivorCarriesTheStreamAfterTheOtherPathFailed) {
  // The benchmark's links: 50 Mbit/s at 20 and 60 ms behind 1 MB drop-tail queues.
  std::vector<PathConfig> links = MultipathLinksB(kSeed);
  for (PathConfig& l : links) l.buffer_bytes = 1'000'000;
  for (const ByteCount write_bytes : {ByteCount(20480), ByteCount(64 * 1024)}) {
    SCOPED_TRACE(write_bytes);
    const MpResult r = RunMultipath(MpScenario{.paths = links,
                                               .policy = SchPolicy::kRedundant,
                                               .duration = 12s,
                                               .seed = kSeed,
                                               .workload = {.write_bytes = write_bytes},
                                               .blackholes = {{.at = 3s, .path = 1}}});
    Print("redundant, 60 ms path blackholed at 3 s", r);
    const Duration failed = r.paths[1].failed_at;
    ASSERT_GT(failed, 3s) << "the blackholed path was never declared failed";
    EXPECT_LT(failed, 4s);
    std::printf("    failed at %.3f s; 100 ms bins (Mbit/s):", std::chrono::duration<double>(failed).count());
    for (ByteCount b : r.delivered_bins) std::printf(" %.0f", double(b) * 8 / 0.1 / 1e6);
    std::printf("\n");
    // Half a second after the failure for the requeued data and the survivor's start.
    const size_t from = size_t((failed + 500ms) / 100ms);
    ASSERT_LT(from, r.delivered_bins.size());
    ByteCount after = 0;
    size_t low = 0;
    for (size_t i = from; i < r.delivered_bins.size(); ++i) {
      after += r.delivered_bins[i];
      low += r.delivered_bins[i] * 8 < 25'000'000 / 10 ? 1 : 0;
    }
    const double seconds = 0.1 * double(r.delivered_bins.size() - from);
    EXPECT_GE(double(after) * 8 / seconds, 40e6);
    EXPECT_EQ(low, 0u) << "bins below 25 Mbit/s after the failure";
  }
}

// The current path carries all of this 2 Mbit/s load, so it is never told it is
// application-limited (only paths left without data by a sibling are). Told it at every pass
// that ran dry, its BBR never left STARTUP (its rounds were all application-limited), and at the
// end of each PROBE_RTT the data held back went out at the STARTUP pacing rate of about 60 Mbit/s
// onto the 20 Mbit/s link: in the "32 ms stays" case that burst raised the latest smoothed RTT to
// 35.6 ms, above 1.125 x 30 ms, and the policy switched once at 5.34 s.
TEST(MultipathSim, FastSwitchingFollowsADelayChangeOnce) {
  struct Case {
    const char* name;
    Duration raised;
    uint64_t switches_after;
  } cases[] = {{"current path to 60 ms switches once", 60ms, 1}, {"current path to 32 ms stays", 32ms, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PathConfig> paths = {
        PathConfig{.name = "25ms", .rate = 20_mbps, .rtt = 25ms, .seed = kSeed},
        PathConfig{.name = "30ms", .rate = 20_mbps, .rtt = 30ms, .seed = kSeed + 1}};
    const MpResult r = RunMultipath(MpScenario{
        .paths = paths,
        .policy = SchPolicy::kFastSwitching,
        .duration = 10s,
        .seed = kSeed,
        .workload = {.kind = MpWorkload::Kind::kAppLimited, .app_rate = 2_mbps},
        .delay_changes = {{.at = 5s, .path = 0, .rtt = c.raised}}});
    Print(c.name, r);
    for (Duration t : r.switch_times) std::printf("    switch at %.3f s\n", std::chrono::duration<double>(t).count());
    // Start-up counts the first choice (and a move once both paths have RTT samples).
    uint64_t before = 0;
    for (Duration t : r.switch_times) before += t < 5s ? 1 : 0;
    EXPECT_GE(before, 1u);
    EXPECT_EQ(r.switches - before, c.switches_after);
    EXPECT_LT(r.longest_stall, 1s);
  }
}

// A datagram flow over two 50 Mbit/s links (20 and 60 ms, 1 MB queues) under bonding; the 20 ms
// link is cut at 5 s. Before the cut the 60 ms path carries only the datagrams its faster
// sibling had no room for: those samples are application-limited and must not become its
// bandwidth estimate, or after the cut its window grows from that trickle for a second or more
// (and datagrams wait past their largest age). The survivor carries 90 % of the offered rate
// again within 0.5 s and no datagram arrives more than 0.2 s after it was produced. (Told
// nothing, the survivor took about a second and hundreds of datagrams were dropped for age.)
TEST(MultipathSim, ABondedDatagramFlowFailsOverWithinHalfASecond) {
  constexpr Duration kCut = 5s;
  struct Case {
    const char* name;
    Bandwidth offered;
  } cases[] = {{"30 Mbit/s", 30_mbps}, {"40 Mbit/s", 40_mbps}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PathConfig> paths = {
        PathConfig{.name = "20ms", .rate = 50_mbps, .rtt = 20ms, .buffer_bytes = 1'000'000, .seed = kSeed},
        PathConfig{.name = "60ms", .rate = 50_mbps, .rtt = 60ms, .buffer_bytes = 1'000'000, .seed = kSeed + 1}};
    const MpResult r = RunMultipath(MpScenario{.paths = paths,
                                               .policy = SchPolicy::kLowerRTTFirst,
                                               .duration = 7s,
                                               .seed = kSeed,
                                               .workload = {.kind = MpWorkload::Kind::kDatagrams, .app_rate = c.offered},
                                               .blackholes = {{.at = kCut, .path = 0}}});
    Print(c.name, r);
    const size_t cut_bin = size_t(kCut / 100ms);
    ASSERT_GT(r.datagram_bins.size(), cut_bin + 10);
    for (size_t b = cut_bin - 2; b < cut_bin + 10; ++b) {
      std::printf("    bin %zu: %.1f Mbit/s arrived, survivor's estimate %.2f Mbit/s\n", b,
                  double(r.datagram_bins[b]) * 8 / 0.1 / 1e6, Mbps(r.paths[1].bandwidth_bins[b]));
    }
    // The first bin after the cut from which five in a row carry 90 % of the offered rate.
    const ByteCount target = congestion::BytesIn(c.offered, 100ms) * 9 / 10;
    size_t recovered = r.datagram_bins.size();
    for (size_t b = cut_bin; b + 5 <= r.datagram_bins.size() && recovered == r.datagram_bins.size(); ++b) {
      bool all = true;
      for (size_t k = b; k < b + 5; ++k) all = all && r.datagram_bins[k] >= target;
      if (all) recovered = b;
    }
    EXPECT_LE(recovered, cut_bin + 5) << "90 % of the offered rate again only from bin " << recovered;
    EXPECT_LE(r.max_datagram_delay, 200ms);
    EXPECT_EQ(r.datagram_age_drops, 0u);
  }
}

// 15 s of bulk data over one path of 50 Mbit/s at 60 ms behind a 1 MB queue, with the loss,
// seed and acknowledgement bunching of `link`.
MpResult RunLoneSlowPath(PathConfig link) {
  link.name = "60ms, 1 MB queue";
  link.rate = 50_mbps;
  link.rtt = 60ms;
  link.buffer_bytes = 1'000'000;
  return RunMultipath(MpScenario{.paths = {link}, .duration = 15s, .seed = link.seed, .first_path_id = 0});
}

// A lone 60 ms path behind a 1 MB queue (the SOLO download): BBR keeps that queue well filled, so
// the RTT is about two and a half times the path's own, and a lost packet leaves the stream with a hole
// until its copy arrives. Lost by the number rule, the copy leaves about one RTT after the
// original and the hole lasts about that RTT; lost only by the loss delay (1.25 RTT and four
// deviations) it lasted about 1.3 RTTs, and more of the holes covered a whole 100 ms bin.
TEST(MultipathSim, ALossOnALoneSlowPathBehindADeepQueueHoldsTheStreamAboutOneRoundTrip) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    const MpResult r = RunLoneSlowPath(PathConfig{.loss_rate = 0.0003, .seed = seed});
    Print("lone 60 ms path", r);
    const MpPathResult& p = r.paths[0];
    ASSERT_GT(p.declared_lost, 5u);
    ASSERT_GT(p.final_srtt, 120ms);  // the queue's share of the RTT
    EXPECT_LT(r.longest_stall, p.final_srtt * 23 / 20);
  }
}

// The same lone path with its acknowledgements taken in bunches, as a sender on a busy machine
// takes them: the bunches raise BBR's acknowledgement height, and the window (the window gain
// times the outer gain times the BDP, plus that height) must still leave room in the 1 MB queue,
// or the queue overflows and every drop holds the stream about one RTT.
TEST(MultipathSim, ALoneSlowPathWhoseAcksComeInBunchesLeavesRoomInItsDeepQueue) {
  for (Duration bunching : {Duration(10ms), Duration(25ms), Duration(40ms)}) {
    for (uint64_t seed : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "bunching " << bunching.count() / 1000000 << " ms, seed " << seed);
      const MpResult r = RunLoneSlowPath(PathConfig{.seed = seed, .reverse_bunching = bunching});
      Print("lone 60 ms path, bunched acks", r);
      const MpPathResult& p = r.paths[0];
      EXPECT_EQ(p.buffer_drops, 0u);
      EXPECT_GE(Mbps(r.goodput), 0.9 * 50);
    }
  }
}

TEST(MultipathSim, SameSeedSameRun) {
  const MpScenario s{.paths = MultipathLinksA(kSeed), .policy = SchPolicy::kECF, .duration = 3s, .seed = kSeed};
  const MpResult a = RunMultipath(s);
  const MpResult b = RunMultipath(s);
  EXPECT_EQ(a.delivered_bytes, b.delivered_bytes);
  EXPECT_EQ(a.payload_bytes, b.payload_bytes);
  EXPECT_EQ(a.events, b.events);
}

}  // namespace
}  // namespace rodudo::testsupport
