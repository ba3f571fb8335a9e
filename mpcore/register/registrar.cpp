/*
 * Drives a device registration from request to result, and fetches configuration and activation
 * data over the same kind of exchange. Register sends the request through Exchange, which answers
 * from the cache or from the first server with a usable reply, then looks for the public address
 * and either resolves gateway names or pings access points. These steps share current_ and
 * pong_servers_: Exchange resets current_ and the later steps build on what it filled in, so it
 * has to run first. LinuxMultiRegister repeats Register per interface by setting the interface on
 * net_, where the dials of that attempt pick it up. Failures come back as values, together with
 * whatever current_ holds by then.
 */
#include "mpcore/register/registrar.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/net/bind_interface.h"

namespace mpcore::reg {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Wall-clock time, used to label pings. Round trips are measured on the steady clock instead, so a
// clock adjustment during a check does not distort them.
int64_t UnixNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Remaining time as a poll timeout. It never goes negative, because poll takes a negative timeout
// as "wait forever", and the cap keeps the value within int. Fractions are dropped: 0.9 ms left
// gives 0, so poll returns at once and the callers' loops check the clock again.
int MsLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// Both sides hold address and port in network byte order, so they compare without conversion.
bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The copy is needed because inet_pton reads up to a terminating NUL, which a string_view does not
// guarantee.
bool IsIp(std::string_view text) {
  const std::string s(text);
  in_addr a4;
  in6_addr a6;
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// One datagram received before `deadline`, with its sender; nullopt at the deadline or on error.
std::optional<std::pair<std::string, sockaddr_in>> RecvBy(int fd, size_t max, SteadyClock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, MsLeft(deadline)) <= 0) return std::nullopt;
  std::string buf(max, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  // MSG_DONTWAIT keeps the deadline: poll can report a datagram that the kernel then discards, and
  // a blocking read would wait past it.
  const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  // An empty string therefore means either a failed read or an empty datagram. Callers treat both
  // alike and go round their loop again, while nullopt stands for a wait that ended without data.
  if (n < 0) return std::make_pair(std::string(), sockaddr_in{});  // nothing read; the caller goes on
  buf.resize(size_t(n));
  return std::make_pair(std::move(buf), from);
}

}  // namespace

// Listing the host twice gives the server loops one retry. The timeout applies per attempt, so
// with a timeout of 5 s an unreachable server can take about 10 s.
std::vector<std::string> ServerList(int reg_env, const RegisterServers& s) {
  const std::string& host = reg_env == -2 ? s.pre_release : reg_env == -1 ? s.test : reg_env == 1 ? s.international : s.production;
  return {host, host};
}

Registrar::Registrar(RegisterNet& net, RegisterSettings settings, const common::net::NetSystem& sys)
    : net_(net), settings_(std::move(settings)), sys_(sys) {}

