// Datagrams of 1350 bytes over a veth pair between two namespaces, on one pinned core:
//  - the path send queue (batches of up to 64 per sendmmsg) against a plain sendto loop;
//  - the socket manager's reader (recvmmsg in batches of 8 after an async wait) against a reader
//    that takes one datagram per recvfrom.
// Run as root (it makes its own namespaces and removes them). Counters: datagrams per second.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "rodudo/send_queue.h"
#include "rodudo/socket_manager.h"
#include "tools/netns_fixture/netns.h"

// g++ 12 reports the coroutine frames' sized operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace rodudo {
namespace {

using common::conn::Endpoint;
constexpr size_t kDatagram = 1350;
// Equal to the send queue's largest batch, so one iteration can leave in a single sendmmsg.
constexpr int kPerIteration = 64;

struct World {
  std::optional<tools::netns::Namespace> a, b;  // sender side "a" (eth0 10.30.0.1), peer "b" (10.30.0.2)
  // Stays open for the whole run: Drain empties it in the sending benchmarks, and SendBurst sends
  // from it in the reading ones.
  int peer_fd = -1;                             // a UDP socket in b, bound to 10.30.0.2:9000
  Endpoint peer{asio::ip::make_address("10.30.0.2"), 9000};
};
// Points at a local of `main`, which sets it before PeerSocket and the benchmarks dereference it.
World* g_world = nullptr;

// A socket belongs to the network namespace it was created in. Opening it inside `b` therefore
// lets this thread go on using the descriptor after it has moved to `a`. Returns -1 when the
// function could not be run there.
int PeerSocket() {
  int fd = -1;
  auto r = tools::netns::RunIn(*g_world->b, [&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // 64 MiB. The FORCE options may exceed the system's configured maximum, which takes the
    // CAP_NET_ADMIN capability.
    int big = 64 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9000);
    inet_pton(AF_INET, "10.30.0.2", &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  });
  return r ? fd : -1;
}

// Discards what has arrived until recvmmsg finds nothing more, without waiting. It keeps the
// peer's receive queue from filling up across iterations. The sending benchmarks both call it
// inside the timed part, so it weighs on both alike. The contents are never looked at, so all
// calls can share the static buffers.
void Drain(int fd) {
  std::array<mmsghdr, 64> h{};
  static std::array<std::array<uint8_t, 2048>, 64> bufs;
  std::array<iovec, 64> iov;
  for (size_t i = 0; i < h.size(); ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    h[i].msg_hdr.msg_iov = &iov[i];
    h[i].msg_hdr.msg_iovlen = 1;
  }
  while (::recvmmsg(fd, h.data(), h.size(), MSG_DONTWAIT, nullptr) > 0) {
  }
}

// Only counts write errors, which BM_SendQueue reports as a counter so that failed sends do not go
// unnoticed.
class NullOwner final : public SendQueueOwner {
 public:
  void OnWriteError(const common::Error&) override { ++errors; }
  void AddTxBytes(uint64_t) override {}
  uint64_t errors = 0;
};

void BM_SendtoLoop(benchmark::State& state) {
  // Never run: the socket is left in blocking mode and send_to is a direct call. The context is
  // only there because the socket needs one.
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("10.30.0.1"), 0));
  PacketBufferPool pool(4096);
  const auto to = g_world->peer.Udp();
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; ++i) {
      // Each datagram is a packed packet in a pool buffer, as the send queue gets it.
      auto b = std::make_unique<PacketBuffer>(pool, pool.Get());
      b->Data.resize(kDatagram, 7);
      asio::error_code ec;
      sock.send_to(asio::buffer(b->Data), to, 0, ec);
      b->Release();
    }
    Drain(g_world->peer_fd);
  }
  // kIsRate divides the total by the measured time of the run, which is CPU time unless a
  // benchmark asks for real time.
  state.counters["pps"] = benchmark::Counter(double(state.iterations()) * kPerIteration, benchmark::Counter::kIsRate);
}

