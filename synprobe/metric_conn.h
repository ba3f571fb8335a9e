// synprobe's probing engine: on a connected, interface-bound TCP socket it writes one probe frame
// per interval tick and logs every echo with the round-trip time carried by the echo itself (the
// frame holds its send time). Echoes are not matched to frames; there is no list of pending ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "mpcore/utils/unique_fd.h"
#include "synprobe/pack/msg_packer.h"

namespace synprobe {

using common::Duration;

// Where the connection's lines go; by default the process logger.
using LogSink = std::function<void(common::log::Level, const std::string&)>;
LogSink ProcessLogSink();

// The text of a local or remote socket address as "ip:port".
std::string SockAddrText(int fd, bool local);

class IMetricConn {
 public:
  virtual ~IMetricConn() = default;
  virtual void Start(int64_t count, Duration interval) = 0;
  virtual void Stop() = 0;
};

struct MetricConnOptions {
  std::string name;                      // interface name: Device of each frame and log lines
  std::string probe_addr;                // the -c text, for log lines
  Duration timeout{0};                   // -w; kept, not used by TCP probing
  int64_t length = 0;                    // payload length of each frame
  LogSink sink;                          // empty: the process logger
  std::function<int64_t()> wall_now_ns;  // empty: the system's wall clock
};

class MetricConn final : public IMetricConn {
 public:
  // Takes the connected socket. The connection never closes it while probing; it is closed when
  // the connection is destroyed.
  MetricConn(mpcore::utils::UniqueFd fd, MetricConnOptions options);

  // Runs the writer and the reader until Stop() or until the reader fails (end of stream, a
  // broken connection, an undecodable or oversized echo). `count` is not used; `interval` must be
  // positive (a non-positive one ends probing at once). Returns after both tasks have ended.
  void Start(int64_t count, Duration interval) override;
  // Ends probing; harmless before Start, after the end and when repeated. Any thread.
  void Stop() override;

  // Builds and writes one frame (IDs 1, 2, 3, ...; an ID is used even when its write fails).
  void SendMetricMsg();
  uint64_t GenerateMsgID() { return id_generator_++; }
  const std::string& local_addr() const { return local_addr_; }

  // The largest DataLen an echo may carry: that of our own frames.
  uint64_t MaxEchoDataLen() const { return pack::DataLenFor(options_.length); }

 private:
  void StartWriter(Duration interval);
  void StartReader();
  // Reads exactly n bytes; fails with the stream's end, the socket's error or a cancellation.
  common::Result<std::vector<uint8_t>> ReadExact(size_t n);
  common::Result<void> WriteAll(const std::vector<uint8_t>& bytes);
  void MetricMsgOutput(const pack::MetricMsgHeader& hdr, Duration rtt);
  void MetricMsgErr(const pack::MetricMsgHeader& hdr, const common::Error& err);
  void Log(common::log::Level level, const std::string& line) const;
  int64_t WallNow() const;

  mpcore::utils::UniqueFd fd_;
  MetricConnOptions options_;
  std::string local_addr_;
  common::async::CancelToken ctx_;  // ends the run; its descriptor is polled with the socket
  uint64_t id_generator_ = 1;            // writer only
  std::optional<std::string> last_err_;  // writer only
};

}  // namespace synprobe
