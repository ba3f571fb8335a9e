// A scripted HTTPS registration server for tests: answers POSTs per path from a script of
// replies (status and body), records every request, and serves on its own thread, optionally
// inside a network namespace, until destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tools::regserver {

struct Reply {
  int status = 200;
  std::string body;
};

struct Request {
  std::string path;
  std::string body;
  std::string host;  // the Host header
};

struct Options {
  std::string netns;  // "" = the caller's namespace
  std::string bind_ip = "127.0.0.1";
  int port = 0;       // 0: chosen by the system
  std::string cert_pem;  // leaf, then intermediate
  std::string key_pem;
};

class RegServer {
 public:
  virtual ~RegServer() = default;
  virtual uint16_t port() const = 0;
  // Queues `reply` for the next request to `path`; once a path's queue is empty its last reply
  // is repeated; a path never scripted answers 404 with an empty body.
  virtual void Script(const std::string& path, Reply reply) = 0;
  // Forgets the replies scripted for `path`.
  virtual void Clear(const std::string& path) = 0;
  virtual std::vector<Request> Requests() const = 0;
};

[[nodiscard]] common::Result<std::unique_ptr<RegServer>> StartRegServer(const Options& options);

// The envelope {"code":code,"message":message,"data":data} with `data` raw JSON.
std::string Envelope(int code, const std::string& message, const std::string& data = "null");

}  // namespace tools::regserver
