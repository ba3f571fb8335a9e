/*
 * Runs a ControlServer on a real Unix socket in a temporary directory and sends it commands with
 * SendControl, so they pass through the socket and the Controller into FakePorts that record the
 * settings. The fixture serves on a second thread while the test body acts as the client. The
 * tests read a port's settings only after the reply to the command that changed them has arrived.
 */
#include "tools/linkemu/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace linkemu {
namespace {

class FakePort final : public DirectionPort {
 public:
  bool Set(const Settings& s) override {
    settings = s;
    return true;
  }
  Counters Snapshot() override { return {}; }
  Settings settings;
};

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable.
    char tmpl[] = "/tmp/linkemu-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ctl.sock";
    auto s = ControlServer::Listen(path_, controller_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Stop comes before join, which waits for Run to return. The checks cover a SetUp that failed
    // early and a test that has already joined the thread. The server goes before rmdir, which
    // removes only an empty directory.
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    ::rmdir(dir_.c_str());
  }

  FakePort up_, down_;
  Controller controller_{up_, down_, {}, {}};
  std::string dir_, path_;
  std::unique_ptr<ControlServer> server_;
  std::thread thread_;
};

TEST_F(ControlSocketTest, CommandsAndRepliesRoundTrip) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SendControl(path_, "up set delay 60ms").value_or("?"), "ok\n");
  EXPECT_EQ(up_.settings.delay, std::chrono::milliseconds(60));
  // A rejected command still yields a value: the error travels as reply text, and "error: " is its
  // first 7 characters.
  EXPECT_EQ(SendControl(path_, "set rate 0mbit").value_or("?").substr(0, 7), "error: ");
  EXPECT_TRUE(SendControl(path_, "down show").value_or("?").starts_with("ok\ndown rate=off"));
  EXPECT_FALSE(SendControl(path_, "set delay 1ms\nset delay 2ms").has_value());
}

TEST_F(ControlSocketTest, OverlongAndSilentClientsDoNotStopTheServer) {
  // 10 + 5000 + 2 = 5012 bytes, above the limit of 4096.
  EXPECT_EQ(SendControl(path_, "set delay " + std::string(5000, '1') + "ms").value_or("?"),
            "error: command longer than 4096 bytes\n");
  // A client that connects and sends nothing is dropped after its second; the next is served.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path_.data(), path_.size());
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(SendControl(path_, "blackhole on").value_or("?"), "ok\n");
  EXPECT_TRUE(up_.settings.blackhole && down_.settings.blackhole);
  ::close(silent);
}

TEST_F(ControlSocketTest, ASecondServerOnThePathIsRefusedAStaleFileReplaced) {
  FakePort a, b;
  Controller other(a, b, {}, {});
  auto second = ControlServer::Listen(path_, other);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("served by another process"), std::string::npos);
  // Once the first server is gone, a leftover socket file does not block a new one.
  server_->Stop();
  // After this join the thread is no longer joinable, so TearDown skips its own.
  thread_.join();
  const std::string stale = dir_ + "/stale.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, stale.data(), stale.size());
  // Binding creates the socket file; without a listen call, connecting to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);  // the file stays, nobody listens
  auto fresh = ControlServer::Listen(stale, other);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  // Destroying the server removes its socket file, even though Run was never called.
  fresh->reset();
  EXPECT_NE(::access(stale.c_str(), F_OK), 0);
  EXPECT_FALSE(SendControl(stale, "show").has_value());
}

}  // namespace
}  // namespace linkemu
