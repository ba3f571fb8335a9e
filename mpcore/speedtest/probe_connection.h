// One probe connection: a UDP socket of the path metric service that probes every probe
// reflector address at the fast interval, settles on the best address after a while, and from
// then on probes that address (and the second-tier address when it has one) at the normal
// interval. Replies are matched, timed and counted by the connection's MsgHandler.
//
// The socket is opened by the caller (bound to an interface, or to a mode's source port, or a
// SOCKS5 UDP association) and owned by the connection. One thread per connection serves the socket with poll(); Stop() wakes
// it and waits for it, so nothing outlives the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "mpcore/speedtest/acc_notify.h"
#include "mpcore/speedtest/config/metric_config.h"
#include "mpcore/speedtest/metric_message.h"
#include "mpcore/speedtest/msg_handler.h"
#include "mpcore/speedtest/probe_socket.h"

namespace mpcore::speedtest {

// The service-wide best probe address: the first connection that chooses one fixes it for every
// connection until the probe addresses change. A leaf lock: nothing is called while it is held.
class SharedBestProbeAddr {
 public:
  std::string Get() const;
  // Sets `addr` when no address is set (logged); returns the address in force.
  std::string Offer(const std::string& addr);
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string addr_;
};

struct ProbeConnectionOptions {
  std::string name;     // interface name or mode name; sent as Device
  std::string mode;     // "Direct" or the mode name
  int if_type = 0;
  config::MsgProbeConfig probe;  // intervals; a non-positive value falls back to 200 ms, 1 s, 3 s
  config::MsgCheckConfig check;  // DetectTimeout
  std::vector<std::string> probe_addrs;  // "ip:port"
  std::string t2acc_addr;                // empty: no second-tier probing
  size_t max_datagram = 1024;            // replies longer than this are cut and fail to decode
  SharedBestProbeAddr* shared_best = nullptr;  // none: the connection's own choice stands
  AccNotifySink* notify = nullptr;             // told the address a selection settles on
};

class ProbeConnection {
 public:
  // Takes ownership of the bound UDP socket `fd`.
  ProbeConnection(int fd, ProbeConnectionOptions options, MetricOutputSink* sink = nullptr);
  ProbeConnection(std::unique_ptr<ProbeSocket> socket, ProbeConnectionOptions options, MetricOutputSink* sink = nullptr);
  ~ProbeConnection();
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;

  MsgHandler& handler() { return handler_; }
  // Starts the connection's thread. Fails when it already runs or cannot be started.
  [[nodiscard]] common::Result<void> Start();
  // Ends the thread and closes the socket; safe to call more than once.
  void Stop();

  std::string GetBestRemoteAddr() const;
  // New probe addresses: probing starts again at the fast interval.
  void SetProbeAddrs(const std::vector<std::string>& addrs);
  std::string LocalAddr() const { return local_addr_; }

 private:
  void Run();
  void ProbePass(TimePoint now);
  void SendTo(const std::string& addr, bool t2, TimePoint now);
  void ReadReplies();
  // Settles on the best probe address; false when there is none to take yet.
  bool Select();

  std::unique_ptr<ProbeSocket> sock_;
  int stop_fd_ = -1;
  ProbeConnectionOptions opt_;
  std::string local_addr_;
  MsgHandler handler_;
  MessagePacker packer_;
  std::thread thread_;
  mutable std::mutex mu_;  // probe addresses, best address, the reset mark
  std::vector<std::string> probe_addrs_;
  std::string best_;
  bool reset_ = false;
  std::string last_err_;
};

}  // namespace mpcore::speedtest
