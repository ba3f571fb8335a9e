// An order from the fake controller carried out by the real WireGuard tools inside a network
// namespace of the test's own (with its own mount namespace and a tmpfs on /run/wireguard). The
// controller link itself runs over the host's loopback; every WireGuard command and link query
// runs on a thread that joined the test's namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/pki.h"
#include "pkg/controller/test/fake_controller.h"
#include "tools/netns_fixture/netns.h"

namespace pkg::controller {
namespace {

namespace fs = std::filesystem;

// Runs commands and link queries inside the given network and mount namespaces.
class NamespacedSystem final : public wireguard::System {
 public:
  NamespacedSystem(int net_fd, int mnt_fd) : net_fd_(net_fd), mnt_fd_(mnt_fd) {}
  common::Result<utils::CommandOutput> Run(const std::vector<std::string>& argv) override {
    // This error stays in place when the namespaces can't be joined, because the callback then
    // never runs.
    common::Result<utils::CommandOutput> out = common::Fail("namespace");
    In([&] { out = utils::RunCommand(argv); });
    return out;
  }
  bool LinkUp(const std::string& name) override {
    bool up = false;
    In([&] { up = real_->LinkUp(name); });
    return up;
  }

 private:
  // setns moves only the calling thread, so a short-lived thread does the work and nothing has to
  // be switched back. The kernel refuses to change the mount namespace of a thread that shares its
  // filesystem attributes, hence the unshare(CLONE_FS) before it. The join keeps the captured
  // references valid.
  template <typename F>
  void In(F&& f) {
    std::thread t([&] {
      if (::setns(net_fd_, CLONE_NEWNET) != 0 || ::unshare(CLONE_FS) != 0 || ::setns(mnt_fd_, CLONE_NEWNS) != 0) return;
      f();
    });
    t.join();
  }
  // Both descriptors are borrowed: the test opens them and must keep them open until the last
  // command has run.
  int net_fd_;
  int mnt_fd_;
  std::unique_ptr<wireguard::System> real_ = wireguard::MakeRealSystem();
};

class KeyIdentity final : public IdentitySource {
 public:
  common::Result<std::pair<std::string, std::string>> GetDataAndUUID() override {
    // Succeeds at the first call, so Start goes on without an identity_poll wait.
    return std::pair<std::string, std::string>{"DK", "U1"};
  }
};

TEST(ControllerNetns, AddL3ConfigFromTheControllerBringsTheTunnelUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!fs::exists("/usr/bin/wireguard-go") || !fs::exists("/usr/bin/wg-quick")) GTEST_SKIP() << "no wireguard tools";
  auto ns = tools::netns::Namespace::Create("wgctl");
  ASSERT_TRUE(ns.has_value());
  const int net_fd = ::open(("/var/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(net_fd, 0);
  int mnt_fd = -1;
  // The mount namespace is created on a throwaway thread, so the rest of the process keeps its
  // own. Making the mounts private stops the tmpfs from spreading back to the host. The open
  // descriptor keeps the namespace alive after the thread ends, and thread-self is needed because
  // /proc/self would name the main thread's namespace. After a failed step mnt_fd stays -1, which
  // the assertion below catches.
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    fs::create_directories("/run/wireguard");
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700") != 0) return;
    mnt_fd = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  }).join();
  ASSERT_GE(mnt_fd, 0);
  const fs::path dir = fs::temp_directory_path() / ("wgctl." + std::to_string(::getpid()));
  fs::create_directories(dir);

  auto pki = common::testing::MakeTestPki({.dns_names = {"controller.test"}, .ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(pki.has_value());
  // The temporary stream closes at the end of the statement, so the file is complete before Start
  // reads it.
  std::ofstream(dir / "ca.pem") << pki->root.cert_pem;
  FakeController fake;
  grpc::SslServerCredentialsOptions so;
  // The client is given only the root, so the server has to send the intermediate along with the
  // leaf.
  so.pem_key_cert_pairs.push_back({pki->leaf.key_pem, pki->leaf.cert_pem + pki->intermediate.cert_pem});
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; the number is filled in by BuildAndStart and must not be read
  // earlier.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(so), &port);
  builder.RegisterService(&fake);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  // The manager takes ownership below; this raw pointer is for the checks and is valid only while
  // wg lives.
  auto* system = new NamespacedSystem(net_fd, mnt_fd);
  wireguard::WireGuardManager wg(
      wireguard::Options{.data_dir = (dir / "data").string(), .wg = "/usr/bin/wg", .wg_quick = "/usr/bin/wg-quick"},
      std::unique_ptr<wireguard::System>(system));
  fs::create_directories(dir / "data");
  WireGuardL3 l3(wg);
  KeyIdentity identity;
  Options o;
  o.endpoint_prod = "127.0.0.1:" + std::to_string(port);
  o.ca_file = (dir / "ca.pem").string();
  ControlStream stream(o, identity, l3);
  // 0 falls to the default case of SelectEndpoint, hence endpoint_prod above. Start returns with
  // the stream open, so orders can be sent at once.
  stream.Start([] { return 0; });

  Request add;
  add.set_command(Request::ADD_L3_CONFIG);
  add.set_reqid("a1");
  auto* c = add.mutable_wireguardconfig();
  c->set_name("edge-wg7-a");
  c->set_privatekey("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
  auto* p = c->add_peers();
  p->set_name("p1");
  p->set_publickey("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  p->set_allowedips("10.1.0.0/16, 2001:db8::/32 192.168.5.0/24");
  p->set_endpoint("192.0.2.5:51820");
  fake.Send(add);
  // The copy keeps the name and keys, so the delete refers to the same tunnel.
  Request del = add;
  del.set_command(Request::DEL_L3_CONFIG);
  del.set_reqid("d1");

  // Handle queues the reply after Create has returned, so the checks below see finished work.
  auto replies = fake.WaitReplies(1);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].reqid(), "a1");
  EXPECT_EQ(replies[0].e().code(), 0) << replies[0].e().message();
  EXPECT_TRUE(system->LinkUp("wg7"));
  // -C only tests whether the rule exists and exits with 0 if it does. Protocol 17 is UDP,
  // matching the peer's endpoint. The mark 0x1/0xf replaces just the low four bits: 0x25 would
  // become 0x21.
  auto mark = system->Run({"iptables", "-w", "-t", "mangle", "-C", "mp_l3_route", "-p", "17", "-d", "192.0.2.5",
                           "--dport", "51820", "-j", "MARK", "--set-mark", "0x1/0xf"});
  EXPECT_TRUE(mark && mark->status == 0);
  struct stat st{};
  EXPECT_EQ(::stat((dir / "data" / "wg7.conf").c_str(), &st), 0);
  // The mask drops the file type bits: 0100600 & 0777 is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  fake.Send(del);
  // The count includes the first reply, so the answer to the delete is at index 1.
  replies = fake.WaitReplies(2);
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[1].reqid(), "d1");
  EXPECT_EQ(replies[1].e().code(), 0);
  EXPECT_FALSE(system->LinkUp("wg7"));
  EXPECT_FALSE(fs::exists(dir / "data" / "wg7.conf"));

  // Has to come before the descriptors are closed, because the manager's commands enter the
  // namespaces through them.
  wg.DeleteAllWireguardIntf();
  // Stopped ahead of the server; otherwise the receive thread would take the ended stream for a
  // failure and try to reconnect.
  stream.Stop();
  fake.Shutdown();
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  ::close(mnt_fd);
  ::close(net_fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pkg::controller
