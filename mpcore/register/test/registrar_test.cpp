/*
 * Runs the registration exchange end to end on loopback: an HTTPS server gives scripted replies,
 * UDP reflectors play access points and pong servers, and a fake DNS server resolves edge gateway
 * names. A test starts its reflectors first, since they settle the ping port, then scripts the
 * reply, makes the Registrar and looks at the RegisterResult and at what the servers received.
 * Reflector delays stand in for network distance, so the choice of an access point can be
 * foretold. Replies scripted for a path are served in order, and the last one goes on being
 * served.
 */
#include "mpcore/register/registrar.h"

#include <gtest/gtest.h>

#include <fstream>

#include "mpcore/register/test/test_env.h"
#include "tools/dnsfake/dnsfake.h"
#include "tools/udpreflector/udpreflector.h"

namespace mpcore::reg {
namespace {

using std::chrono::milliseconds;
using tools::regserver::Envelope;
using tools::udpreflector::Behaviour;
using tools::udpreflector::StartUdpReflector;
using tools::udpreflector::UdpReflector;

// Short enough for a quick test, yet the 400 ms read timeout leaves ample room above the longest
// reflector delay, 60 ms.
RegisterSettings FastSettings(uint16_t ping_port) {
  return {.ping_port = ping_port,
          .ping_count = 4,
          .ping_interval = milliseconds(20),
          .ping_read_timeout = milliseconds(400),
          .public_ip_timeout = milliseconds(400),
          .pong_send_gap = milliseconds(5)};
}

// The pong list comes before the recommended one, so a caller that wants just a recommendation
// passes {} in between.
std::string Data(const std::vector<AccessInfo>& access, const std::vector<std::string>& pong = {},
                 const std::vector<AccessInfo>& recommend = {}) {
  return EncodeSdkRegisterResponse({.token = "tok-1",
                                    .access_info = access,
                                    .recommend_access_info = recommend,
                                    .ip_library = "lib",
                                    .pong_server_list = pong,
                                    .qolt_auth_code = "qolt"});
}

// Keeps the text between calls, unlike NoCache, and counts the writes so that a test can see when
// a reply was stored.
class MemoryCache final : public CacheService {
 public:
  std::string text;
  int sets = 0;
  std::string GetCache() override { return text; }
  bool SetCache(std::string_view t) override {
    text = std::string(t);
    ++sets;
    return true;
  }
};

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testenv::MakePki({"reg.test"}, {"127.0.0.1"});
    ASSERT_TRUE(pki_);
    server_ = testenv::StartServer(*pki_);
    ASSERT_TRUE(server_);
    // The same server twice: the number of recorded requests then tells whether a second try was
    // made.
    servers_ = {"127.0.0.1:" + std::to_string(server_->port()), "127.0.0.1:" + std::to_string(server_->port())};
    net_ = std::make_unique<RegisterNet>(NetSettings{.ca_file = pki_->ca_file});
  }

  // A reflector at `ip`, on the shared ping port (the first one picks it).
  UdpReflector& Reflector(const std::string& ip, Behaviour b) {
    // The Registrar pings one port on all hosts. The first reflector binds port 0 and gets a free
    // one; the later ones bind that same port on their own loopback address.
    auto r = StartUdpReflector({.bind_ip = ip, .port = ping_port_, .behaviour = b});
    EXPECT_TRUE(r) << r.error().message();
    if (ping_port_ == 0) ping_port_ = (*r)->port();
    reflectors_.push_back(std::move(*r));
    return *reflectors_.back();
  }

  // Copies ping_port_ and refers to the present *net_, so it has to be called after the reflectors
  // are started and after net_ is replaced.
  Registrar MakeRegistrar() { return Registrar(*net_, FastSettings(ping_port_)); }

  std::unique_ptr<testenv::Pki> pki_;
  std::unique_ptr<tools::regserver::RegServer> server_;
  std::vector<std::string> servers_;
  std::unique_ptr<RegisterNet> net_;
  uint16_t ping_port_ = 0;
  std::vector<std::unique_ptr<UdpReflector>> reflectors_;
  NoCache no_cache_;
};

const char* kPlain = R"({"data_key":"key","uuid":"u-1"})";

