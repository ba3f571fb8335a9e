// The daemon's registration client over a scripted HTTPS registration server on the loopback
// address: what one registration gives the main process, and the refusals it reports.
#include "mpcore/register/registration_client.h"

#include <gtest/gtest.h>

#include "mpcore/register/test/test_env.h"
#include "tools/udpreflector/udpreflector.h"

namespace mpcore::reg {
namespace {

using tools::regserver::Envelope;

// Each test gets its own PKI and server. Members are destroyed in reverse order, so the server
// goes before the PKI whose destructor deletes the certificate folder; keep server_ declared last.
class RegistrationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testenv::MakePki({}, {"127.0.0.1"});
    ASSERT_TRUE(pki_);
    server_ = testenv::StartServer(*pki_);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use pki_ and server_
    // without null checks.
    ASSERT_TRUE(server_);
  }
  // The server's port is known only once it runs, so the settings are built here and not as
  // constants. The ping counts and timeouts are cut to milliseconds so that probing an address
  // that stays silent costs little test time.
  RegistrationClient Client(uint16_t ping_port = 8888) {
    ClientSettings s;
    s.server_override = "127.0.0.1:" + std::to_string(server_->port());
    s.net.ca_file = pki_->ca_file;
    // The resolver settings point into the temporary folder and at loopback, so the test does not
    // take its name servers from the host's own configuration.
    s.net.resolv_conf_path = pki_->dir + "/no-resolv.conf";
    s.net.fallback_dns = "127.0.0.1";
    s.reg.ping_port = ping_port;
    s.reg.ping_count = 2;
    s.reg.ping_interval = std::chrono::milliseconds(10);
    s.reg.ping_read_timeout = std::chrono::milliseconds(100);
    s.reg.public_ip_timeout = std::chrono::milliseconds(100);
    s.timeout_s = 5;
    return RegistrationClient(s);
  }
  std::unique_ptr<testenv::Pki> pki_;
  std::unique_ptr<tools::regserver::RegServer> server_;
};

TEST_F(RegistrationClientTest, ActivationAndRefusals) {
  RegistrationClient client = Client();
  client.SelectEnvironment(-1);
  // The override comes first in the list but is not the only entry, which is why the request count
  // at the end of this test matters.
  EXPECT_EQ(client.servers().size(), 2u);
  EXPECT_EQ(client.servers()[0], "127.0.0.1:" + std::to_string(server_->port()));

  server_->Script("/mp/activeDevice", {200, Envelope(0, "ok", R"({"data_key":"dk-1"})")});
  auto key = client.ActivateDevice("vendor", "sn-1");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "dk-1");

  // The switch is off when the service cannot say.
  EXPECT_FALSE(client.MultiOperatorEnabled("dk-1"));

  // The HTTP status is still 200: the refusal is carried by the non-zero code inside the envelope.
  server_->Script("/mp/sdkRegister", {200, Envelope(6, "device blocked")});
  cmd::ClientConfig c;
  c.DataKey = "dk-1";
  c.UUID = "u-1";
  c.AggregatedIfNames = "nosuch0";  // no interface to register through
  auto r = client.Register(c, false);
  ASSERT_FALSE(r);
  // The plain registration's refusal stops at the first server; the per-interface one then finds
  // no interface and its error is the one returned.
  EXPECT_EQ(r.error().message(), "linuxMultiRegister failed no usable interface");
  // The data key is a credential and must not leak into error text that may be logged.
  EXPECT_EQ(r.error().message().find("dk-1"), std::string::npos);
  // Requests() also holds the activation call, so the paths are filtered; a bool adds 0 or 1 to
  // the count.
  int registrations = 0;
  for (const auto& q : server_->Requests()) {
    registrations += q.path == "/mp/sdkRegister";
    if (q.path == "/mp/sdkRegister") {
      EXPECT_NE(q.body.find("\"uuid\":\"u-1\""), std::string::npos) << q.body;
    }
  }
  EXPECT_EQ(registrations, 1);
}

TEST_F(RegistrationClientTest, ARegistrationGivesTokenCodeAndAddresses) {
  // The reflector has to run before the client is built, because its port becomes the client's
  // ping port.
  auto ap = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.1"});
  ASSERT_TRUE(ap) << ap.error().message();
  // The two addresses use different ports, 443 and 9000, so the checks on PublicAddrs and
  // ProbeAddrs would notice if the two were swapped.
  const std::vector<AccessInfo> list = {
      {.public_addr = "127.0.0.1:443", .detect_addr = "127.0.0.1:9000", .cluster_id = "A"},
  };
  server_->Script("/mp/sdkRegister", {200, Envelope(0, "ok",
                                                    EncodeSdkRegisterResponse({.token = "tok",
                                                                               .access_info = list,
                                                                               .qolt_auth_code = "qolt-1"}))});
  RegistrationClient client = Client((*ap)->port());
  cmd::ClientConfig c;
  c.DataKey = "dk-1";
  c.UUID = "u-1";
  auto r = client.Register(c, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "tok");
  EXPECT_EQ(r->AuthCode, "qolt-1");
  EXPECT_EQ(r->PublicAddrs, std::vector<std::string>{"127.0.0.1:443"});
  EXPECT_EQ(r->ProbeAddrs, std::vector<std::string>{"127.0.0.1:9000"});
}

}  // namespace
}  // namespace mpcore::reg
