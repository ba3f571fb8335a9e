/*
 * Builds the test network with ip, sysctl and ethtool commands and takes it apart again. Build
 * makes the four namespaces, then the link between gateway and target, then for each uplink two
 * veth pairs, its routes and the emulator that joins the pairs in the middle. What would outlive
 * the process is registered with the emergency cleanup along the way, and the destructor withdraws
 * the registrations after its own removal. Once built, Link and Counter query the emulators over
 * their control sockets, and the path events change interfaces and addresses.
 */
#include "tools/netns_fixture/topology.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/netns_fixture/emergency_cleanup.h"

#ifndef MPS_LINKEMU_BIN
#define MPS_LINKEMU_BIN "linkemu"
#endif

namespace tools::netns {

using common::Fail;
using common::Result;
using namespace std::chrono_literals;

namespace {

// In the order of the slots in Build. SweepStale searches by the same tags, so namespaces under a
// tag that is not listed here would not be swept.
constexpr const char* kTags[] = {"tdev", "tmid", "tgw", "ttgt"};

// Removes the namespaces of topologies whose process is gone (killed without its cleanup).
void SweepStale() {
  DIR* dir = ::opendir("/var/run/netns");
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    for (const char* tag : kTags) {
      const std::string prefix = std::string("mps-") + tag + "-";
      if (!name.starts_with(prefix)) continue;
      // For a name that starts with "mps-tdev-4242-" this reads 4242 and stops at the dash. A name
      // without a number gives 0 and is left alone.
      const pid_t pid = pid_t(std::atol(name.c_str() + prefix.size()));
      // Signal 0 only tests for existence. Other errors, such as EPERM for another user's process,
      // mean that the owner still lives.
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
  }
  ::closedir(dir);
  // Deleted after the scan, so the directory does not change under readdir. A failure is ignored,
  // since a parallel test may have removed the same namespace.
  for (const auto& name : stale) (void)RunCommand({"ip", "netns", "del", name});
}

Result<void> OffloadsOff(const Namespace& ns, const std::string& ifname) {
  return ExecIn(ns, {"ethtool", "-K", ifname, "rx", "off", "tx", "off", "sg", "off", "tso", "off", "gso",
                     "off", "gro", "off"});
}

Result<std::string> Control(const std::string& path, const std::string& line) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // One byte must remain for the terminating NUL, which the zeroed structure supplies.
  if (path.size() >= sizeof sa.sun_path) return Fail("control path too long: " + path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    const std::string e = std::strerror(errno);
    ::close(fd);
    return Fail("connect " + path + ": " + e);
  }
  // One line per connection: shutting down the sending side marks the end of the request and
  // leaves the reply readable.
  const std::string msg = line + "\n";
  (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  // One deadline covers the whole reply, so a peer that sends in small pieces cannot stretch the
  // wait beyond 5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(fd);
  if (reply.starts_with("ok\n")) return reply.substr(3);
  if (reply.empty()) return Fail("no reply from the emulator at " + path);
  // Only the first line is kept: for "set x", a reply of "error: bad" gives "set x" in quotes,
  // then ": error: bad".
  return Fail("\"" + line + "\": " + reply.substr(0, reply.find('\n')));
}

}  // namespace

Result<void> ExecIn(const Namespace& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
  return MustRun(argv);
}

Result<std::unique_ptr<Topology>> Topology::Create(TopologyOptions options) {
  // The uplink number becomes the third octet of its addresses, so it has to stay below 256.
  if (options.uplinks.empty() || options.uplinks.size() > 200)
    return Fail("a topology needs 1 to 200 uplinks");
  emergency::InstallHandlers();
  SweepStale();
  std::unique_ptr<Topology> t(new Topology());
  // On failure t is destroyed here, so the destructor must cope with a network built only in part.
  if (auto r = t->Build(options); !r) return Fail(r.error().Wrap("topology"));
  return t;
}

Result<void> Topology::Build(const TopologyOptions& options) {
  char dir[] = "/tmp/mps-topo-XXXXXX";
  if (!::mkdtemp(dir)) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  socket_dir_ = dir;
  registrations_.push_back(emergency::AddDirectory(socket_dir_));

  std::optional<Namespace>* slots[] = {&device_, &middle_, &gateway_, &target_};
  for (size_t k = 0; k < 4; ++k) {
    auto ns = Namespace::Create(kTags[k]);
    if (!ns) return Fail(ns.error());
    slots[k]->emplace(std::move(*ns));
    registrations_.push_back(emergency::AddNamespace((*slots[k])->name()));
  }
  const Namespace &dev = *device_, &mid = *middle_, &gw = *gateway_, &tgt = *target_;

  // Sysctls: the gateway routes; no reverse-path filter gets in the way of per-uplink source
  // routing; the middle has no addresses and sends nothing of its own.
  if (auto r = ExecIn(gw, {"sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
                           "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"});
      !r)
    return Fail(r.error());
  if (auto r = ExecIn(
          dev, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"});
      !r)
    return Fail(r.error());
  if (auto r = ExecIn(
          mid, {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"});
      !r)
    return Fail(r.error());

  // The target behind the gateway, not shaped.
  if (auto r = AddVethPair(gw, "tgt0", "203.0.113.1/24", tgt, "gw0", "203.0.113.2/24"); !r)
    return Fail(r.error());
  // With nodad the addresses skip duplicate address detection, during which they would be
  // tentative and could not be bound.
  for (auto [ns, ifname, addr] :
       {std::tuple{&gw, "tgt0", "2001:db8::1/64"}, std::tuple{&tgt, "gw0", "2001:db8::2/64"}})
    if (auto r = ns->Ip({"-6", "addr", "add", addr, "dev", ifname, "nodad"}); !r) return Fail(r.error());
  // The uplink networks are not on the target's own link, so its answers need this way back.
  if (auto r = tgt.Ip({"route", "add", "default", "via", kGatewayTargetAddress}); !r) return Fail(r.error());
  if (auto r = tgt.Ip({"-6", "route", "add", "default", "via", kGatewayTargetAddress6}); !r)
    return Fail(r.error());

  for (size_t i = 0; i < options.uplinks.size(); ++i) {
    const UplinkOptions& o = options.uplinks[i];
    Uplink u;
    u.name = o.name;
    u.n = int(i) + 1;
    const std::string net = "10.20." + std::to_string(u.n) + ".";
    u.address = net + "1";
    u.cidr = u.address + "/24";
    u.gateway = net + "2";
    if (o.second_gateway_address) u.second_gateway = net + "3";
    u.table = 100 + u.n;
    u.middle_device = "dev" + std::to_string(u.n);
    const std::string gw_side = "gw" + std::to_string(u.n), ul = "ul" + std::to_string(u.n);
    u.control_path = socket_dir_ + "/" + u.name + ".sock";

    if (auto r = AddVethPair(dev, u.name, u.cidr, mid, u.middle_device, ""); !r) return Fail(r.error());
    if (auto r = AddVethPair(gw, ul, u.gateway + "/24", mid, gw_side, ""); !r) return Fail(r.error());
    if (!u.second_gateway.empty())
      if (auto r = gw.Ip({"addr", "add", u.second_gateway + "/24", "dev", ul}); !r) return Fail(r.error());
    for (auto [ns, ifname] : {std::pair{&dev, u.name}, std::pair{&mid, u.middle_device},
                              std::pair{&mid, gw_side}, std::pair{&gw, ul}})
      if (auto r = OffloadsOff(*ns, ifname); !r) return Fail(r.error());
    if (auto r = dev.Ip({"rule", "add", "from", u.address, "table", std::to_string(u.table)}); !r)
      return Fail(r.error());
    // Stored before RestoreRoutes, which looks the uplink up by index. The rule above points at a
    // table that stays empty until that call.
    uplinks_.push_back(u);
    RestoreRoutes(i);

    std::vector<std::string> argv = {
        options.linkemu_binary.empty() ? MPS_LINKEMU_BIN : options.linkemu_binary,
        "run",
        "-a",
        u.middle_device,
        "-b",
        gw_side,
        "-control",
        u.control_path,
        "-seed",
        std::to_string(options.seed + uint64_t(u.n)),
        "-exit-with-parent",
        "-realtime"};
    for (const auto& cmd : o.link) argv.insert(argv.end(), {"-init", cmd});
    // Registered before the emulator starts, so an interrupt in between leaves no socket file
    // behind.
    registrations_.push_back(emergency::AddFile(u.control_path));
    auto p = Start(mid, argv);
    if (!p) return Fail(p.error().Wrap("start linkemu for " + u.name));
    // Stored before the wait, so that the destructor stops the emulator if it never reports ready.
    emulators_.push_back(std::move(*p));
    if (!emulators_.back()->WaitForOutput("ready", 10s))
      return Fail("linkemu for " + u.name + " did not start: " + emulators_.back()->Output());
  }
  return {};
}

// Sets the default route in the uplink's own table, and for uplink 0 in the main table too. The
// kernel drops such routes when the link is set down, and "replace" works whether or not an old
// one is left.
void Topology::RestoreRoutes(size_t i) const {
  // Best effort: a route via a gateway needs the link up and its address present.
  const Uplink& u = uplinks_.at(i);
  (void)device_->Ip(
      {"route", "replace", "default", "via", u.gateway, "dev", u.name, "table", std::to_string(u.table)});
  if (i == 0) (void)device_->Ip({"route", "replace", "default", "via", u.gateway, "dev", u.name});
}

// All emulators are signalled before the first wait, so they shut down side by side. They end
// before the namespaces are removed, since a running process keeps its namespace alive. The
// control sockets go before the directory, because rmdir needs it empty, and the registrations go
// last, so an interrupt during teardown is still covered.
Topology::~Topology() {
  for (auto& p : emulators_) p->Signal(SIGTERM);
  for (auto& p : emulators_) (void)p->Wait(3s);  // kills one that does not end in time
  emulators_.clear();
  // Removing the namespaces removes every veth in them.
  device_.reset();
  middle_.reset();
  gateway_.reset();
  target_.reset();
  for (const auto& u : uplinks_) ::unlink(u.control_path.c_str());
  if (!socket_dir_.empty()) ::rmdir(socket_dir_.c_str());
  for (int r : registrations_) emergency::Remove(r);
}

std::vector<pid_t> Topology::emulator_pids() const {
  std::vector<pid_t> pids;
  for (const auto& p : emulators_) pids.push_back(p->pid());
  return pids;
}

Result<std::unique_ptr<Process>> Topology::Start(const Namespace& ns, const std::vector<std::string>& argv) {
  auto p = Process::Start(argv, ns.name());
  if (!p) return Fail(p.error());
  registrations_.push_back(emergency::AddProcess((*p)->pid()));
  return p;
}

Result<std::string> Topology::Link(size_t i, const std::string& command) const {
  // A bad index is an error here, while the path events below use uplink(i), which throws.
  if (i >= uplinks_.size()) return Fail("no uplink " + std::to_string(i));
  return Control(uplinks_[i].control_path, command);
}

Result<uint64_t> Topology::Counter(size_t i, const std::string& direction, const std::string& name) const {
  auto reply = Link(i, direction + " counters");
  if (!reply) return Fail(reply.error());
  // The leading space and the equals sign force a match on the whole name: " loss=" is not found
  // in " drop_loss=12".
  const std::string key = " " + name + "=";
  const size_t at = reply->find(key);
  if (at == std::string::npos) return Fail("no counter \"" + name + "\" in: " + *reply);
  return std::strtoull(reply->c_str() + at + key.size(), nullptr, 10);
}

Result<void> Topology::DeleteAddress(size_t i) const {
  return device_->Ip({"addr", "del", uplink(i).cidr, "dev", uplink(i).name});
}

Result<void> Topology::AddAddress(size_t i) const {
  if (auto r = device_->Ip({"addr", "add", uplink(i).cidr, "dev", uplink(i).name}); !r) return r;
  // Comes after the address, because the gateway is reachable only through the subnet which that
  // address brings.
  RestoreRoutes(i);
  return {};
}

Result<void> Topology::LinkDown(size_t i) const {
  return device_->Ip({"link", "set", uplink(i).name, "down"});
}

Result<void> Topology::LinkUp(size_t i) const {
  if (auto r = device_->Ip({"link", "set", uplink(i).name, "up"}); !r) return r;
  if (auto r = WaitRunning(i); !r) return r;
  RestoreRoutes(i);
  return {};
}

Result<void> Topology::WaitRunning(size_t i) const {
  // The kernel reports a regained carrier with a delay of up to a second; until then the
  // interface drops what is sent on it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = RunCommand({"ip", "-n", device_->name(), "-o", "link", "show", uplink(i).name});
    // "state UP" is the operational state, which needs a carrier; an interface that is merely
    // enabled does not show it. A failed command counts as not yet up.
    if (r && r->output.find("state UP") != std::string::npos) return {};
    std::this_thread::sleep_for(10ms);
  }
  return Fail(uplink(i).name + " did not come up");
}

// Only the middle end goes down, so the device's interface keeps its address and IPv4 routes. That
// is why CarrierOn waits for the link but restores no routes.
Result<void> Topology::CarrierOff(size_t i) const {
  return middle_->Ip({"link", "set", uplink(i).middle_device, "down"});
}

Result<void> Topology::CarrierOn(size_t i) const {
  if (auto r = middle_->Ip({"link", "set", uplink(i).middle_device, "up"}); !r) return r;
  return WaitRunning(i);
}

}  // namespace tools::netns