// Code 6 is a final answer: asking the next server would not help, so exactly one request is seen.
// The caller finds the same text in r.error and in access.error_msg.
TEST_F(Registration, Code6StopsAtTheFirstServer) {
  server_->Script("/mp/sdkRegister", {200, Envelope(6, "device blocked")});
  Registrar reg = MakeRegistrar();
  auto r = reg.Register(servers_, kPlain, no_cache_, 5, false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "reponse code is 6, msg is device blocked");
  EXPECT_EQ(r.access.code, -21);
  EXPECT_EQ(r.access.error_msg, "reponse code is 6, msg is device blocked");
  EXPECT_FALSE(r.access.is_registered);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(Registration, UnreachableThenCode3KeepsTheHttpCode) {
  server_->Script("/mp/sdkRegister", {200, Envelope(3, "retry later")});
  Registrar reg = MakeRegistrar();
  // Nothing is expected to listen on port 1, so the first entry fails to connect and the second
  // answers code 3. The message is the one from the last server, while access.code is -12 and not
  // the -21 that code 6 gives.
  auto r = reg.Register({"127.0.0.1:1", servers_[0]}, kPlain, no_cache_, 5, false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "reponse code is 3, msg is retry later");
  EXPECT_EQ(r.access.code, -12);
  EXPECT_FALSE(r.access.error_msg.empty());
}

TEST_F(Registration, RequestBodiesPerExchange) {
  struct Case {
    const char* name;
    const char* request;
    const char* path;
    const char* body;
  };
  // The filled fields choose the exchange: zevk_ip leads to registerForZevk; device_id, app_id and
  // sign lead to registerForApp; the rest is plain. Fields that the chosen exchange doesn't use
  // are blanked, such as device_id "d" in the plain case. With a gw_id the action is sent as 1
  // whatever the request held, here 7.
  const Case cases[] = {
      {"plain", R"({"data_key":"k","uuid":"u","device_id":"d"})", "/mp/sdkRegister",
       R"({"data_key":"k","uuid":"u","zevk_ip":"","device_id":"","app_id":"","sign":"","action":0,"gw_id":""})"},
      {"real-time", R"({"data_key":"k","uuid":"u","zevk_ip":"10.1.1.1"})", "/mp/registerForZevk",
       R"({"data_key":"k","uuid":"u","zevk_ip":"10.1.1.1","device_id":"","app_id":"","sign":"","action":0,"gw_id":""})"},
      {"application with edge gateway", R"({"device_id":"d","app_id":"a","sign":"s","gw_id":"g","action":7})",
       "/mp/registerForApp",
       R"({"data_key":"","uuid":"","zevk_ip":"","device_id":"d","app_id":"a","sign":"s","action":1,"gw_id":"g"})"},
      {"undecodable request is plain", "not json", "/mp/sdkRegister",
       R"({"data_key":"","uuid":"","zevk_ip":"","device_id":"","app_id":"","sign":"","action":0,"gw_id":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its request list starts empty.
    server_ = testenv::StartServer(*pki_);
    ASSERT_TRUE(server_);
    // Code 6 ends the call after one request, before any ping.
    server_->Script(c.path, {200, Envelope(6, "stop")});
    Registrar reg = MakeRegistrar();
    (void)reg.Register({"127.0.0.1:" + std::to_string(server_->port())}, c.request, no_cache_, 5, false);
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST_F(Registration, PicksTheBestClusterByPing) {
  auto& a30 = Reflector("127.0.0.2", {.delay = milliseconds(30)});
  Reflector("127.0.0.3", {.delay = milliseconds(50)});
  auto& b20 = Reflector("127.0.0.4", {.delay = milliseconds(20)});
  // In cluster A the slower point is listed first, so the order of the result can only come from
  // the pings.
  const std::vector<AccessInfo> aps = {
      {.public_addr = "127.0.0.3:443", .detect_addr = "127.0.0.3:9000", .cluster_id = "A"},
      {.public_addr = "127.0.0.2:443", .detect_addr = "127.0.0.2:9000", .cluster_id = "A"},
      {.public_addr = "127.0.0.4:443", .detect_addr = "127.0.0.4:9000", .cluster_id = "B"},
      {.public_addr = "127.0.0.5", .cluster_id = "B"},  // no port: fails its ping
  };
  server_->Script("/mp/sdkRegister", {200, Envelope(0, "ok", Data(aps))});
  Registrar reg = MakeRegistrar();
  auto r = reg.Register(servers_, kPlain, no_cache_, 5, false);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.access.is_registered);
  EXPECT_EQ(r.access.token, "tok-1");
  EXPECT_EQ(r.access.qolt_auth_code, "qolt");
  // Cluster B wins with 20 ms. Its second entry failed the ping and is left out, so one entry
  // remains of two.
  ASSERT_EQ(r.access.public_infos.size(), 1u);
  EXPECT_EQ(r.access.public_infos[0].public_addr, "127.0.0.4:443");
  EXPECT_EQ(r.access.detect_infos, r.access.public_infos);
  // The losing cluster was pinged as well; the choice is made after measuring, not by list order.
  EXPECT_GT(a30.Received(), 0u);

  // With B silent, cluster A is all that answers. Both its points come back, the 30 ms one ahead
  // of the 50 ms one.
  b20.Set({.silent = true});
  auto again = reg.Register(servers_, kPlain, no_cache_, 5, false);
  ASSERT_FALSE(again.error) << again.error->message();
  ASSERT_EQ(again.access.public_infos.size(), 2u);
  EXPECT_EQ(again.access.public_infos[0].public_addr, "127.0.0.2:443");
  EXPECT_EQ(again.access.public_infos[1].public_addr, "127.0.0.3:443");
}

TEST_F(Registration, WeightScalesTheRttAsAReal) {
  Reflector("127.0.0.2", {.delay = milliseconds(60)});
  Reflector("127.0.0.3", {.delay = milliseconds(40)});
  // 60 ms * 0.5 = 30 ms beats 40 ms, so A wins. Were the weight cut to an integer it would become
  // 0, which means unweighted, and B would win with 40 against 60.
  const std::vector<AccessInfo> aps = {
      {.public_addr = "127.0.0.2:443", .cluster_id = "A", .weight = 0.5},  // 30 ms weighted
      {.public_addr = "127.0.0.3:443", .cluster_id = "B", .weight = 0},   // unweighted 40 ms
  };
  Registrar reg = MakeRegistrar();
  auto chosen = reg.UpdateAccessPoint(aps);
  ASSERT_TRUE(chosen) << chosen.error().message();
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ((*chosen)[0].cluster_id, "A");
  auto half = reg.UdpCheck(aps[0]);
  // The reflector holds replies for 60 ms, so half of that is the least possible value; staying
  // under 60 shows that the weight was applied.
  EXPECT_GE(half.rtt, milliseconds(30));
  EXPECT_LT(half.rtt, milliseconds(60));
}

TEST_F(Registration, NoAccessPointAnswersGivesCode28) {
  Reflector("127.0.0.2", {.silent = true});
  // The reply carries a token, but without a reachable access point the registration still counts
  // as failed, with its own code.
  server_->Script("/mp/sdkRegister", {200, Envelope(0, "ok", Data({{.public_addr = "127.0.0.2:443"}}))});
  Registrar reg = MakeRegistrar();
  auto r = reg.Register(servers_, kPlain, no_cache_, 5, false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "all AccessPoint udpping failed");
  EXPECT_EQ(r.access.code, -28);
  EXPECT_FALSE(r.access.is_registered);
}

TEST_F(Registration, RepliesFromStrangersOrForNothingPendingAreNotCounted) {
  // Answers from another port, and answers carrying only the address, are not ping replies.
  Reflector("127.0.0.2", {.wrong_sender = true});
  Registrar reg = MakeRegistrar();
  // An rtt of zero means that no reply counted, so it must not be read as the fastest point.
  EXPECT_EQ(reg.UdpCheck({.public_addr = "127.0.0.2:443"}).rtt, milliseconds(0));
}

TEST_F(Registration, RecommendSkipsThePingWhenTheListIsGiven) {
  Reflector("127.0.0.2", {});
  const std::vector<AccessInfo> all = {{.public_addr = "127.0.0.2:443", .cluster_id = "A"}};
  const std::vector<AccessInfo> rec = {{.public_addr = "127.0.0.9:443", .cluster_id = "R"}};
  // Two replies in order: the first Register gets the recommendation, the second gets none.
  server_->Script("/mp/sdkRegister", {200, Envelope(0, "ok", Data(all, {}, rec))});
  server_->Script("/mp/sdkRegister", {200, Envelope(0, "ok", Data(all))});
  Registrar reg = MakeRegistrar();
  auto r = reg.Register(servers_, kPlain, no_cache_, 5, true);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.access.public_infos, rec);
  EXPECT_EQ(reflectors_[0]->Received(), 0u);

  // An empty recommendation pings access_info as usual.
  auto r2 = reg.Register(servers_, kPlain, no_cache_, 5, true);
  ASSERT_FALSE(r2.error) << r2.error->message();
  EXPECT_EQ(r2.access.public_infos, all);
}

TEST_F(Registration, PublicAddressFromAProbedPongServer) {
  struct Case {
    const char* name;
    Behaviour pong;
    const char* want;
  };
  // The reply must come from the address that was asked and start with a bare IP address;
  // otherwise the result is an empty string, not an error. With no address_text the reflector
  // reports the sender, which on loopback is 127.0.0.1.
  const Case cases[] = {
      {"address, TAB and the probe", {.address_text = "203.0.113.7"}, "203.0.113.7"},
      {"the sender's own address", {}, "127.0.0.1"},
      {"address with a port is no IP address", {.with_port = true}, ""},
      {"text that is no address", {.address_text = "hello"}, ""},
      {"answer from another socket", {.wrong_sender = true, .address_text = "203.0.113.7"}, ""},
      {"silent", {.silent = true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pong = StartUdpReflector({.bind_ip = "127.0.0.6", .behaviour = c.pong});
    ASSERT_TRUE(pong);
    Registrar reg = MakeRegistrar();
    // "bad-entry" has no port and comes first, so it has to be passed over without ending the
    // search.
    EXPECT_EQ(reg.DetectPublicIP({"bad-entry", (*pong)->Address()}), c.want);
  }
}

TEST_F(Registration, RealAddrGoesIntoAccessAndAMissingOneIsNoFailure) {
  Reflector("127.0.0.2", {});
  auto pong = StartUdpReflector({.bind_ip = "127.0.0.6", .behaviour = {.address_text = "203.0.113.7"}});
  ASSERT_TRUE(pong);
  server_->Script("/mp/sdkRegister",
                  {200, Envelope(0, "ok", Data({{.public_addr = "127.0.0.2:443"}}, {(*pong)->Address()}))});
  Registrar reg = MakeRegistrar();
  auto r = reg.Register(servers_, kPlain, no_cache_, 5, false);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.access.real_addr, "203.0.113.7");
  // The list from the reply is kept in the Registrar after the call.
  EXPECT_EQ(reg.pong_servers(), std::vector<std::string>{(*pong)->Address()});

  (*pong)->Set({.silent = true});
  auto r2 = reg.Register(servers_, kPlain, no_cache_, 5, false);
  ASSERT_FALSE(r2.error);
  EXPECT_EQ(r2.access.real_addr, "");
  EXPECT_TRUE(r2.access.is_registered);
}

TEST_F(Registration, CachedReplyIsUsedUntilItExpires) {
  Reflector("127.0.0.2", {});
  MemoryCache cache;
  // expire_time lies far ahead, so the stored reply is still valid at the next call.
  server_->Script("/mp/sdkRegister", {200, Envelope(0, "ok", EncodeSdkRegisterResponse({
      .token = "fresh", .access_info = {{.public_addr = "127.0.0.2:443"}}, .expire_time = 4102444800}))});
  Registrar reg = MakeRegistrar();
  ASSERT_FALSE(reg.Register(servers_, kPlain, cache, 5, false).error);
  EXPECT_EQ(cache.sets, 1);
  // The same identity again: the token comes from the cache and the server's count stays at one.
  auto cached = reg.Register(servers_, kPlain, cache, 5, false);
  ASSERT_FALSE(cached.error);
  EXPECT_EQ(cached.access.token, "fresh");
  EXPECT_EQ(server_->Requests().size(), 1u);
  // Another identity does not match the cache.
  ASSERT_FALSE(reg.Register(servers_, R"({"data_key":"other","uuid":"u-1"})", cache, 5, false).error);
  EXPECT_EQ(server_->Requests().size(), 2u);
}

// Adds name resolution to the fixture. WithDns replaces net_, so a Registrar made before it would
// refer to a destroyed RegisterNet.
class EdgeGateway : public Registration {
 protected:
  void WithDns(std::vector<std::string> ips) {
    auto dns = tools::dnsfake::StartDnsServer({.bind_ip = "127.0.0.7", .names = {{"edge.example", {.ipv4 = ips}}}});
    ASSERT_TRUE(dns);
    dns_ = std::move(*dns);
    resolv_ = pki_->dir + "/resolv.conf";
    // The file gives the address alone; the port of the fake server reaches RegisterNet through
    // dns_port.
    std::ofstream(resolv_) << "nameserver 127.0.0.7\n";
    net_ = std::make_unique<RegisterNet>(NetSettings{.resolv_conf_path = resolv_, .fallback_dns = "127.0.0.8",
                                                     .dns_port = dns_->port(), .dns_timeout = milliseconds(500),
                                                     .ca_file = pki_->ca_file});
  }
  std::unique_ptr<tools::dnsfake::DnsServer> dns_;
  std::string resolv_;
};

TEST_F(EdgeGateway, NamesBecomeAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two addresses add an entry", {"192.0.2.1", "192.0.2.2"}, {"192.0.2.1:443", "10.9.9.9:443", "192.0.2.2:443"}},
      {"one address", {"192.0.2.1"}, {"192.0.2.1:443", "10.9.9.9:443"}},
      {"the same address twice", {"192.0.2.1", "192.0.2.1"}, {"192.0.2.1:443", "10.9.9.9:443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithDns(c.ips);
    // Sent as the recommended list with access_info empty. It is used although Register is called
    // with recommend false, and no reflector is running, so the entries are taken without a ping.
    const std::vector<AccessInfo> rec = {{.public_addr = "edge.example:443", .line_type = 1},
                                         {.public_addr = "10.9.9.9:443", .line_type = 1}};
    server_->Script("/mp/registerForApp", {200, Envelope(0, "ok", Data({}, {}, rec))});
    Registrar reg = MakeRegistrar();
    auto r = reg.Register(servers_, R"({"device_id":"d","app_id":"a","sign":"s","gw_id":"g"})", no_cache_, 5, false);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_TRUE(r.access.is_registered);
    std::vector<std::string> got, detect;
    for (const auto& a : r.access.public_infos) got.push_back(a.public_addr);
    for (const auto& a : r.access.detect_infos) detect.push_back(a.public_addr);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(detect, c.want);
  }
}

TEST_F(EdgeGateway, ResolverAsksEachServerInTurn) {
  // Answers rcode 3, which must move the resolver on to the next server instead of ending the
  // lookup.
  auto first = tools::dnsfake::StartDnsServer({.bind_ip = "127.0.0.7", .names = {{"reg.example", {.rcode = 3}}}});
  ASSERT_TRUE(first);
  // The second server answers on the same port with a wrong ID first, then a CNAME ahead of the address.
  auto second = tools::dnsfake::StartDnsServer(
      {.bind_ip = "127.0.0.8", .port = (*first)->port(),
       .names = {{"reg.example", {.ipv4 = {"192.0.2.44"}, .cname_first = true, .wrong_id_first = true}}}});
  ASSERT_TRUE(second) << second.error().message();
  const std::string resolv = pki_->dir + "/resolv2.conf";
  // The middle line has no address and must not cost the resolver a place in the list.
  std::ofstream(resolv) << "nameserver 127.0.0.7\nnameserver\nnameserver 127.0.0.8\n";
  RegisterNet net({.resolv_conf_path = resolv, .fallback_dns = "127.0.0.9", .dns_port = (*first)->port(),
                   .dns_timeout = milliseconds(500)});
  // The port is cut off before the lookup; the first server records the bare name.
  auto ips = net.DnsParse("reg.example:8443");
  ASSERT_TRUE(ips) << ips.error().message();
  EXPECT_EQ(*ips, std::vector<std::string>{"192.0.2.44"});
  // One query: a server that has answered with an error isn't asked a second time.
  EXPECT_EQ((*first)->Queries(), std::vector<std::string>{"reg.example"});

  // No server has this name, and none is started at the fallback address, so the lookup runs out
  // of servers and gives one general error.
  auto none = net.DnsParse("missing.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "DNS Parse failed");
}

}  // namespace
}  // namespace mpcore::reg
