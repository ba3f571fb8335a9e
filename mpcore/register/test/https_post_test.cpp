#include "mpcore/register/https_post.h"

#include <gtest/gtest.h>

#include "mpcore/register/reg_net.h"
#include "mpcore/register/test/test_env.h"

namespace mpcore::reg {
namespace {

TEST(HttpReply, Body) {
  struct Case {
    const char* name;
    std::string raw;
    const char* want;  // nullptr: malformed
  };
  // In the chunked case the sizes 3 and 2 give "abc" and "de", and the extension after the
  // semicolon is ignored. The size ffffffffffffffff is the largest 64-bit value, so adding it to a
  // position would wrap round. In the case after it, size 1 takes the "a" and leaves "bc" where CR
  // LF has to stand.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"content length, extra bytes ignored", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nokxx", "ok"},
      {"chunked", "HTTP/1.1 500 Err\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", "abcde"},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nok", nullptr},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", nullptr},
      {"chunk size too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab", nullptr},
      {"chunk without its CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc0\r\n\r\n", nullptr},
      {"not HTTP", "SSH-2.0\r\n\r\n", nullptr},
      {"no blank line", "HTTP/1.1 200 OK\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HttpReplyBody(c.raw);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

class HttpsRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testenv::MakePki({"reg.test"}, {"127.0.0.1"});
    ASSERT_TRUE(pki_);
    server_ = testenv::StartServer(*pki_);
    ASSERT_TRUE(server_);
    addr_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  std::unique_ptr<testenv::Pki> pki_;
  std::unique_ptr<tools::regserver::RegServer> server_;
  std::string addr_;
};

TEST_F(HttpsRequest, AnyStatusReturnsTheBody) {
  server_->Script("/mp/sdkRegister", {500, R"({"code":3,"message":"busy"})"});
  RegisterNet net({.ca_file = pki_->ca_file});
  auto body = net.HttpRequest(addr_, "/mp/sdkRegister", R"({"a":1})", 5);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"code":3,"message":"busy"})");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  // The Host header carries the port as well as the address.
  EXPECT_EQ(reqs[0].host, addr_);
}

TEST_F(HttpsRequest, RefusesAServerOutsideTheCaOrTheName) {
  server_->Script("/x", {200, "{}"});
  // Same names, different CA: the chain is the one thing that can fail here, which is why the
  // message must speak of the certificate.
  auto other = testenv::MakePki({"reg.test"}, {"127.0.0.1"});
  ASSERT_TRUE(other);
  RegisterNet wrong_ca({.ca_file = other->ca_file});
  auto r = wrong_ca.HttpRequest(addr_, "/x", "{}", 5);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();

  // A leaf for 127.0.0.2 only, asked as 127.0.0.1.
  auto narrow = testenv::MakePki({"other.test"}, {"127.0.0.2"});
  ASSERT_TRUE(narrow);
  auto s2 = testenv::StartServer(*narrow);
  ASSERT_TRUE(s2);
  s2->Script("/x", {200, "{}"});
  RegisterNet net({.ca_file = narrow->ca_file});
  EXPECT_FALSE(net.HttpRequest("127.0.0.1:" + std::to_string(s2->port()), "/x", "{}", 5));
}

TEST_F(HttpsRequest, ReplyIsBounded) {
  server_->Script("/big", {200, std::string(64 * 1024, 'a')});
  // The reply is four times the limit. It has to end in an error, as a body cut at 16 KiB would
  // look like a complete one.
  RegisterNet net({.ca_file = pki_->ca_file, .max_reply_bytes = 16 * 1024});
  auto r = net.HttpRequest(addr_, "/big", "{}", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http reply too large");
}

TEST_F(HttpsRequest, UnreachableServerFails) {
  RegisterNet net({.ca_file = pki_->ca_file});
  // addr_ keeps the port of the server just stopped, so the connection finds no listener.
  server_.reset();
  EXPECT_FALSE(net.HttpRequest(addr_, "/x", "{}", 2));
  EXPECT_FALSE(net.HttpRequest("127.0.0.1:1", "bad path", "{}", 2));
}

}  // namespace
}  // namespace mpcore::reg
