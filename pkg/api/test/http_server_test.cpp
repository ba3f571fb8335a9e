/*
 * Exercises the HTTP server over real loopback sockets, writing raw request bytes and judging the
 * raw reply text. Most tests start a RunningServer, whose handler echoes method, target, body and
 * peer kind, and talk to it through Exchange, which sends, half-closes and reads to the end. Tests
 * of timeouts and the connection cap use Connect, SendAll and ReadToEnd separately because they
 * must hold a connection open. The slow-request test builds its own server so that its handler can
 * block.
 */
#include "pkg/api/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pkg::api {
namespace {

using namespace std::chrono_literals;

// The server on 127.0.0.1 and a free port, served on its own thread.
class RunningServer {
 public:
  // Listen runs before the serving thread starts, so port() is known once the constructor returns
  // and an early client can wait in the listen queue. Port "0" lets the system choose a free one.
  explicit RunningServer(HttpServerOptions o = {}) {
    server_ = NewHttpServer(
        [this](const HttpRequest& req, HttpResponse& res) {
          last_ = req;
          res.SetHeader("Content-Type", "text/plain");
          res.Write(req.method + " " + req.target + " body=" + req.body +
                    (req.peer_loopback ? " loopback" : " remote"));
        },
        o);
    auto l = server_->Listen("127.0.0.1", "0");
    EXPECT_TRUE(l) << l.error().message();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Stop must come first: the thread is inside Serve, and joining it before telling the server to
  // stop would wait forever.
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  HttpRequest last_;

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// The caller owns the returned descriptor and must close it. A failed connect is recorded as a
// test failure, but the descriptor is still returned.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take part of the data, so the loop drops what was accepted and goes on.
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE would end the test process. Giving up quietly is fine because the tests judge the
    // reply.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream, an error and a receive timeout all stop the loop, and the caller gets
    // whatever arrived before, perhaps nothing.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the bytes, closes the sending side and reads until the server closes.
std::string Exchange(uint16_t port, std::string_view request) {
  int fd = Connect(port);
  SendAll(fd, request);
  ::shutdown(fd, SHUT_WR);
  // The half-close above tells the server that no further request follows, while the reply can
  // still come back. On a keep-alive connection without it, this read would last until the
  // server's own timeout.
  std::string out = ReadToEnd(fd);
  ::close(fd);
  return out;
}

TEST(HttpServer, GetWithBodyReachesTheHandler) {
  RunningServer s;
  std::string reply = Exchange(s.port(),
                               "GET /api/v2/client/multi-mode?x=1 HTTP/1.1\r\nHost: a\r\nAll: true\r\n"
                               "Content-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("GET /api/v2/client/multi-mode?x=1 body=hello loopback"), std::string::npos) << reply;
  EXPECT_EQ(s.last_.path, "/api/v2/client/multi-mode");
  EXPECT_EQ(s.last_.query, "x=1");
  // The header was sent as "All" and is looked up as "all", so names must match without regard to
  // case.
  EXPECT_EQ(s.last_.HeaderValues("all"), std::vector<std::string>{"true"});
}

TEST(HttpServer, KeepAliveServesSeveralRequests) {
  RunningServer s;
  // Both requests go out in one buffer, so the server must keep the bytes it read past the first
  // request and parse them as the second.
  std::string reply =
      Exchange(s.port(), "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(reply.find("GET /a body="), std::string::npos);
  EXPECT_NE(reply.find("GET /b body="), std::string::npos);
}

TEST(HttpServer, LimitsAndBadRequests) {
  RunningServer s;
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The oversized bodies are never sent, so the 413 has to come from the announced size: 2097152
  // is 2 MiB, and the chunk size 100001 is hexadecimal for 1048577, one byte over 1 MiB.
  const Case cases[] = {
      {"2 MiB body", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n", "HTTP/1.1 413 "},
      {"chunk over 1 MiB", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
       "HTTP/1.1 413 "},
      {"headers over 8 KiB", "GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 "},
      {"bad content length", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Exchange(s.port(), c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 200);
  }
  // A body of exactly 1 MiB is accepted.
  std::string ok = Exchange(
      s.port(), "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'));
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 ")) << ok.substr(0, 200);
}

TEST(HttpServer, IdleConnectionIsClosedAfterTheReadTimeout) {
  HttpServerOptions o;
  o.read_timeout = 200ms;
  RunningServer s(o);
  int fd = Connect(s.port());
  SendAll(fd, "GET /x HTTP/1.1\r\nHost:");  // never finished
  EXPECT_EQ(ReadToEnd(fd), "");             // returns once the server gives up
  ::close(fd);
}

TEST(HttpServer, ConnectionsBeyondTheCapAreClosed) {
  HttpServerOptions o;
  o.max_connections = 2;
  RunningServer s(o);
  int a = Connect(s.port());
  int b = Connect(s.port());
  // Both held sessions answer, so the server has counted them.
  SendAll(a, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  SendAll(b, "GET /b HTTP/1.1\r\nHost: a\r\n\r\n");
  char buf[512];
  EXPECT_GT(::read(a, buf, sizeof buf), 0);
  EXPECT_GT(::read(b, buf, sizeof buf), 0);
  // The first two requests did not ask for the connection to close, so a and b still occupy both
  // places when this one arrives.
  int c = Connect(s.port());
  SendAll(c, "GET /c HTTP/1.1\r\nHost: a\r\n\r\n");
  // The refused connection ends without a status line, not with an HTTP error reply.
  EXPECT_EQ(ReadToEnd(c), "");
  ::close(a);
  ::close(b);
  ::close(c);
}

// Five slow requests in flight (held until the test lets them go) do not hold up a quick one.
TEST(HttpServer, SlowRequestsDoNotHoldUpQuickOnes) {
  constexpr int kSlow = 5;
  std::mutex mu;
  std::condition_variable cv;
  // inside and release are guarded by mu. The one condition variable serves both directions:
  // handlers announce their arrival and the test announces the release.
  int inside = 0;
  bool release = false;
  auto server = NewHttpServer([&](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/slow") {
      std::unique_lock l(mu);
      ++inside;
      cv.notify_all();
      // Waiting gives up mu, so the next slow handler can enter and be counted; holding it would
      // leave inside at 1.
      cv.wait(l, [&] { return release; });
    }
    res.Write(req.path);
  });
  ASSERT_TRUE(server->Listen("127.0.0.1", "0"));
  std::thread serving([&] { (void)server->Serve(); });
  std::vector<std::thread> slow;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> slow_replies(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    slow.emplace_back([&, i] {
      slow_replies[i] = Exchange(server->port(), "GET /slow HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    });
  }
  {
    // The quick request may go out only when all five slow handlers are blocked, otherwise it
    // might meet an idle server and prove nothing.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return inside == kSlow; }));
  }
  // A blocked quick request must not hang the test: give up reading after a while.
  int fd = Connect(server->port());
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The clock starts after the connection is made and stops when the server closes it, so it
  // covers sending, handling and the whole reply.
  auto start = std::chrono::steady_clock::now();
  SendAll(fd, "GET /api/v2/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string quick = ReadToEnd(fd);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  bool held;
  {
    std::lock_guard l(mu);
    held = !release;
    release = true;
  }
  cv.notify_all();
  // The slow clients finish before Stop so that their replies arrive whole; the serving thread is
  // joined last because Serve runs until Stop.
  for (auto& t : slow) t.join();
  server->Stop();
  serving.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(quick.starts_with("HTTP/1.1 200 ")) << quick;
  EXPECT_NE(quick.find("/api/v2/"), std::string::npos) << quick;
  EXPECT_LT(took, 200ms);
  for (const auto& r : slow_replies) EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r;
}

TEST(HttpServer, ListenErrors) {
  auto s = NewHttpServer([](const HttpRequest&, HttpResponse&) {});
  // Refused in turn: an address that is not numeric, a port with a leading space, and a port above
  // 65535. The same server object must still be able to listen afterwards.
  EXPECT_FALSE(s->Listen("not-an-ip", "80"));
  EXPECT_FALSE(s->Listen("127.0.0.1", " 8080"));
  EXPECT_FALSE(s->Listen("127.0.0.1", "70000"));
  ASSERT_TRUE(s->Listen("127.0.0.1", "0"));
  auto taken = NewHttpServer([](const HttpRequest&, HttpResponse&) {});
  // The first server still holds the port although it never serves, so the failure has to come
  // from bind, and the message must say so.
  auto r = taken->Listen("127.0.0.1", std::to_string(s->port()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("bind"), std::string::npos);
}

}  // namespace
}  // namespace pkg::api
