/*
 * Runs the profiling server on loopback and checks its pages, its stopping, and how the start
 * functions report a port they cannot bind. A server goes through Bind, then Serve, then Stop from
 * another thread, and Serve hands back an error result even when it ends because of Stop. Tests
 * that need a port let the kernel choose it by binding port 0, so they do not depend on a fixed
 * number being free. StartPProf is judged by its log lines, StartProfilingTask by the result it
 * returns.
 */
#include "mpcore/utils/pprof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "mpcore/utils/cache.h"
#include "mpcore/utils/unique_fd.h"

namespace mpcore::utils {
namespace {

TEST(ProfilingServerTest, ServesPagesOnLoopbackUntilStopped) {
  ProfilingServer server;
  auto port = server.Bind(0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  common::Result<void> served;
  // Serve blocks until Stop is called, so it runs on its own thread. That thread writes served,
  // which may be read only after the join below.
  std::thread runner([&] { served = server.Serve(); });

  httplib::Client client("127.0.0.1", *port);
  struct Case {
    const char* path;
    int want_status;
    const char* want_in_body;
  };
  // The port is bound before the client connects, so the first request does not depend on how far
  // the runner thread has got. The cmdline row expects the name of this test binary, so renaming
  // the binary means changing the row.
  const Case cases[] = {
      {"/debug/pprof/", 200, "/debug/pprof/cmdline"},
      {"/debug/pprof/cmdline", 200, "mpcore_utils_pprof_test"},
      {"/debug/pprof/status", 200, "Threads:"},
      {"/debug/pprof/nosuch", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_NE(res->body.find(c.want_in_body), std::string::npos) << res->body;
  }
  server.Stop();
  runner.join();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "server closed");
}

TEST(ProfilingServerTest, StopBeforeServeAndUnboundServe) {
  ProfilingServer stopped;
  ASSERT_TRUE(stopped.Bind(0).has_value());
  // Nothing is serving yet, so the server has to remember the stop. If it did not, the Serve call
  // below would block and the test would hang.
  stopped.Stop();
  auto r = stopped.Serve();  // returns at once
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "server closed");

  ProfilingServer unbound;
  auto u = unbound.Serve();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "profiling server is not bound");
}

// A file that cannot be opened gives an empty string, so the searches in the caller then fail
// instead of this helper.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that is taken ends StartPProf at once, with both log lines.
TEST(StartPProfTest, TakenPortLogsAndReturns) {
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0 from the zero initialisation, so the kernel picks one at bind, and
  // getsockname below reads it back into the same struct.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  ProfilingServer second;
  auto bound = second.Bind(port);
  ASSERT_FALSE(bound.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(bound.error().message(), "listen tcp " + addr + ": address cannot be bound");

  // The process id keeps test runs at the same time out of each other's file. The remove that
  // follows drops a leftover file of the same name, so the text read later comes from this run.
  const auto log = std::filesystem::temp_directory_path() / ("pprof-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(log);
  ASSERT_TRUE(common::log::Init({.file_path = log.string()}).has_value());
  StartPProf(port);
  // The file is read straight afterwards, so lines still held by the logger have to be written out
  // first.
  common::log::Flush();
  const std::string text = ReadFile(log);
  (void)common::log::Init({});
  std::filesystem::remove(log);
  EXPECT_NE(text.find("[info] pprof.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("profiling server on " + addr + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] pprof.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("profiling server on " + addr + " err: listen tcp " + addr + ": address cannot be bound"),
            std::string::npos)
      << text;
}

// A loopback TCP port held open by the returned socket (listening when `listen`).
std::pair<UniqueFd, int> HoldPort(bool listen) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Bind alone already claims the port number; listen is needed only when the port has to look
  // like one with a running server.
  if (listen) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  // The open socket moves to the caller, who decides by its lifetime how long the port stays
  // taken.
  return {std::move(fd), ntohs(sa.sin_port)};
}

// The debug command's start: the error of a port that cannot be bound; success once bound, with
// the pages served; success again while it serves.
TEST(StartProfilingTaskTest, AnswersTheBindAndServesOnce) {
  auto [taken, taken_port] = HoldPort(true);
  auto refused = StartProfilingTask(taken_port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(taken_port) + ": address cannot be bound");

  int port;
  {
    // The probe socket is closed at the end of this block, which frees the port for
    // StartProfilingTask, and only the number is carried out. The socket never had a connection,
    // so closing it leaves nothing behind that would hold the port.
    auto [probe, free_port] = HoldPort(false);
    port = free_port;
  }
  auto started = StartProfilingTask(port);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/debug/pprof/status");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // The first server still holds this port, yet the call succeeds: a repeated start counts as done
  // and is not reported as a bind error like the one for taken_port.
  auto again = StartProfilingTask(port);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(CacheTest, KeepsNothing) {
  Cache cache;
  EXPECT_TRUE(cache.SetCache("{\"token\":\"x\"}"));
  EXPECT_EQ(cache.GetCache(), "");
}

}  // namespace
}  // namespace mpcore::utils
