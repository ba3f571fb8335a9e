/*
 * Turns gateway address texts into UDP endpoints and obtains a connected session by one of three
 * routes: a race of dials over local interfaces, a socket-manager dial, or a plain dial from a
 * wildcard socket. Resolution runs one address after another before any dial starts, and the
 * configuration then picks the route. In the race, each dial runs on the caller's executor but
 * reports its result on a strand, where the winner, the pending count and the error text are kept.
 * The waiting coroutine sleeps on a timer that the reports cancel. Dials still running when the
 * race returns keep its state alive through shared ownership.
 */
#include "rodudo/session_dial.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "common/log.h"
#include "common/net/bind_interface.h"

namespace rodudo {
namespace {

// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing, so failures here become Result values.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// "host:port", "[v6]:port".
common::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& text) {
  // The last colon is the separator because an IPv6 host contains colons itself: "[::1]:443"
  // splits at index 5 into "[::1]" and "443", and the brackets are stripped below. An empty host
  // passes, an empty port does not.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return common::Fail("address " + text + ": missing port in address");
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, text.substr(colon + 1)};
}

// The state the parallel dials share; touched on `strand` only.
struct Race {
  explicit Race(asio::any_io_executor ex) : strand(asio::make_strand(ex)), done(strand) {
    // The timer serves as a signal, not a deadline: it is set never to expire, so a wait on it
    // ends through cancel().
    done.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor strand;
  asio::steady_timer done;
  // Failures are appended to this text, so it is a complete message even when nothing was
  // appended.
  std::string error = "multipathDial error: HandshakeTimeout";
  SessionPtr winner;
  // Dials started whose Finish has not run yet; interfaces rejected before dialling are not
  // counted.
  size_t pending = 0;
};

// One dial of the race ended with `r` (run on the race's strand).
asio::awaitable<void> Finish(std::shared_ptr<Race> race, std::string name, common::Result<SessionPtr> r) {
  // Counted down before the possible suspension in Close(), so a slow close of a surplus session
  // does not hold up the count that RunRace reads.
  --race->pending;
  if (!r) {
    race->error += " " + name + " " + r.error().message();
  } else if (race->winner) {
    LOG_WARN("DialMultiAddrsMultiPlatform closes extra {:x} session", (*r)->ConnectionID());
    co_await (*r)->Close();
  } else {
    LOG_WARN("DialMultiAddrsMultiPlatform handshake {:x} success with interface {}", (*r)->ConnectionID(), name);
    race->winner = *r;
  }
  // Wakes RunRace on the first success or on the last failure. A failure with other dials still
  // pending leaves it asleep. Cancelling again after the race is decided has no waiter to wake and
  // does nothing.
  if (race->winner || race->pending == 0) race->done.cancel();
}

// Dials every interface of `names` and waits, on the race's strand, for the first session.
asio::awaitable<common::Result<SessionPtr>> RunRace(std::shared_ptr<Race> race, std::vector<std::string> names,
                                                    std::vector<Endpoint> remotes, std::string host,
                                                    crypto::TLSConfig tls, std::optional<Config> copy,
                                                    asio::any_io_executor executor,
                                                    const common::net::NetSystem& net);

}  // namespace

asio::awaitable<common::Result<SessionPtr>> DialMultiAddrs(asio::any_io_executor executor,
                                                           std::vector<std::string> addrs, crypto::TLSConfig tls,
                                                           const Config* config, const common::net::NetSystem& net) {
  if (addrs.empty()) co_return common::Fail("no gateway address to dial");
  asio::ip::udp::resolver resolver(executor);
  std::vector<Endpoint> remotes;
  for (const auto& text : addrs) {
    auto hp = SplitHostPort(text);
    if (!hp) co_return std::unexpected(hp.error());
    auto [ec, results] = co_await resolver.async_resolve(hp->first, hp->second, kTok);
    if (ec || results.empty()) {
      co_return common::Fail("address " + text + ": " + (ec ? ec.message() : std::string("no address")));
    }
    // Only the resolver's first result is kept, so remotes has one endpoint per text, in the same
    // order.
    remotes.emplace_back(results.begin()->endpoint());
  }
  std::string host = tls.server_name;
  // The dereference needs no check: the loop above has already split this same text successfully.
  if (host.empty()) host = SplitHostPort(addrs.front())->first;
  // Tested before CreatePaths, so with both set the interface race runs, and each of its dials
  // applies CreatePaths itself.
  if (config != nullptr && config->EnableMultipathHandshake) {
    co_return co_await DialMultiAddrsMultiPlatform(executor, std::move(remotes), std::move(host), std::move(tls),
                                                   config, net);
  }
  if (config != nullptr && config->CreatePaths && remotes.front().address.is_v4()) {
    // Through a socket manager: path 0 on its any socket, and paths from every eligible
    // interface's address to every gateway address, following the interfaces as they change.
    MultipathOptions mp;
    mp.socket_manager = true;
    mp.gateways = remotes;
    mp.net = &net;
    auto dial = DialMultipath(executor, nullptr, remotes.front(), host, std::move(tls), config, std::move(mp));
    co_return co_await std::move(dial);
  }
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  asio::error_code ec;
  const bool v6 = remotes.front().address.is_v6();
  socket->open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  // Port 0 lets the system choose a free port. The bind is skipped after a failed open, so ec
  // still holds the first error.
  if (!ec) socket->bind(asio::ip::udp::endpoint(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0), ec);
  if (ec) co_return common::Fail("listen udp: " + ec.message());
  // The session runs on one path: it talks to the first address.
  auto dial = Dial(executor, socket, remotes.front(), host, std::move(tls), config);
  co_return co_await std::move(dial);
}