// Obtains a registration reply from the cache or the servers and copies it into current_. The
// request's filled fields select the kind of exchange, which decides the path, the fields sent,
// the identity compared with the cache and the parts of the reply that are kept.
common::Result<std::vector<AccessInfo>> Registrar::Exchange(const std::vector<std::string>& servers,
                                                            const SdkRegisterRequest& req, CacheService& cache,
                                                            int timeout_s) {
  enum class Kind { kPlain, kZevk, kApp };
  // The order matters when several fields are set: a request with both sign and zevk_ip counts as
  // kApp, and its zevk_ip is not sent.
  const Kind kind = !req.sign.empty() ? Kind::kApp : !req.zevk_ip.empty() ? Kind::kZevk : Kind::kPlain;
  const char* path = kind == Kind::kApp ? "/mp/registerForApp" : kind == Kind::kZevk ? "/mp/registerForZevk" : "/mp/sdkRegister";
  // Only the fields of the chosen kind are copied. The same body is sent, compared with the cache
  // and stored there, so fields that do not belong to the kind cannot affect a cache match.
  SdkRegisterRequest body;
  if (kind == Kind::kApp) {
    body.device_id = req.device_id;
    body.app_id = req.app_id;
    body.sign = req.sign;
    body.gw_id = req.gw_id;
    // Derived from gw_id; an action given in the request is ignored.
    body.action = req.gw_id.empty() ? 0 : 1;
  } else {
    body.data_key = req.data_key;
    body.uuid = req.uuid;
    if (kind == Kind::kZevk) body.zevk_ip = req.zevk_ip;
  }
  // Drops the data of an earlier attempt so that a failure cannot return an old token or address
  // list. pong_servers_ is not part of Access and survives this.
  current_ = Access{};

  // A cached reply may be reused only for the same identity, so a field added to the request body
  // of a kind probably belongs in this comparison and in the stored record as well.
  const auto same_identity = [&](const RegisterCache& c) {
    switch (kind) {
      case Kind::kApp:
        return c.device_id == body.device_id && c.app_id == body.app_id && c.sign == body.sign &&
               c.action == body.action && c.gw_id == body.gw_id;
      case Kind::kZevk:
        return c.data_key == body.data_key && c.uuid == body.uuid && c.zevk_ip == body.zevk_ip;
      case Kind::kPlain:
        break;
    }
    return c.data_key == body.data_key && c.uuid == body.uuid;
  };

  std::optional<SdkRegisterResponse> reply;
  if (const std::string cached = cache.GetCache(); !cached.empty()) {
    RegisterCache c;
    if (auto d = DecodeRegisterCache(cached, c); !d) LOG_ERROR("unmarshal register cache failed: {}", d.error().message());
    if (same_identity(c)) {
      auto r = DecodeSdkRegisterResponse(c.data);
      if (!r) {
        LOG_ERROR("unmarshal register reply failed: {}", r.error().message());
      } else if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() <
                 r->expire_time) {
        LOG_INFO("register from cache");
        reply = std::move(*r);
      }
    }
  }

  if (!reply) {
    const std::string text = EncodeSdkRegisterRequest(body);
    // The initial error is what the caller gets when the server list is empty. Otherwise the error
    // of the last server tried replaces it.
    std::optional<common::Error> last = common::Error("no registration server");
    for (const auto& server : servers) {
      auto http = net_.HttpRequest(server, path, text, timeout_s);
      if (!http) {
        LOG_ERROR("Failed to get http request result: {}", http.error().message());
        // Set now in case no later server succeeds; a success further down puts the code back to 0
        // and clears the message.
        current_.code = -12;
        current_.error_msg = http.error().message();
        last = http.error();
        continue;
      }
      auto env = DecodeMprResponse(*http);
      if (!env) {
        LOG_ERROR("Failed to Unmarshal mprResponse: {}", env.error().message());
        last = env.error();
        continue;
      }
      if (env->code != 0) {
        common::Error e(fmt::format("reponse code is {}, msg is {}", env->code, env->message));
        LOG_ERROR("Failed to sdkRegisterResponse Data: {}", e.message());
        last = e;
        // Code 6 ends the exchange without asking the remaining servers. Other non-zero codes move
        // on to the next one.
        if (env->code == 6) {
          current_.code = -21;
          current_.error_msg = e.message();
          return std::unexpected(e);
        }
        continue;
      }
      auto r = DecodeSdkRegisterResponse(env->data);
      if (!r) {
        LOG_ERROR("Failed to Unmarshal sdkRegisterResponse: {}", r.error().message());
        last = r.error();
        continue;
      }
      // Stored only after the reply has been decoded, so a malformed reply never replaces a cached
      // one. The data is kept as received and decoded again on reuse. The result of SetCache is
      // ignored: a cache that cannot store does not fail the registration.
      RegisterCache c{.data_key = body.data_key, .uuid = body.uuid, .zevk_ip = body.zevk_ip,
                      .device_id = body.device_id, .app_id = body.app_id, .sign = body.sign,
                      .data = env->data, .action = body.action, .gw_id = body.gw_id};
      cache.SetCache(EncodeRegisterCache(c));
      LOG_INFO("register from controller");
      reply = std::move(*r);
      break;
    }
    if (!reply) return std::unexpected(*last);
  }

  current_.token = reply->token;
  current_.ip_library = reply->ip_library;
  current_.ip_library_expire_time = reply->ip_library_expire_time;
  current_.code = 0;
  current_.error_msg.clear();
  // For kZevk both lists stay empty after the reset above, so Register goes on to ping even when
  // recommend is set. pong_servers_ then keeps the list of an earlier exchange, if there was one.
  if (kind != Kind::kZevk) {
    current_.detect_infos = reply->recommend_access_info;
    current_.public_infos = reply->recommend_access_info;
    pong_servers_ = reply->pong_server_list;
  }
  if (kind == Kind::kPlain) current_.qolt_auth_code = reply->qolt_auth_code;
  return reply->access_info;
}

