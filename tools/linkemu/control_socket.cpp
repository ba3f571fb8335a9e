/*
 * Carries one command line and its reply over a Unix stream socket. On the server, Listen prepares
 * the socket, Run accepts clients one at a time, and Serve reads a line, passes it to the
 * Controller and writes the answer back. SendControl is the matching client and treats the
 * server's close as the end of the reply. Both sides read through WaitReadable with a fixed
 * deadline, and an eventfd lets Stop end Run.
 */
#include "tools/linkemu/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linkemu {

using common::Fail;
using common::Result;

namespace {

// Reads errno, so it must run before any cleanup call that could change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed struct supplies. An empty
  // path would start with a zero byte, which Linux takes as an abstract address and not a file.
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return Fail("bad control socket path \"" + path + "\"");
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// The caller owns the returned descriptor. Listen also uses this as a probe for a live server.
Result<int> Connect(const std::string& path) {
  auto sa = UnixAddress(path);
  if (!sa) return Fail(sa.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    auto e = Errno("connect " + path);
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

// Waits until `fd` is readable or the deadline passes.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on every round, so interrupted polls do not extend the wait. Fractions are cut
    // off: with 0.9 ms left the result is 0 and the wait ends.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, int(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::Listen(const std::string& path,
                                                             Controller& controller) {
  auto sa = UnixAddress(path);
  if (!sa) return Fail(sa.error());
  // A successful connect proves that someone is listening; a leftover file without a listener
  // refuses it and may be replaced.
  if (auto fd = Connect(path); fd) {
    ::close(*fd);
    return Fail("control socket " + path + " is served by another process");
  }
  ::unlink(path.c_str());
  // From here on the object owns the descriptors, so its destructor closes them on every early
  // return.
  std::unique_ptr<ControlServer> s(new ControlServer(path, controller));
  s->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Fail(Errno("socket"));
  // Only the owner may connect: the socket file is created with mode 0600.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(s->listen_fd_, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
  ::umask(old);
  if (rc != 0) return Fail(Errno("bind " + path));
  if (::listen(s->listen_fd_, 16) != 0) return Fail(Errno("listen " + path));
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stop_fd_ < 0) return Fail(Errno("eventfd"));
  return s;
}

// Does not stop Run, which still uses both descriptors; Run must have returned before this.
ControlServer::~ControlServer() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// The eventfd is not read anywhere here, so it stays readable: a Stop before Run, or while a
// client is being served, still takes effect at the next poll.
void ControlServer::Stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

void ControlServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void ControlServer::Serve(int fd) {
  // One deadline covers the whole line, so a client sending a byte at a time gets no extra time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string line;
  char buf[512];
  bool complete = false;
  // The size is checked before each read of at most 512 bytes, so line holds no more than 4096 +
  // 512 = 4608 bytes.
  while (!complete && line.size() <= kMaxLineBytes) {
    if (!WaitReadable(fd, deadline)) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      complete = true;  // end of input ends the line too
      break;
    }
    line.append(buf, size_t(n));
    if (const size_t nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      complete = true;
    }
  }
  // Checked after the cut at the newline: 4096 bytes plus a newline pass, 4097 do not.
  const std::string reply =
      line.size() > kMaxLineBytes ? "error: command longer than 4096 bytes\n" : controller_.Execute(line);
  size_t off = 0;
  while (off < reply.size()) {
    const ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

Result<std::string> SendControl(const std::string& path, const std::string& line,
                                std::chrono::milliseconds limit) {
  // The server stops at the first newline, so anything after it would be lost silently.
  if (line.find('\n') != std::string::npos) return Fail("a control command is one line");
  auto fd = Connect(path);
  if (!fd) return Fail(fd.error());
  const std::string msg = line + "\n";
  if (::send(*fd, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) {
    auto e = Errno("send to " + path);
    ::close(*fd);
    return Fail(e);
  }
  ::shutdown(*fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string reply;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(*fd, deadline)) {
      ::close(*fd);
      return Fail("no reply from " + path + " in time", common::ErrorKind::kTimeout);
    }
    const ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(*fd);
  if (reply.empty()) return Fail("empty reply from " + path);
  return reply;
}

}  // namespace linkemu
