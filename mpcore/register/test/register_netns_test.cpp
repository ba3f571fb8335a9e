// Registration bound to an interface, in namespaces made by the test: a device namespace whose
// only uplink is veth1, and a cloud namespace with the DNS server, the HTTPS registration server,
// three access-point reflectors and a pong server.
#include <gtest/gtest.h>

#include <fstream>

#include "mpcore/register/registrar.h"
#include "mpcore/register/test/test_env.h"
#include "tools/dnsfake/dnsfake.h"
#include "tools/netns_fixture/netns.h"
#include "tools/udpreflector/udpreflector.h"

namespace mpcore::reg {
namespace {

using std::chrono::milliseconds;
using tools::regserver::Envelope;

// Builds the whole path that a registration over veth1 needs: name lookup, HTTPS, access-point
// pings and the public address. A registration works here only if its sockets run in the device
// namespace and the name is asked of the server in resolv_.
class InterfaceRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = tools::netns::Namespace::Create("regdev");
    ASSERT_TRUE(dev) << dev.error().message();
    auto cloud = tools::netns::Namespace::Create("regcloud");
    ASSERT_TRUE(cloud) << cloud.error().message();
    dev_.emplace(std::move(*dev));
    cloud_.emplace(std::move(*cloud));
    ASSERT_TRUE(tools::netns::AddVethPair(*dev_, "veth1", "10.77.1.1/24", *cloud_, "cv1", "10.77.1.2/24"));
    // These addresses share cv1 with the servers, so the three access points need no further
    // links.
    for (const char* a : {"10.77.1.3/24", "10.77.1.4/24", "10.77.1.5/24"})
      ASSERT_TRUE(cloud_->Ip({"addr", "add", a, "dev", "cv1"}));

    // The leaf has a DNS name and no IP address, so the certificate check must use reg.test and
    // not the address it resolved to.
    pki_ = testenv::MakePki({"reg.test"}, {});
    ASSERT_TRUE(pki_);
    server_ = testenv::StartServer(*pki_, cloud_->name(), "10.77.1.2");
    ASSERT_TRUE(server_);
    auto dns = tools::dnsfake::StartDnsServer(
        {.netns = cloud_->name(), .bind_ip = "10.77.1.2", .port = 53, .names = {{"reg.test", {.ipv4 = {"10.77.1.2"}}}}});
    ASSERT_TRUE(dns) << dns.error().message();
    dns_ = std::move(*dns);
    // The delays make the outcome certain: cluster B has one point at 20 ms, while cluster A has
    // 30 and 50 ms.
    const std::pair<const char*, int> aps[] = {{"10.77.1.3", 30}, {"10.77.1.4", 50}, {"10.77.1.5", 20}};
    for (auto [ip, ms] : aps) {
      auto r = tools::udpreflector::StartUdpReflector(
          {.netns = cloud_->name(), .bind_ip = ip, .port = 8888, .behaviour = {.delay = milliseconds(ms)}});
      ASSERT_TRUE(r) << r.error().message();
      reflectors_.push_back(std::move(*r));
    }
    // Reports a fixed address in place of the sender's own, so real_addr can be told from any
    // address in the namespaces.
    auto pong = tools::udpreflector::StartUdpReflector(
        {.netns = cloud_->name(), .bind_ip = "10.77.1.2", .port = 8888, .behaviour = {.address_text = "203.0.113.7"}});
    ASSERT_TRUE(pong) << pong.error().message();
    reflectors_.push_back(std::move(*pong));

    resolv_ = pki_->dir + "/resolv.conf";
    std::ofstream(resolv_) << "nameserver 10.77.1.2\n";
    const std::string server = "reg.test:" + std::to_string(server_->port());
    servers_ = {server, server};
    // detect_addr names port 9000 but the reflectors listen on 8888: the ping takes the host from
    // the entry and the port from the settings.
    const std::vector<AccessInfo> list = {
        {.public_addr = "10.77.1.3:443", .detect_addr = "10.77.1.3:9000", .cluster_id = "A"},
        {.public_addr = "10.77.1.4:443", .detect_addr = "10.77.1.4:9000", .cluster_id = "A"},
        {.public_addr = "10.77.1.5:443", .detect_addr = "10.77.1.5:9000", .cluster_id = "B"},
    };
    server_->Script("/mp/sdkRegister",
                    {200, Envelope(0, "ok", EncodeSdkRegisterResponse({.token = "tok", .access_info = list,
                                                                       .pong_server_list = {"10.77.1.2:8888"}}))});
  }

