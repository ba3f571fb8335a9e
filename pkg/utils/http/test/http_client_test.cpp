/*
 * Runs the HTTP client against a real httplib server on the loopback address. The fixture serves
 * one route that answers with whatever status the path asks for and one with a 4096-byte body. The
 * server runs on its own thread, and its handler leaves the received body in last_body_ for the
 * test to read after the reply. The last test works without the server, on a port where nothing
 * listens.
 */
#include "pkg/utils/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace pkg::utils::http {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      last_body_ = req.body;
      res.status = std::stoi(req.matches[1]);
      res.set_content("answer", "text/plain");
    });
    server_.Post("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    // Bound before the thread starts, so port_ is set by the time a test builds a URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    // Stopping makes listen_after_bind return so the join can finish. The thread must be joined
    // before its member is destroyed, or the program would terminate.
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::string last_body_;
};

TEST_F(HttpClientTest, OnlyTwoHundredsCountAsDelivered) {
  struct Case {
    int status;
    // Whether Post should succeed; 299 and 302 lie on either side of the accepted range.
    bool ok;
  } cases[] = {{200, true}, {204, true}, {299, true}, {302, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = Post(Url("/status/" + std::to_string(c.status)), "{\"a\":1}", "application/json");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // The status has to appear in the error text, as in "reply status 404".
      EXPECT_NE(r.error().message().find(std::to_string(c.status)), std::string::npos);
    }
  }
  EXPECT_EQ(last_body_, "{\"a\":1}");
}

TEST_F(HttpClientTest, BadUrlsAndCappedReply) {
  // In order: no "://", an unsupported scheme, no host, and an empty text. They fail while the URL
  // is split, before any connection.
  for (const char* url : {"hook", "ftp://x/y", "http://", ""}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(Post(url, "", "application/json"));
  }
  RequestOptions small;
  // The 4096-byte reply exceeds 1024 but fits the default cap of 1048576.
  small.max_reply_bytes = 1024;
  EXPECT_FALSE(Post(Url("/big"), "", "text/plain", small));
  EXPECT_TRUE(Post(Url("/big"), "", "text/plain"));
}

TEST(HttpClient, RefusedConnectionFails) {
  // A port that was free a moment ago and has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, and getsockname reads back which.
  // The socket never listens.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  RequestOptions o;
  // Below one second, so the client gets 0 seconds and 500000 microseconds.
  o.timeout = std::chrono::milliseconds(500);
  EXPECT_FALSE(
      Post("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", "", "application/json", o));
}

}  // namespace
}  // namespace pkg::utils::http