void BM_SendQueue(benchmark::State& state) {
  asio::io_context io;
  auto sock = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("10.30.0.1"), 0));
  // The send queue shares its thread with the loop below, so a blocking send would stall both.
  sock->non_blocking(true);
  UdpConn conn(sock, {g_world->peer}, g_world->peer);
  NullOwner owner;
  PacketBufferPool pool(4096);
  SendQueue q(conn, owner);
  // Only sets up the coroutine; it makes progress when `io` is polled.
  asio::co_spawn(io, q.Run(), asio::detached);
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; ++i) {
      ByteBuffer b = pool.Get();
      b.resize(kDatagram, 7);
      q.Send(std::make_unique<PacketBuffer>(pool, std::move(b)));
    }
    // Send has merely queued the packets, and polling lets Run write them. An io_context that ran
    // out of work stays stopped and poll would return at once, hence the restart before each poll.
    while (q.Queued() > 0) {
      io.restart();
      io.poll();
    }
    Drain(g_world->peer_fd);
  }
  // Waits until the queue has closed, since its coroutine uses `q`, `conn` and `owner`, which are
  // destroyed on return.
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await q.Close(); closed = true; }, asio::detached);
  while (!closed) io.run_one();
  state.counters["pps"] = benchmark::Counter(double(state.iterations()) * kPerIteration, benchmark::Counter::kIsRate);
  state.counters["write_errors"] = double(owner.errors);
}

// The peer sends a burst (outside the timed part); the reader under test takes it.
void SendBurst(int from_fd, const Endpoint& to) {
  // One payload serves all 64 messages, since sending only reads it.
  static std::vector<uint8_t> data(kDatagram, 9);
  std::array<mmsghdr, kPerIteration> h{};
  std::array<iovec, kPerIteration> iov;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  // The bytes are already in network order, so they are copied as they are, while the port needs
  // htons.
  const auto b = to.address.to_v4().to_bytes();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  for (int i = 0; i < kPerIteration; ++i) {
    iov[i] = {data.data(), data.size()};
    h[i].msg_hdr.msg_iov = &iov[i];
    h[i].msg_hdr.msg_iovlen = 1;
    h[i].msg_hdr.msg_name = &sa;
    h[i].msg_hdr.msg_namelen = sizeof sa;
  }
  int done = 0;
  // sendmmsg may take only part of the batch: after 40 of 64 the next call starts at `h[40]` with
  // 24 left. An error ends the burst early.
  while (done < kPerIteration) {
    int n = ::sendmmsg(from_fd, h.data() + done, kPerIteration - done, 0);
    if (n <= 0) break;
    done += n;
  }
}

void BM_ReaderOneDatagram(benchmark::State& state) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("10.30.0.1"), 0));
  int big = 64 << 20;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sock.non_blocking(true);
  const Endpoint local(sock.local_endpoint());
  PacketBufferPool pool(4096);
  // Stands in for the socket manager's received queue, so that both readers pay for handing
  // packets over.
  std::deque<ByteBuffer> queue;
  uint64_t got = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the burst is queued in the socket before the reader runs
    SendBurst(g_world->peer_fd, local);
    state.ResumeTiming();
    int n = 0;
    while (n < kPerIteration) {
      ByteBuffer b = pool.Get();
      // recvfrom writes into the vector's existing bytes, so it is opened to full size first and
      // cut to the received length afterwards.
      b.resize(PacketBufferPool::kBufferSize);
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      const long r = ::recvfrom(sock.native_handle(), b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (r < 0) {
        pool.Put(std::move(b));
        // EAGAIN means that the socket is empty for now, so the reader waits until it is readable
        // and tries again. Other errors end this iteration's reading.
        if (errno != EAGAIN) break;
        asio::error_code ec;
        sock.wait(asio::socket_base::wait_read, ec);
        continue;
      }
      b.resize(static_cast<size_t>(r));
      queue.push_back(std::move(b));
      ++n;
    }
    got += n;
    while (!queue.empty()) {
      pool.Put(std::move(queue.front()));
      queue.pop_front();
    }
  }
  state.counters["pps"] = benchmark::Counter(double(got), benchmark::Counter::kIsRate);
}