// Runs the steps in sequence on current_ and returns a copy of it with each outcome. is_registered
// becomes true only at the two successful ends.
RegisterResult Registrar::Register(const std::vector<std::string>& servers, std::string_view request_json,
                                   CacheService& cache, int timeout_s, bool recommend) {
  SdkRegisterRequest req;
  if (auto r = DecodeSdkRegisterRequest(request_json); r) req = std::move(*r);
  auto list = Exchange(servers, req, cache, timeout_s);
  if (!list) return {current_, list.error()};

  // Uses the pong servers that Exchange has just stored, so it must come after it. Finding no
  // address is not an error; real_addr then stays empty.
  std::string real = DetectPublicIP(pong_servers_);
  if (!real.empty()) {
    current_.real_addr = real;
    LOG_INFO("detected real public IP: {}", real);
  }
  // Requests with a gw_id keep the recommended entries and only have their names resolved; no
  // access point is pinged.
  if (!req.gw_id.empty()) {
    auto r = ChangedRimgateDomainToIP(current_);
    if (!r) return {current_, r.error()};
    current_.is_registered = true;
    return {current_, std::nullopt};
  }
  // With recommend set, the server's own recommendation is taken unpinged, provided it is not
  // empty.
  if (!(recommend && !current_.public_infos.empty())) {
    auto chosen = UpdateAccessPoint(*list);
    if (!chosen) {
      current_.code = -28;
      return {current_, chosen.error()};
    }
    // Both lists get the same entries, so the copy has to be made before the move empties the
    // source.
    current_.public_infos = *chosen;
    current_.detect_infos = std::move(*chosen);
  }
  current_.is_registered = true;
  return {current_, std::nullopt};
}

common::Result<std::vector<AccessInfo>> Registrar::UpdateAccessPoint(const std::vector<AccessInfo>& list) {
  const size_t n = std::min(list.size(), kMaxListEntries);
  // Sized before the threads start, so each one writes its own element and no lock is needed. The
  // vector must not grow while they run.
  std::vector<LatencyInfo> reports(n);
  {
    // The inner block ends the lifetime of the jthreads, which joins them. Without it the sort
    // below would read reports that are still being written.
    std::vector<std::jthread> checks;
    checks.reserve(n);
    for (size_t i = 0; i < n; ++i) checks.emplace_back([this, &reports, &list, i] { reports[i] = UdpCheck(list[i]); });
  }
  std::stable_sort(reports.begin(), reports.end(), [](const LatencyInfo& a, const LatencyInfo& b) { return a.rtt < b.rtt; });
  // Failed checks have rtt 0 and sort to the front, so the first positive entry is the fastest.
  // With 0, 12 (cluster A), 15 (cluster B) and 20 ms (cluster A), the result is the 12 and 20 ms
  // entries; the 15 ms one is left out because of its cluster.
  auto best = std::find_if(reports.begin(), reports.end(), [](const LatencyInfo& l) { return l.rtt > nanoseconds(0); });
  if (best == reports.end()) {
    LOG_ERROR("all AccessPoint udpping failed.");
    return common::Fail("all AccessPoint udpping failed");
  }
  std::vector<AccessInfo> chosen;
  for (const auto& r : reports)
    if (r.rtt > nanoseconds(0) && r.access_info.cluster_id == best->access_info.cluster_id) chosen.push_back(r.access_info);
  return chosen;
}

