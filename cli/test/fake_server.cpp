/*
 * Answers HTTP requests with a canned reply from a background thread while recording them, runs a
 * program as a child with piped standard streams, and makes temporary directories. The request
 * handler and the test thread share the reply, the hold flag and the request list under one mutex,
 * and a condition variable parks handlers while the server is held. A test sets the reply first,
 * runs the program, and then reads the recorded requests. The runner returns once both output
 * pipes have closed and the child has been reaped.
 */
#include "cli/test/fake_server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace cli::test {

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

FakeServer::FakeServer() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back(RecordedRequest{req.method, req.path, req.headers, req.body});
    // The request is recorded before this wait, so a test can see it while it is held. Waiting
    // gives up mu_, which lets SetReply and Release run, and reply_ is read only afterwards.
    cv_.wait(lock, [this] { return !holding_; });
    res.status = reply_.status;
    if (reply_.content_type) {
      res.set_content(reply_.body, reply_.content_type->c_str());
    } else {
      // Setting the body directly adds no Content-Type header, which set_content would do.
      res.body = reply_.body;
    }
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop runs would be lost; wait for the loop to start.
  while (!server_.is_running()) std::this_thread::yield();
}

FakeServer::~FakeServer() {
  // A handler still parked in the wait would keep the server thread from ending, and join() would
  // hang.
  Release();
  server_.stop();
  thread_.join();
}

void FakeServer::SetReply(CannedReply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

void FakeServer::Hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FakeServer::Release() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it without the lock.
  return requests_;
}

RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     const std::string& argv0) {
  // A program that exits without reading its input must not kill the test with SIGPIPE.
  static const bool kIgnorePipe = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)kIgnorePipe;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end of
  // its own input would never see that input end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // Only the name the program sees changes; the file that runs is still `binary`.
  std::vector<std::string> argv_text{argv0.empty() ? binary : argv0};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here on.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; while it held a write end, reading that output would never
  // reach its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");

  // Feed standard input, then read both outputs until they close.
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  RunResult result;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  // All three streams are served together, because a child blocked on a full output pipe may stop
  // reading its input, and both sides would then wait forever.
  while (open[0] || open[1] || in_fd >= 0) {
    pollfd p[3];
    int n = 0;
    // Maps a poll slot back to its stream: once standard output has closed, slot 0 is stream 1
    // (errors) and slot 1 is stream 2 (input).
    int map[3];
    for (int i = 0; i < 2; ++i) {
      if (open[i]) {
        p[n] = {fds[i], POLLIN, 0};
        map[n++] = i;
      }
    }
    if (in_fd >= 0) {
      p[n] = {in_fd, POLLOUT, 0};
      map[n++] = 2;
    }
    if (poll(p, static_cast<nfds_t>(n), -1) < 0) continue;
    for (int j = 0; j < n; ++j) {
      if (p[j].revents == 0) continue;
      if (map[j] == 2) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, such as one to a child that has exited, drops the rest of the input.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t r = read(p[j].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[map[j]]->append(buf, static_cast<size_t>(r));
      } else {
        close(p[j].fd);
        open[map[j]] = false;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as 128 plus its number, so signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pathctl-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failure there instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& text) const {
  std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << text;
  return full.string();
}

}  // namespace cli::test