asio::awaitable<common::Result<SessionPtr>> DialMultiAddrsMultiPlatform(asio::any_io_executor executor,
                                                                        std::vector<Endpoint> remotes,
                                                                        std::string host, crypto::TLSConfig tls,
                                                                        const Config* config,
                                                                        const common::net::NetSystem& net) {
  // RunRace takes remotes.front() without checking, so an empty list has to stop here.
  if (remotes.empty()) co_return common::Fail("no gateway address to dial");
  std::vector<std::string> names;
  if (config != nullptr) {
    for (const auto& [name, _] : config->AggregatedIfaces) names.push_back(name);
  }
  if (names.empty()) {
    auto all = net.Interfaces();
    if (!all) co_return std::unexpected(all.error());
    for (const auto& i : *all) names.push_back(i.name);
  }
  auto race = std::make_shared<Race>(executor);
  // Losing dials may go on after this call has returned, when the caller's config may be gone;
  // they work from a copy instead of the pointer. net is not copied and must outlive them.
  const std::optional<Config> copy = config ? std::optional<Config>(*config) : std::nullopt;
  // The race's state is kept on its strand: the whole wait runs there (a coroutine that awaits a
  // post to a strand resumes on its own executor, not on the strand).
  co_return co_await asio::co_spawn(race->strand, RunRace(race, names, remotes, host, tls, copy, executor, net),
                                    asio::use_awaitable);
}

namespace {

asio::awaitable<common::Result<SessionPtr>> RunRace(std::shared_ptr<Race> race, std::vector<std::string> names,
                                                    std::vector<Endpoint> remotes, std::string host,
                                                    crypto::TLSConfig tls, std::optional<Config> copy,
                                                    asio::any_io_executor executor,
                                                    const common::net::NetSystem& net) {
  // Records an interface that never got as far as a dial. It writes the shared error text
  // directly, which is allowed because RunRace itself runs on the strand.
  const auto fail = [race](const std::string& name, const std::string& why) {
    race->error += " " + name + " " + why;
    LOG_WARN("DialMultiAddrsMultiPlatform interface {} failed: {}", name, why);
  };
  for (const auto& name : names) {
    auto iface = net.InterfaceByName(name);
    common::Result<common::net::Ipv4Bytes> addr =
        iface ? common::net::CheckBindInterface(*iface, net) : common::Result<common::net::Ipv4Bytes>(std::unexpected(iface.error()));
    if (!addr) {
      fail(name, addr.error().message());
      continue;
    }
    auto socket = std::make_shared<asio::ip::udp::socket>(executor);
    asio::error_code ec;
    socket->open(asio::ip::udp::v4(), ec);
    if (!ec) {
      asio::ip::address_v4::bytes_type b{(*addr)[0], (*addr)[1], (*addr)[2], (*addr)[3]};
      socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4(b), 0), ec);
    }
    if (ec) {
      fail(name, ec.message());
      continue;
    }
    // Incremented before the spawn so that Finish always has a count to take back. This loop never
    // suspends, so no Finish can run on the strand until all dials are started: with three
    // interfaces and one down, pending reaches 2 before the first report.
    ++race->pending;
    // The lambda owns copies of all it uses except net, held as a pointer, because it is detached
    // and can outlast RunRace. co_spawn keeps the lambda alive until its coroutine ends, so the
    // pointer to the captured copy stays valid during the dial.
    asio::co_spawn(
        executor,
        [race, socket, name, remotes, host, tls, copy, executor, net = &net]() -> asio::awaitable<void> {
          // With CreatePaths the interface's socket becomes a socket manager's any socket.
          MultipathOptions mp;
          if (copy && copy->CreatePaths && remotes.front().address.is_v4()) {
            mp.socket_manager = true;
            mp.gateways = remotes;
            mp.net = net;
          }
          auto dial = DialMultipath(executor, socket, remotes.front(), host, tls, copy ? &*copy : nullptr, std::move(mp));
          auto r = co_await std::move(dial);
          // The dial ran on the plain executor; Finish is spawned on the strand because it changes
          // the race's state.
          co_await asio::co_spawn(race->strand, Finish(race, name, std::move(r)), asio::use_awaitable);
        },
        asio::detached);
  }
  // If no interface could be dialled, pending is 0 and the wait is skipped. The condition is
  // rechecked after each wake-up, and since check and reports share the strand, no report can slip
  // in between the check and the start of the wait.
  while (!race->winner && race->pending > 0) {
    auto [ec] = co_await race->done.async_wait(kTok);
    (void)ec;
  }
  // Returns without waiting for the other dials; a session they still produce is closed by Finish,
  // which sees the winner set.
  if (race->winner) co_return race->winner;
  co_return common::Fail(race->error);
}

}  // namespace

}  // namespace rodudo
