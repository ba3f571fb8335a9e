/*
 * Writes a probe frame on every tick and logs a round-trip time for every echo read back from the
 * same TCP stream. Start runs a writer and a reader thread that share one cancel token, so Stop or
 * the end of the reader ends both, while a failed write is only logged and the next tick tries
 * again. The reader takes a header, checks its length, takes the payload, and subtracts the echoed
 * timestamp from the wall clock.
 */
#include "synprobe/metric_conn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/text.h"

namespace synprobe {

using common::Fail;
using common::Result;
using common::log::Level;

LogSink ProcessLogSink() {
  return [](Level level, const std::string& line) {
    if (common::log::Enabled(level)) common::log::Write(level, __FILE__, __LINE__, line);
  };
}

std::string SockAddrText(int fd, bool local) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                       : ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // A failed lookup, such as the peer of an unconnected socket, and any address that is not IPv4
  // both give "<nil>".
  if (rc != 0 || sa.sin_family != AF_INET) return "<nil>";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

MetricConn::MetricConn(mpcore::utils::UniqueFd fd, MetricConnOptions options)
    : fd_(std::move(fd)), options_(std::move(options)) {
  // The cancellation's descriptor is made now: a process out of descriptors fails at start-up,
  // not in a wait that would then never see the cancellation.
  if (ctx_.Fd() < 0) std::abort();
  // The sink must be filled in before the first line is logged, because Log calls it without a
  // check.
  if (!options_.sink) options_.sink = ProcessLogSink();
  local_addr_ = SockAddrText(fd_.get(), true);
}

void MetricConn::Log(Level level, const std::string& line) const { options_.sink(level, line); }

int64_t MetricConn::WallNow() const {
  return options_.wall_now_ns ? options_.wall_now_ns() : common::WallNowNanos();
}

void MetricConn::Start(int64_t /*count*/, Duration interval) {
  // StartWriter divides by the interval when it catches up, so zero must not get that far.
  if (interval <= Duration::zero()) {
    Log(Level::kError, fmt::format("Conn {} {} invalid ping interval {}", local_addr_, options_.name,
                                   common::FormatDuration(interval)));
    ctx_.Cancel();
    return;
  }
  std::thread writer([&] { StartWriter(interval); });
  std::thread reader([&] { StartReader(); });
  // Returns on Stop or when the reader gives up. Both joins then finish, because the threads'
  // waits also watch the token.
  ctx_.Wait();
  writer.join();
  reader.join();
}

void MetricConn::Stop() { ctx_.Cancel(); }

void MetricConn::StartWriter(Duration interval) {
  Log(Level::kInfo, fmt::format("Conn {} {} Enter StartWriter Goroutine", local_addr_, options_.name));
  using Steady = std::chrono::steady_clock;
  // The first frame goes out one interval after the start, not at once.
  auto next = Steady::now() + interval;
  while (!ctx_.WaitUntil(next)) {
    SendMetricMsg();
    next += interval;
    const auto now = Steady::now();
    // Skips ahead to the next tick still to come, keeping the original rhythm instead of sending a
    // burst. With an interval of 100 ms, `next` at 200 and `now` at 450, it adds (2 + 1) * 100 and
    // the next frame goes at 500.
    if (next <= now) next += ((now - next) / interval + 1) * interval;  // drop missed ticks
  }
  Log(Level::kInfo, fmt::format("Conn {} {} Exit StartWriter Goroutine", local_addr_, options_.name));
}

void MetricConn::SendMetricMsg() {
  // Taken before packing and writing, so any wait for room in the send buffer counts towards the
  // round-trip time.
  const int64_t send_time = WallNow();
  const uint64_t id = GenerateMsgID();
  pack::MetricRequestMsg req{pack::NewMetricMsg(id, send_time, options_.name, options_.length)};
  auto bytes = pack::MsgPacker::Pack(req.Msg);
  if (!bytes) {
    Log(Level::kError, fmt::format("probe conn {} {} pack message err: {}", local_addr_, options_.name,
                                   bytes.error().message()));
    return;
  }
  if (auto w = WriteAll(*bytes); !w) {
    // Cancellation is the normal end of a run, so it is not logged as a send error.
    if (w.error().Is(common::ErrorKind::kCanceled)) return;
    const std::string& text = w.error().message();
    // The same error text on later ticks is logged once, until a different one appears.
    if (!last_err_ || *last_err_ != text) {
      Log(Level::kError, fmt::format("Conn {} {} send probe msg id {} to {} err: {}", local_addr_,
                                     options_.name, id, options_.probe_addr, text));
    }
    last_err_ = text;
  }
}

Result<void> MetricConn::WriteAll(const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A stream socket may take only part of a frame, so the loop goes on from `off` until all of
    // it is written.
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits without a time limit for room or cancellation; without the second descriptor, Stop
      // could not end a write to a peer that has stopped reading. A socket error also wakes the
      // poll, and the next send reports it.
      pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {ctx_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(std::strerror(errno));
      if (fds[1].revents) return Fail("canceled", common::ErrorKind::kCanceled);
      continue;
    }
    return Fail(std::strerror(errno));
  }
  return {};
}

