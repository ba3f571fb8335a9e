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
#include <fstream>

#include "pkg/wireguard/wireguard.h"
#include "tools/netns_fixture/netns.h"

namespace pkg::wireguard {
namespace {

namespace fs = std::filesystem;

bool Ok(const std::vector<std::string>& argv) {
  auto r = utils::RunCommand(argv);
  return r && r->status == 0;
}

mpgw_register::WireGuardConfig Request(const std::string& ips, int mtu) {
  mpgw_register::WireGuardConfig c;
  c.set_name("edge-wg7-a");
  c.set_privatekey("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
  c.set_mtu(mtu);
  auto* p = c.add_peers();
  p->set_name("p1");
  p->set_publickey("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  p->set_allowedips(ips);
  p->set_endpoint("192.0.2.5:51820");
  return c;
}

TEST(WireGuardNetns, CreateUpdateAndStopWithTheRealTools) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!fs::exists("/usr/bin/wireguard-go") || !fs::exists("/usr/bin/wg-quick")) GTEST_SKIP() << "no wireguard tools";
  auto ns = tools::netns::Namespace::Create("wg");
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  const fs::path dir = fs::temp_directory_path() / ("wgnetns." + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<std::string> failures;
  auto run = tools::netns::RunIn(*ns, [&] {
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures.push_back(what);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return check(false, "mount namespace");
    }
    fs::create_directories("/run/wireguard");
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700") != 0) return check(false, "tmpfs");

    WireGuardManager m(Options{.data_dir = dir.string(), .wg = "/usr/bin/wg", .wg_quick = "/usr/bin/wg-quick"},
                       MakeRealSystem());
    const auto a = Request("10.1.0.0/16, 2001:db8::/32 10.2.0.0/16", 0);
    const auto r = m.CreateWireguardIntf(&a);
    check(r == OpResult{}, "create: " + r.error);
    struct stat st{};
    check(::stat((dir / "wg7.conf").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "file mode");
    check(Ok({"wg", "show", "wg7"}), "wg show after create");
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
    auto routes = utils::RunCommand({"ip", "route", "show", "dev", "wg7"});
    check(routes && routes->out.find("10.3.0.0/16") != std::string::npos &&
              routes->out.find("10.1.0.0/16") == std::string::npos,
          "routes after update");

    const auto c = Request("10.2.0.0/16 10.3.0.0/16", 1420);
    const auto mtu = m.UpdateWireguardIntf(&c);
    check(mtu == OpResult{}, "mtu update: " + mtu.error);
    auto link = utils::RunCommand({"ip", "link", "show", "wg7"});
    check(link && link->out.find("mtu 1420") != std::string::npos, "mtu 1420");

    m.DeleteAllWireguardIntf();
    check(!Ok({"ip", "link", "show", "wg7"}), "no wg7 after stop");
    check(!fs::exists(dir / "wg7.conf"), "no file after stop");
    check(!Ok({"iptables", "-w", "-t", "mangle", "-S", "mp_route_bypass"}), "no bypass chain");
    check(!Ok({"iptables", "-w", "-t", "mangle", "-S", "mp_l3_route"}), "no l3 chain");
    ::umount2("/run/wireguard", MNT_DETACH);
  });
  fs::remove_all(dir);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace pkg::wireguard