// Sends pings at a fixed pace and reads answers in between on one socket, then averages the round
// trips. It runs in several threads at once, so it must not touch current_ or other unguarded
// members that change. Each failure before the first ping returns rtt 0.
LatencyInfo Registrar::UdpCheck(const AccessInfo& info) {
  LatencyInfo out{nanoseconds(0), info};
  std::string host, port;
  if (!SplitHostPort(info.public_addr, host, port)) {
    LOG_ERROR("Failed to split host port: address {}: missing port in address", info.public_addr);
    return out;
  }
  auto target = net_.ResolveUdp(host, settings_.ping_port);
  if (!target) {
    LOG_ERROR("Error: {}", target.error().message());
    return out;
  }
  auto fd = net_.DialUdp();
  if (!fd) {
    LOG_ERROR("Error: {}", fd.error().message());
    return out;
  }
  const int count = std::max(settings_.ping_count, 0);
  // Our own send time of every ping still waiting for its answer, by the timestamp it carries.
  std::map<int64_t, std::pair<int, SteadyClock::time_point>> pending;
  std::vector<nanoseconds> slots(size_t(count), nanoseconds(0));
  nanoseconds lowest = settings_.ping_read_timeout;
  int answered = 0;
  auto next_send = SteadyClock::now();
  SteadyClock::time_point end_at{};
  for (int sent = 0; answered < count;) {
    if (sent < count && SteadyClock::now() >= next_send) {
      // The timestamp doubles as the key that matches an answer to its ping, so it is moved on
      // until it is unique among the waiting ones.
      int64_t ts = UnixNanos();
      while (pending.count(ts)) ++ts;
      const std::string msg = EncodePingMessage(ts);
      const auto at = SteadyClock::now();
      if (::sendto(fd->get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&*target), sizeof(*target)) < 0)
        LOG_ERROR("Msg: ping, Error: {}", std::strerror(errno));
      else
        pending[ts] = {sent, at};
      // A failed send counts as sent too. It leaves nothing in pending, so answered cannot reach
      // count and the loop then runs until end_at.
      ++sent;
      next_send = at + settings_.ping_interval;
      // Works out to the last send time plus the read timeout. With the defaults, 20 pings 100 ms
      // apart put the last send near 1900 ms and the end near 3400 ms, unless all answers arrive
      // sooner.
      if (sent == count) end_at = next_send + (settings_.ping_read_timeout - settings_.ping_interval);
    }
    if (sent == count && SteadyClock::now() >= end_at) break;
    const auto wait_until = sent < count ? next_send : end_at;
    auto got = RecvBy(fd->get(), 1024, wait_until);
    if (!got || got->first.empty()) continue;
    if (!SameAddr(got->second, *target)) continue;  // only the pinged access point counts
    const size_t brace = got->first.find('{');
    if (brace == std::string::npos) {
      LOG_ERROR("Error: reply without a message");
      continue;
    }
    auto ts = DecodePingTimestamp(std::string_view(got->first).substr(brace));
    if (!ts) {
      LOG_ERROR("Error: {}", ts.error().message());
      continue;
    }
    auto it = pending.find(*ts);
    if (it == pending.end()) continue;  // late, repeated or not ours
    const nanoseconds rtt = SteadyClock::now() - it->second.second;
    slots[size_t(it->second.first)] = rtt;
    lowest = std::min(lowest, rtt);
    // Removing the entry keeps a repeated answer from being counted twice, which would end the
    // loop too early.
    pending.erase(it);
    ++answered;
  }
  nanoseconds sum{0};
  int64_t nonzero = 0;
  // Unanswered pings keep a zero slot and are left out of the average. Loss therefore does not
  // raise the latency: answers of 10 and 30 ms out of 20 pings give 20 ms.
  for (auto s : slots)
    if (s > nanoseconds(0)) {
      sum += s;
      ++nonzero;
    }
  const nanoseconds avg = nonzero ? sum / nonzero : nanoseconds(0);
  // The lowest value starts at the timeout, so reaching this point unchanged means no faster
  // answer came. It is used for the log only; the average decides the result.
  if (lowest >= settings_.ping_read_timeout) lowest = nanoseconds(0);
  LOG_INFO("AccessPoint {} min RTT = {} avg RTT = {}\n", info.public_addr, common::FormatDuration(lowest),
           common::FormatDuration(avg));
  // The weight scales the RTT as a real number; 0 means unweighted.
  const double weight = info.weight == 0 ? 1.0 : info.weight;
  const double weighted = double(avg.count()) * weight;
  // A larger weight makes an access point look slower: 20 ms with weight 1.5 counts as 30 ms. A
  // negative weight, or a product too large for the 64-bit nanosecond count, gives 0 and so marks
  // the access point as failed.
  out.rtt = weighted > 0 && weighted < 9e18 ? nanoseconds(int64_t(weighted)) : nanoseconds(0);
  return out;
}

