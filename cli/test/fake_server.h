// Test fixtures: a recording fake HTTP server on 127.0.0.1 (port 0) that answers every request
// with a canned reply, and a runner for the real pathctl binary.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cli::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // names match regardless of letter case
  std::string body;
  std::optional<std::string> Header(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const { return headers.count(name); }
};

struct CannedReply {
  int status = 200;
  std::optional<std::string> content_type = "application/json; charset=UTF-8";  // none when absent
  std::string body;
};

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", as given to --hostname.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetReply(CannedReply reply);
  // While holding, requests are recorded and then wait until Release() before replying.
  void Hold();
  void Release();
  std::vector<RecordedRequest> Requests() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  CannedReply reply_;
  std::vector<RecordedRequest> requests_;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `binary` with `args` and the given environment (nothing else inherited), feeding `input`
// on standard input. `argv0` names the program (defaults to the binary path).
RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input = "",
                     const std::string& argv0 = "");

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `text` to `relative` (parent folders made) and returns the full path.
  std::string Write(const std::string& relative, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace cli::test
