/*
 * Checks the JSON records exchanged with the registration service, the cached form of a reply, and
 * the small helpers that pick interfaces and servers. Requests are compared as whole strings, so
 * key order and empty fields are part of what is fixed. Decoders are fed good, mistyped and
 * non-JSON text. The interface checks run on a fake network description, so they don't depend on
 * the machine's own interfaces.
 */
#include "mpcore/register/records.h"

#include <gtest/gtest.h>

#include "mpcore/register/registrar.h"
#include "common/net/test/fake_net.h"

#include <net/if.h>

namespace mpcore::reg {
namespace {

TEST(Envelope, Decodes) {
  struct Case {
    const char* name;
    const char* text;
    int64_t code;
    const char* data;
    bool ok = true;
  };
  // `data` is handed on as JSON text and decoded later by whoever knows its type. When the key is
  // absent the text is "null", not empty.
  const Case cases[] = {
      {"success with data", R"({"code":0,"message":"ok","data":{"token":"t"}})", 0, R"({"token":"t"})"},
      {"error code without data", R"({"code":6,"message":"device blocked"})", 6, "null"},
      {"unknown keys ignored", R"({"code":0,"x":[1,2],"data":[]})", 0, "[]"},
      {"code of the wrong type", R"({"code":"0"})", 0, "", false},
      {"not an object", R"([1])", 0, "", false},
      {"not JSON", "<html>", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeMprResponse(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->data, c.data);
  }
}

TEST(Records, RequestWritesEveryKeyInOrder) {
  // Unset fields are still written, as "" or 0.
  EXPECT_EQ(EncodeSdkRegisterRequest({.data_key = "k", .uuid = "u"}),
            R"({"data_key":"k","uuid":"u","zevk_ip":"","device_id":"","app_id":"","sign":"","action":0,"gw_id":""})");
  EXPECT_EQ(EncodeGetConfigRequest("k"),
            R"({"data_key":"k","mode":2,"sdk_version":"","device_brand":"","device_model":"","device_version":""})");
  EXPECT_EQ(EncodePingMessage(42), R"({"Content":"ping","Timestamp":42})");
}

TEST(Records, RegisterResponseRoundTripsAndIsBounded) {
  SdkRegisterResponse r{.token = "tok",
                        .access_info = {{.public_addr = "1.2.3.4:443", .cluster_id = "A", .weight = 0.5, .line_type = 1}},
                        .expire_time = 99,
                        .pong_server_list = {"1.1.1.1:8888"},
                        .qolt_auth_code = "q"};
  auto back = DecodeSdkRegisterResponse(EncodeSdkRegisterResponse(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->token, "tok");
  // Compares whole entries, so a field lost on either side of the round trip shows up here.
  EXPECT_EQ(back->access_info, r.access_info);
  EXPECT_EQ(back->pong_server_list, r.pong_server_list);
  EXPECT_EQ(back->qolt_auth_code, "q");

  std::string many = R"({"access_info":[)";
  // The loop runs to i == kMaxListEntries, which makes one entry more than the limit. The whole
  // reply is then refused; the list isn't shortened.
  for (size_t i = 0; i <= kMaxListEntries; ++i) many += std::string(i ? "," : "") + "{}";
  many += "]}";
  EXPECT_FALSE(DecodeSdkRegisterResponse(many));
  EXPECT_FALSE(DecodeSdkRegisterResponse(R"({"access_info":[{"weight":"heavy"}]})"));
}

TEST(Records, CacheRoundTripKeepsRawData) {
  // `data` is itself JSON with quotes in it and must come back unchanged from inside the outer
  // JSON.
  RegisterCache c{.data_key = "k", .uuid = "u", .data = R"({"token":"t","expire_time":5})", .action = 1, .gw_id = "g"};
  RegisterCache back;
  ASSERT_TRUE(DecodeRegisterCache(EncodeRegisterCache(c), back));
  EXPECT_EQ(back.data, c.data);
  EXPECT_EQ(back.gw_id, "g");
  EXPECT_EQ(back.action, 1);
  RegisterCache partial;
  // Decoding fills the output as it goes: data_key is already set when the bad `data` makes it
  // return false. The return value has to be checked before the fields are used.
  EXPECT_FALSE(DecodeRegisterCache(R"({"data_key":"k","data":"%%%"})", partial));
  EXPECT_EQ(partial.data_key, "k");
}

TEST(Records, PingTimestamp) {
  // -1 can't be mistaken for the expected 123, so a failed decode fails the comparison.
  EXPECT_EQ(DecodePingTimestamp(R"({"Content":"ping","Timestamp":123})").value_or(-1), 123);
  EXPECT_FALSE(DecodePingTimestamp(R"({"Timestamp":"x"})"));
  EXPECT_FALSE(DecodePingTimestamp("ping"));
}

TEST(Interfaces, ParseAggregatedPathAttrs) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // An entry is a name with at most one attribute after a colon. "eth0:1" gives eth0 and "wlan0"
  // stands as it is, while "usb0:a:b" has two colons and is dropped along with the empty entry.
  const Case cases[] = {
      {"eth0:1,wlan0,,usb0:a:b", {"eth0", "wlan0"}},
      {"", {}},
      {",,", {}},
      {"eth1", {"eth1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAggregatedPathAttrs(c.text), c.want);
  }
}

TEST(Interfaces, CheckBindInterfaceByName) {
  using common::net::fake::FakeNet;
  using common::net::fake::V4;
  struct Case {
    const char* name;
    FakeNet net;
    const char* error;  // nullptr: accepted
  };
  // The order of the checks shows in the first case: the interface is both down and loopback, and
  // "down" is reported. An interface with just an IPv6 address counts as having none.
  const Case cases[] = {
      {"down and loopback", FakeNet::OneInterface(IFF_LOOPBACK, {V4(127, 0, 0, 1, 8)}), "iface is link down"},
      {"loopback", FakeNet::OneInterface(IFF_UP | IFF_LOOPBACK, {V4(127, 0, 0, 1, 8)}), "iface is lookback"},
      {"no IPv4", FakeNet::OneInterface(IFF_UP, {common::net::fake::V6(0x20)}), "iface no addrs"},
      {"usable", FakeNet::OneInterface(IFF_UP, {V4(10, 0, 0, 1)}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckBindInterfaceByName("eth0", c.net);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // A name that the network doesn't list is an error too.
  FakeNet none;
  EXPECT_FALSE(CheckBindInterfaceByName("eth9", none));
}

TEST(Servers, EachEnvironmentListsItsServerTwice) {
  RegisterServers s{.pre_release = "p:443", .test = "t:443", .international = "i:443", .production = "o:443"};
  struct Case {
    int env;
    const char* host;
  };
  // Values without an entry of their own, such as 7, fall back to production. Listing the host
  // twice gives a caller that walks the list a second try at the same server.
  for (const Case c : {Case{-2, "p:443"}, {-1, "t:443"}, {1, "i:443"}, {0, "o:443"}, {7, "o:443"}}) {
    SCOPED_TRACE(c.env);
    EXPECT_EQ(ServerList(c.env, s), (std::vector<std::string>{c.host, c.host}));
  }
}

}  // namespace
}  // namespace mpcore::reg