// Probes the servers one after another from a single socket and accepts the first valid answer
// from any of them, so an early answer saves the remaining probes.
std::string Registrar::DetectPublicIP(const std::vector<std::string>& pong_servers) {
  const std::vector<std::string>& list = pong_servers.empty() ? settings_.builtin_pong_servers : pong_servers;
  LOG_INFO("detecting public IP using {} probe addresses", list.size());
  auto fd = net_.DialUdp();
  if (!fd) {
    LOG_ERROR("failed to create UDP connection for public IP detection: {}", fd.error().message());
    return {};
  }
  const auto deadline = SteadyClock::now() + settings_.public_ip_timeout;
  std::vector<sockaddr_in> probed;
  size_t next = 0;
  auto next_send = SteadyClock::now();
  while (SteadyClock::now() < deadline) {
    while (next < list.size() && SteadyClock::now() >= next_send) {
      const std::string& addr = list[next++];
      std::string host, port_text;
      uint16_t port = 0;
      sockaddr_in sa{};
      if (!SplitHostPort(addr, host, port_text) ||
          std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec != std::errc() ||
          !Ipv4SockAddr(host, port, sa)) {
        // Reached for host names and for unusable entries. port stays 0 when its text cannot be
        // parsed, which turns the entry into an error rather than a lookup.
        auto r = SplitHostPort(addr, host, port_text) && port != 0 ? net_.ResolveUdp(host, port)
                                                                   : common::Result<sockaddr_in>(common::Fail("invalid address"));
        if (!r) {
          LOG_ERROR("failed to resolve detect address {}: {}", addr, r.error().message());
          // An address that fails is skipped without the send gap, so the next one is tried at
          // once.
          continue;
        }
        sa = *r;
      }
      if (::sendto(fd->get(), "PING", 4, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) < 0) {
        LOG_ERROR("failed to send probe packet to {}: {}", addr, std::strerror(errno));
        continue;
      }
      LOG_DEBUG("sent public IP probe to {}", addr);
      probed.push_back(sa);
      if (next < list.size()) next_send = SteadyClock::now() + settings_.pong_send_gap;
    }
    // While probes remain, the wait ends at the next send time; after the last one it lasts until
    // the deadline.
    const auto wait_until = next < list.size() ? std::min(next_send, deadline) : deadline;
    auto got = RecvBy(fd->get(), 256, wait_until);
    if (!got || got->first.empty()) continue;
    const bool from_probed = std::any_of(probed.begin(), probed.end(), [&](const sockaddr_in& p) { return SameAddr(p, got->second); });
    if (!from_probed) continue;
    // Without a TAB, find returns npos and substr keeps the whole text.
    const std::string text = got->first.substr(0, got->first.find('\t'));
    if (text.empty() || !IsIp(text)) continue;
    char from[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &got->second.sin_addr, from, sizeof(from));
    LOG_INFO("detected public IP: {} (from {}:{})", text, from, ntohs(got->second.sin_port));
    return text;
  }
  LOG_WARN("failed to detect public IP: timeout after {}", common::FormatDuration(settings_.public_ip_timeout));
  return {};
}