  RegisterResult RunRegistration(const std::string& ifnames, bool plain_first) {
    RegisterResult out;
    // Can't be mistaken for the empty name expected below, so the check also fails if the lambda
    // never got that far.
    std::string iface_after = "unset";
    // A socket belongs to the network namespace it is created in, so the net and the registrar are
    // built and used inside the lambda.
    auto ran = tools::netns::RunIn(*dev_, [&] {
      RegisterNet net({.resolv_conf_path = resolv_, .fallback_dns = "10.77.1.9", .dns_timeout = milliseconds(500),
                       .ca_file = pki_->ca_file});
      Registrar reg(net, {.ping_count = 4, .ping_interval = milliseconds(20), .ping_read_timeout = milliseconds(400),
                          .public_ip_timeout = milliseconds(500)});
      NoCache cache;
      if (plain_first) {
        // Without an interface the system resolver is asked, which knows no reg.test here.
        auto plain = reg.Register(servers_, R"({"data_key":"k","uuid":"u"})", cache, 3, false);
        EXPECT_TRUE(plain.error);
        EXPECT_TRUE(plain.access.token.empty());
      }
      out = reg.LinuxMultiRegister(servers_, R"({"data_key":"k","uuid":"u"})", cache, 5, false, ifnames);
      // The binding to an interface must be gone after the exchange; otherwise later plain
      // requests on the same net would still go through it.
      iface_after = net.Interface();
    });
    EXPECT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(iface_after, "");
    return out;
  }

  // Members are destroyed in reverse order, so the servers and reflectors below end before the
  // namespaces they run in.
  std::optional<tools::netns::Namespace> dev_, cloud_;
  std::unique_ptr<testenv::Pki> pki_;
  std::unique_ptr<tools::regserver::RegServer> server_;
  std::unique_ptr<tools::dnsfake::DnsServer> dns_;
  std::vector<std::unique_ptr<tools::udpreflector::UdpReflector>> reflectors_;
  std::string resolv_;
  std::vector<std::string> servers_;
};

TEST_F(InterfaceRegistration, ThroughVeth1WithItsOwnDnsAndPort) {
  // The plain attempt goes first and fails, which shows that it leaves nothing behind to disturb
  // the bound one.
  RegisterResult r = RunRegistration("veth1", true);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.access.is_registered);
  EXPECT_EQ(r.access.token, "tok");
  EXPECT_EQ(r.access.real_addr, "203.0.113.7");
  ASSERT_EQ(r.access.public_infos.size(), 1u);
  EXPECT_EQ(r.access.public_infos[0].public_addr, "10.77.1.5:443");
  // One lookup and one request although servers_ has two entries: the first server's success ends
  // the walk, and the plain attempt reached neither service.
  EXPECT_EQ(dns_->Queries(), std::vector<std::string>{"reg.test"});
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/mp/sdkRegister");
}

TEST_F(InterfaceRegistration, EveryInterfaceWhenNoneIsNamed) {
  // lo is refused; veth1 carries the registration.
  RegisterResult r = RunRegistration("", false);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.access.public_infos.at(0).public_addr, "10.77.1.5:443");
}

TEST_F(InterfaceRegistration, FailureNamesTheLastError) {
  // The success reply scripted in SetUp has to go first, or it would be served before this one.
  server_->Clear("/mp/sdkRegister");
  server_->Script("/mp/sdkRegister", {200, Envelope(6, "device blocked")});
  // An interface that does not exist is passed over; veth1 gets code 6 at its first server.
  RegisterResult r = RunRegistration("nosuch0,veth1", false);
  ASSERT_TRUE(r.error);
  // Code 6 is final, so the second entry in servers_ isn't tried. nosuch0 fails before a request
  // is sent and its error is replaced by the one from veth1.
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(r.error->message(), "linuxMultiRegister failed reponse code is 6, msg is device blocked");
  EXPECT_EQ(r.access.code, -21);
}

}  // namespace
}  // namespace mpcore::reg