void BM_ReaderBatchOf8(benchmark::State& state) {
  asio::io_context io;
  PacketBufferPool pool(16384);
  PconnManagerOptions opts;
  // The veth end on the sender's side, visible because `main` has moved this thread into that
  // namespace.
  opts.multipath_if_names = {"eth0"};
  PconnManager m(io.get_executor(), 1, opts, pool);
  if (!m.Setup()) {
    state.SkipWithError("setup failed");
    return;
  }
  // Gives the manager at most 50 turns of 20 ms, about one second, to open its socket.
  for (int i = 0; i < 50 && m.LocalAddrs().empty(); ++i) io.run_one_for(std::chrono::milliseconds(20));
  if (m.LocalAddrs().empty()) {
    state.SkipWithError("no eth0 socket");
    return;
  }
  const Endpoint local = m.LocalAddrs()[0];
  uint64_t got = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the burst is queued in the socket before the reader runs
    SendBurst(g_world->peer_fd, local);
    state.ResumeTiming();
    int n = 0;
    while (n < kPerIteration) {
      io.restart();
      io.poll();
      // Takes all that the poll delivered and returns each buffer to the pool that the manager was
      // given.
      while (auto p = m.Received().TryTake()) {
        pool.Put(std::move(p->data));
        ++n;
      }
      // Sleeps only when the burst is still incomplete and nothing is waiting, and for at most 5
      // ms before polling again.
      if (n < kPerIteration && m.Received().Size() == 0) io.run_one_for(std::chrono::milliseconds(5));
    }
    got += n;
  }
  // The manager's coroutines have to end before `m` is destroyed, so `io` keeps running until
  // WaitClosed has returned.
  m.CloseConns();
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await m.WaitClosed(); closed = true; }, asio::detached);
  while (!closed) io.run_one_for(std::chrono::milliseconds(20));
  state.counters["pps"] = benchmark::Counter(double(got), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SendtoLoop)->MinTime(1.0);
BENCHMARK(BM_SendQueue)->MinTime(1.0);
BENCHMARK(BM_ReaderOneDatagram)->MinTime(1.0);
BENCHMARK(BM_ReaderBatchOf8)->MinTime(1.0);

}  // namespace
}  // namespace rodudo

int main(int argc, char** argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The last online core, counted from 0: core 7 of 8.
  CPU_SET(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 1, &set);
  auto a = tools::netns::Namespace::Create("pbench-a");
  auto b = tools::netns::Namespace::Create("pbench-b");
  if (!a || !b) {
    std::fprintf(stderr, "namespaces: %s\n", (!a ? a.error() : b.error()).message().c_str());
    return 1;
  }
  rodudo::World w;
  w.a.emplace(std::move(*a));
  w.b.emplace(std::move(*b));
  if (auto r = tools::netns::AddVethPair(*w.a, "eth0", "10.30.0.1/24", *w.b, "peer0", "10.30.0.2/24"); !r) {
    std::fprintf(stderr, "veth: %s\n", r.error().message().c_str());
    return 1;
  }
  // Must come before PeerSocket, which reads the namespace through this pointer.
  rodudo::g_world = &w;
  w.peer_fd = rodudo::PeerSocket();
  // Comes after PeerSocket and before the benchmarks, so that the sockets they open belong to the
  // sender's side.
  if (auto r = tools::netns::EnterNamespace(w.a->name()); !r) {
    std::fprintf(stderr, "enter: %s\n", r.error().message().c_str());
    return 1;
  }
  // One core for everything this thread does (the veth's softirq work runs there too).
  ::sched_setaffinity(0, sizeof set, &set);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(w.peer_fd);
  return 0;
}