Result<std::vector<uint8_t>> MetricConn::ReadExact(size_t n) {
  // The buffer is allocated before anything arrives, so a length from the peer must be bounded
  // before it is passed in.
  std::vector<uint8_t> buf(n);
  size_t off = 0;
  while (off < n) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ctx_.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    if (fds[1].revents) return Fail("canceled", common::ErrorKind::kCanceled);
    ssize_t r = ::recv(fd_.get(), buf.data() + off, n - off, MSG_DONTWAIT);
    // Zero bytes means the peer closed the stream. Before the first byte that is a plain end of
    // input; after it, the piece being read was cut short.
    if (r == 0)
      return Fail(off == 0 ? common::Error::EndOfInput()
                           : common::Error("unexpected EOF", common::ErrorKind::kEndOfInput));
    if (r < 0) {
      // Readiness from poll is only a hint, so a receive that finds nothing goes back to waiting.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(std::strerror(errno));
    }
    off += size_t(r);
  }
  return buf;
}

void MetricConn::StartReader() {
  Log(Level::kInfo, fmt::format("Conn {} {} Enter StartReader Goroutine", local_addr_, options_.name));
  while (!ctx_.Cancelled()) {
    auto raw = ReadExact(pack::MsgPacker::GetHeaderLen());
    if (!raw) {
      if (!raw.error().Is(common::ErrorKind::kCanceled))
        Log(Level::kError, fmt::format("Conn {} {} read message header err: {}", local_addr_, options_.name,
                                       raw.error().message()));
      break;
    }
    auto hdr = pack::MsgPacker::UnpackHdr(*raw);
    if (!hdr) {
      Log(Level::kError, fmt::format("Conn {} {} unpack message header err: {}", local_addr_, options_.name,
                                     hdr.error().message()));
      break;
    }
    // The length comes from the peer: an echo of ours is never longer than our own frames.
    if (hdr->DataLen > MaxEchoDataLen()) {
      Log(Level::kError, fmt::format("Conn {} {} unpack message header err: data length {} exceeds {}",
                                     local_addr_, options_.name, hdr->DataLen, MaxEchoDataLen()));
      break;
    }
    if (hdr->DataLen != 0) {
      auto rest = ReadExact(hdr->DataLen);
      if (!rest) {
        // The header is already known here, so the lost echo is logged with its ID and send time.
        if (!rest.error().Is(common::ErrorKind::kCanceled)) MetricMsgErr(*hdr, rest.error());
        break;
      }
    }
    // Both times come from the wall clock, so a clock change while the frame is under way shifts
    // the result and can make it negative.
    MetricMsgOutput(*hdr, Duration(WallNow() - hdr->TimestampNs));
  }
  // However the loop ended, this releases Start and stops the writer, which would otherwise go on
  // sending with nobody reading the echoes.
  ctx_.Cancel();
  Log(Level::kInfo, fmt::format("Conn {} {} Exit StartReader Goroutine", local_addr_, options_.name));
}

void MetricConn::MetricMsgOutput(const pack::MetricMsgHeader& hdr, Duration rtt) {
  // The timestamp is logged in milliseconds: 1500000000 ns appears as 1500.
  Log(Level::kInfo,
      fmt::format("local {} probe {} from {} id {} timestamp {} rtt {}", local_addr_, options_.probe_addr,
                  options_.name, hdr.ID, hdr.TimestampNs / 1'000'000, common::FormatDuration(rtt)));
}

void MetricConn::MetricMsgErr(const pack::MetricMsgHeader& hdr, const common::Error& err) {
  Log(Level::kInfo, fmt::format("local {} probe {} id {} timestamp {} rtt timeout, err: {}", local_addr_,
                                options_.probe_addr, hdr.ID, hdr.TimestampNs / 1'000'000, err.message()));
}

}  // namespace synprobe