// Replaces names by addresses in place and adds at most one extra entry per name. An error stops
// the loop, and entries rewritten before it stay rewritten.
common::Result<void> Registrar::ChangedRimgateDomainToIP(Access& access) {
  // The count is fixed before the loop, so entries appended below are not visited. Elements are
  // reached by index because push_back may move the storage and invalidate references.
  const size_t n = access.public_infos.size();
  for (size_t i = 0; i < n; ++i) {
    if (access.public_infos[i].line_type <= 0) continue;
    std::string host, port;
    if (!SplitHostPort(access.public_infos[i].public_addr, host, port))
      return common::Fail(fmt::format("address {}: missing port in address", access.public_infos[i].public_addr));
    if (IsIp(host)) continue;
    auto ips = net_.DnsParse(host);
    if (!ips || ips->empty()) {
      const std::string why = ips ? "no address" : ips.error().message();
      LOG_ERROR("ResolveIPAddr Error: {}, err: {}", host, why);
      return common::Fail(fmt::format("ResolveIPAddr Error: {}, err: {}", host, why));
    }
    const auto with_port = [&](const std::string& ip) { return port.empty() ? ip : ip + ":" + port; };
    const std::string first = (*ips)[0];
    access.public_infos[i].public_addr = with_port(first);
    // Relies on detect_infos being parallel to public_infos, as Exchange leaves them when it fills
    // both from the same list.
    if (i < access.detect_infos.size()) access.detect_infos[i].public_addr = with_port(first);
    // Looks for a second, different address, as the answer may repeat the first. Three entries of
    // which one name has two addresses become four; further addresses are ignored.
    auto other = std::find_if(ips->begin(), ips->end(), [&](const std::string& ip) { return ip != first; });
    if (other != ips->end()) {
      AccessInfo copy = access.public_infos[i];
      copy.public_addr = with_port(*other);
      access.public_infos.push_back(copy);
      access.detect_infos.push_back(copy);
    }
  }
  return {};
}

RegisterResult Registrar::LinuxMultiRegister(const std::vector<std::string>& servers, std::string_view request_json,
                                             CacheService& cache, int timeout_s, bool recommend,
                                             std::string_view aggregated_if_names) {
  std::vector<std::string> names = ParseAggregatedPathAttrs(aggregated_if_names);
  // An empty list, or one whose items were all skipped, falls back to every interface of the
  // system.
  if (names.empty()) {
    auto ifaces = sys_.Interfaces();
    if (!ifaces) return {current_, common::Error(fmt::format("linuxMultiRegister failed {}", ifaces.error().message()))};
    for (const auto& i : *ifaces) names.push_back(i.name);
  }
  std::optional<common::Error> last;
  for (const auto& name : names) {
    if (!CheckBindInterfaceByName(name, sys_)) continue;
    // Must precede Register, since its HTTP, DNS and UDP dials all read this setting. Both ways
    // out of the loop clear it, so later calls are not left bound to the interface.
    net_.SetInterface(name);
    RegisterResult r = Register(servers, request_json, cache, timeout_s, recommend);
    if (!r.error) {
      net_.ClearInterface();
      return r;
    }
    last = r.error;
  }
  net_.ClearInterface();
  const std::string why = last ? last->message() : "no usable interface";
  return {current_, common::Error(fmt::format("linuxMultiRegister failed {}", why))};
}

