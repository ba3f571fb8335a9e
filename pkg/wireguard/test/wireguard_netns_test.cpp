// WireGuard tunnels with the real tools inside a network namespace of the test's own. The kernel
// here has no WireGuard link type, so wg-quick falls back to wireguard-go; the test thread has its
// own mount namespace with a tmpfs on /run/wireguard, so parallel tests never share control
// sockets.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "pkg/wireguard/wireguard.h"
#include "tools/netns_fixture/netns.h"

namespace pkg::wireguard {
namespace {

namespace fs = std::filesystem;

// A command that cannot be started and one that exits non-zero both give false.
bool Ok(const std::vector<std::string>& argv) {
  auto r = utils::RunCommand(argv);
  return r && r->status == 0;
}

// The interface is the second dash-separated field of the name, so "edge-wg7-a" yields wg7, which
// the tests then look up. An mtu of 0 leaves the value to the manager.
mpgw_register::WireGuardConfig Request(const std::string& ips, int mtu) {
  mpgw_register::WireGuardConfig c;
  c.set_name("edge-wg7-a");
  c.set_privatekey("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
  c.set_mtu(mtu);
  auto* p = c.add_peers();
  p->set_name("p1");
  p->set_publickey("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  p->set_allowedips(ips);
  p->set_endpoint("192.0.2.5:51820");
  return c;
}

// Create, update, MTU change and stop run in sequence on one manager, so each step starts from the
// state the one before it left.
TEST(WireGuardNetns, CreateUpdateAndStopWithTheRealTools) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!fs::exists("/usr/bin/wireguard-go") || !fs::exists("/usr/bin/wg-quick")) GTEST_SKIP() << "no wireguard tools";
  auto ns = tools::netns::Namespace::Create("wg");
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("wgnetns." + std::to_string(::getpid()));
  fs::create_directories(dir);

  // Failures are gathered inside the namespace and reported after it, once the folder has been
  // removed.
  std::vector<std::string> failures;
  auto run = tools::netns::RunIn(*ns, [&] {
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures.push_back(what);
    };
    // The order matters: unshare first gives the thread its own mount table, then the recursive
    // private flag stops mounts made in it from spreading back to the original one.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return check(false, "mount namespace");
    }
    fs::create_directories("/run/wireguard");
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700") != 0) return check(false, "tmpfs");

    WireGuardManager m(Options{.data_dir = dir.string(), .wg = "/usr/bin/wg", .wg_quick = "/usr/bin/wg-quick"},
                       MakeRealSystem());
    // Mixes a comma and blanks as separators and includes an IPv6 prefix, which the prefix scanner
    // leaves out.
    const auto a = Request("10.1.0.0/16, 2001:db8::/32 10.2.0.0/16", 0);
    const auto r = m.CreateWireguardIntf(&a);
    check(r == OpResult{}, "create: " + r.error);
    struct stat st{};
    // The file holds the private key, so only its owner may read it.
    check(::stat((dir / "wg7.conf").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "file mode");
    check(Ok({"wg", "show", "wg7"}), "wg show after create");
    // iptables -C exits with 0 only if that very rule exists. Protocol 17 is UDP, which carries
    // the tunnel's outer packets to the endpoint.
    check(Ok({"iptables", "-w", "-t", "mangle", "-C", "mp_l3_route", "-p", "17", "-d", "192.0.2.5", "--dport",
              "51820", "-j", "MARK", "--set-mark", "0x1/0xf"}),
          "endpoint mark");
    check(Ok({"iptables", "-w", "-t", "mangle", "-C", "mp_route_bypass", "-p", "0", "-d", "10.1.0.0/16", "-j",
              "ACCEPT"}),
          "accept 10.1");

    const auto b = Request("10.2.0.0/16 10.3.0.0/16", 0);
    const auto u = m.UpdateWireguardIntf(&b);
    check(u == OpResult{}, "update: " + u.error);
    check(Ok({"iptables", "-w", "-t", "mangle", "-C", "mp_route_bypass", "-p", "0", "-d", "10.3.0.0/16", "-j",
              "ACCEPT"}),
          "accept 10.3");
    check(!Ok({"iptables", "-w", "-t", "mangle", "-C", "mp_route_bypass", "-p", "0", "-d", "10.1.0.0/16", "-j",
               "ACCEPT"}),
          "no accept 10.1");
    // wg itself changes peers but not kernel routes, so the routes need a check of their own.
    auto routes = utils::RunCommand({"ip", "route", "show", "dev", "wg7"});
    check(routes && routes->out.find("10.3.0.0/16") != std::string::npos &&
              routes->out.find("10.1.0.0/16") == std::string::npos,
          "routes after update");

    // Same prefixes as before, so the MTU is the only thing that differs.
    const auto c = Request("10.2.0.0/16 10.3.0.0/16", 1420);
    const auto mtu = m.UpdateWireguardIntf(&c);
    check(mtu == OpResult{}, "mtu update: " + mtu.error);
    auto link = utils::RunCommand({"ip", "link", "show", "wg7"});
    check(link && link->out.find("mtu 1420") != std::string::npos, "mtu 1420");

    // Runs while the tmpfs is still mounted, since the tools reach wireguard-go through its socket
    // there.
    m.DeleteAllWireguardIntf();
    check(!Ok({"ip", "link", "show", "wg7"}), "no wg7 after stop");
    check(!fs::exists(dir / "wg7.conf"), "no file after stop");
    // Listing a chain fails once the chain is gone, so a failing command is the wanted outcome
    // here.
    check(!Ok({"iptables", "-w", "-t", "mangle", "-S", "mp_route_bypass"}), "no bypass chain");
    check(!Ok({"iptables", "-w", "-t", "mangle", "-S", "mp_l3_route"}), "no l3 chain");
    ::umount2("/run/wireguard", MNT_DETACH);
  });
  // Cleaned up before the assertion, which would leave the test early.
  fs::remove_all(dir);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  for (const auto& f : failures) ADD_FAILURE() << f;
}


// Throw-away key pairs of this test (private, public).
constexpr const char* kPrivA = "EJNdaIbxDgkqcOGDPcog4PIylN8ayXvOYuaGjWsIXV4=";
constexpr const char* kPrivB = "MI1+KHH8NddgpXPOjhp/h9IiAgBqylE62LnsZS8oxkM=";
// The keys are used crosswise: the manager's side gets kPrivA and kPubB, the hand-made peer kPrivB
// and kPubA.
constexpr const char* kPubA = "5tZrZ/HTeKTDH/uACsBmtIncyNQTkuBCgCOPcqoHMWY=";
constexpr const char* kPubB = "arokId0wKj+jHOFgXIL43+I85nr9+6UiQSQXSAq3EQE=";

// Gives the calling thread its own mount namespace with a tmpfs on /run/wireguard.
bool PrivateWireguardRun() {
  // Must be called inside the RunIn callback, on the thread that then starts the tools; the
  // commands it spawns inherit the mount namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  fs::create_directories("/run/wireguard");
  return ::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700") == 0;
}

TEST(WireGuardNetns, PeerInAnotherNamespaceCompletesAHandshake) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!fs::exists("/usr/bin/wireguard-go") || !fs::exists("/usr/bin/wg-quick")) GTEST_SKIP() << "no wireguard tools";
  auto a = tools::netns::Namespace::Create("wga");
  auto b = tools::netns::Namespace::Create("wgb");
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(tools::netns::AddVethPair(*a, "va", "10.77.0.1/24", *b, "vb", "10.77.0.2/24").has_value());
  const fs::path dir = fs::temp_directory_path() / ("wghs." + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner block closes the stream, so the key is on file before wg reads it; wg set takes a
    // private key as a file name, not as a value.
    std::ofstream key(dir / "b.key");
    key << kPrivB << "\n";
  }
  fs::permissions(dir / "b.key", fs::perms::owner_read | fs::perms::owner_write);

  std::vector<std::string> failures;
  // The peer: wireguard-go by hand in the second namespace.
  auto peer = tools::netns::RunIn(*b, [&] {
    if (!PrivateWireguardRun()) return failures.push_back("peer mount namespace");
    // wireguard-go goes to the background once the device exists, so the next command can
    // configure it. The chain stops at the first command that fails.
    if (!Ok({"wireguard-go", "wgp"}) ||
        !Ok({"wg", "set", "wgp", "private-key", (dir / "b.key").string(), "listen-port", "51820", "peer", kPubA,
             "allowed-ips", "0.0.0.0/0"}) ||
        !Ok({"ip", "link", "set", "wgp", "up"})) {
      failures.push_back("peer set-up");
    }
  });
  // Without a working peer namespace the second half has nothing to talk to, so the test ends
  // here.
  ASSERT_TRUE(peer.has_value());
  auto run = tools::netns::RunIn(*a, [&] {
    if (!PrivateWireguardRun()) return failures.push_back("mount namespace");
    WireGuardManager m(Options{.data_dir = dir.string(), .wg = "/usr/bin/wg", .wg_quick = "/usr/bin/wg-quick"},
                       MakeRealSystem());
    mpgw_register::WireGuardConfig c;
    c.set_name("edge-wg7-a");
    c.set_privatekey(kPrivA);
    auto* p = c.add_peers();
    p->set_name("b");
    p->set_publickey(kPubB);
    p->set_allowedips("10.9.0.2/32");
    // The peer's end of the veth pair and the port it was told to listen on.
    p->set_endpoint("10.77.0.2:51820");
    const auto r = m.CreateWireguardIntf(&c);
    if (r != OpResult{}) return failures.push_back("create: " + r.error);
    (void)utils::RunCommand({"ping", "-c", "1", "-W", "1", "10.9.0.2"});
    // The handshake is the tools' own business: its time stamp is polled for a bounded while.
    bool done = false;
    // At most 100 rounds with pauses of 100 ms, so about ten seconds plus the time the commands
    // take.
    for (int i = 0; i < 100 && !done; ++i) {
      auto hs = utils::RunCommand({"wg", "show", "wg7", "latest-handshakes"});
      // wg prints the peer's key, a tab and the time in seconds, with 0 for no handshake yet; the
      // key must be there and the zero must not.
      done = hs && hs->status == 0 && hs->out.find(kPubB) != std::string::npos &&
             hs->out.find("\t0\n") == std::string::npos;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!done) failures.push_back("no handshake");
    m.DeleteAllWireguardIntf();
    ::umount2("/run/wireguard", MNT_DETACH);
  });
  // Removing its device ends the peer's wireguard-go.
  (void)b->Ip({"link", "del", "wgp"});
  fs::remove_all(dir);
  ASSERT_TRUE(run.has_value());
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace pkg::wireguard