// Returns the data of the first server whose reply passes the checks, or the last error. Unlike
// Exchange it leaves current_ untouched and tries the next server after any non-zero code.
common::Result<std::string> Registrar::FirstData(const std::vector<std::string>& servers, std::string_view path,
                                                 std::string_view body, int timeout_s, std::string_view what) {
  common::Error last("no registration server");
  for (const auto& server : servers) {
    auto http = net_.HttpRequest(server, path, body, timeout_s);
    if (!http) {
      LOG_ERROR("Failed to get http request result: {}", http.error().message());
      last = http.error();
      continue;
    }
    auto env = DecodeMprResponse(*http);
    if (!env) {
      LOG_ERROR("Failed to Unmarshal mprResponse: {}", env.error().message());
      last = env.error();
      continue;
    }
    if (env->code != 0) {
      last = common::Error(fmt::format("reponse code is {}, msg is {}", env->code, env->message));
      LOG_ERROR("Failed to {} Data: {}", what, last.message());
      continue;
    }
    // The text in what also selects this check, so it must match the string ActivateDevice passes.
    // Decoding here lets an unusable activation reply fall through to the next server;
    // ActivateDevice decodes the returned data again for the key.
    if (what == "ActivateDeviceResponse") {
      if (auto key = DecodeActivateDeviceResponse(env->data); !key) {
        LOG_ERROR("Failed to Unmarshal ActivateDeviceResponse: {}", key.error().message());
        last = key.error();
        continue;
      }
    }
    return env->data;
  }
  return std::unexpected(last);
}

common::Result<std::string> Registrar::GetSlaConfig(const std::vector<std::string>& servers, std::string_view body,
                                                    int timeout_s) {
  return FirstData(servers, "/mp/getConfig", body, timeout_s, "GetConfigResponse");
}

common::Result<bool> Registrar::GetMultiOperatorEnableConfig(const std::vector<std::string>& servers,
                                                             std::string_view data_key, int timeout_s) {
  auto data = GetSlaConfig(servers, EncodeGetConfigRequest(data_key), timeout_s);
  if (!data) {
    LOG_ERROR("get config failed: {}", data.error().message());
    return std::unexpected(data.error());
  }
  auto flag = DecodeMultiOperatorEnable(*data);
  if (!flag) LOG_ERROR("Failed to Unmarshal GetConfigResponse: {}", flag.error().message());
  return flag;
}

common::Result<std::string> Registrar::ActivateDevice(const std::vector<std::string>& servers,
                                                      std::string_view request_json, int timeout_s) {
  auto data = FirstData(servers, "/mp/activeDevice", request_json, timeout_s, "ActivateDeviceResponse");
  if (!data) return std::unexpected(data.error());
  return DecodeActivateDeviceResponse(*data);
}

std::vector<std::string> ParseAggregatedPathAttrs(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  // The last item sets start to size + 1, which ends the loop. After a trailing comma start equals
  // size, which is still valid for substr and yields an empty item that is skipped.
  while (start <= text.size() && !text.empty()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    const size_t colons = size_t(std::count(item.begin(), item.end(), ':'));
    if (colons >= 2) continue;
    names.emplace_back(item.substr(0, item.find(':')));
  }
  return names;
}

// Looks the interface up first and passes on the error of whichever step fails. LinuxMultiRegister
// uses only the yes or no and skips the interface.
common::Result<void> CheckBindInterfaceByName(const std::string& name, const common::net::NetSystem& sys) {
  auto iface = sys.InterfaceByName(name);
  if (!iface) return std::unexpected(iface.error());
  auto ok = common::net::CheckBindInterface(*iface, sys);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace mpcore::reg
