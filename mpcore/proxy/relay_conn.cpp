/*
 * Carries relay flows over a pooled connection: the device end puts a short header in front of the
 * first payload byte, and the gateway end reads that header and turns it into a command and a
 * target. On stream types the header is handled lazily by the first Write or Read, or earlier by a
 * direct call to WriteHeader or ParseHeader; datagram types skip it. After that, both ends hand
 * bytes straight through and add them to relaxed atomic counters, which order nothing else between
 * threads.
 */
#include "mpcore/proxy/relay_conn.h"

#include "common/log.h"
#include "fmt/format.h"
#include "mpcore/proxy/address.h"

namespace mpcore::proxy {

using common::Error;
using common::Fail;
using common::Result;
using common::conn::WriteResult;

// Loops because one Read may return fewer bytes than asked. Wanting 4 bytes, getting 3 and then
// end of stream gives "unexpected EOF"; end of stream with nothing read passes through unchanged,
// as does an error of another kind. An empty `buf` succeeds without touching the connection. A
// successful Read of 0 bytes just loops again, so the end of the stream has to arrive as an error.
asio::awaitable<Result<void>> ReadFull(common::conn::StreamConn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.Read(buf.subspan(got));
    if (!r) {
      if (got > 0 && r.error().Is(common::ErrorKind::kEndOfInput)) {
        co_return Fail(Error("unexpected EOF", common::ErrorKind::kEndOfInput));
      }
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Result<void>{};
}

// ---- OutboundConn ----

OutboundConn::OutboundConn(std::unique_ptr<transport::Connection> conn, Target target, ConnType type, bool control)
    : target_(std::move(target)), control_(control), type_(type), conn_(std::move(conn)) {}

OutboundConn::~OutboundConn() = default;

asio::awaitable<Result<void>> OutboundConn::WriteHeader() {
  // `control_` wins over the target's network, so a control stream is announced as such even when
  // its target says UDP.
  const Command cmd = control_ ? Command::kControl : (target_.network == Network::kUdp ? Command::kUDP : Command::kTCP);
  const HeaderBytes h = EncodeHeader(cmd, target_.endpoint);
  auto w = co_await conn_->Write(h.span());
  if (!w.ok()) co_return Fail(*w.error);
  // The header counts as sent here, while the gateway end leaves it out of its received bytes, so
  // the two totals differ by the header's size.
  sent_.fetch_add(h.size, std::memory_order_relaxed);
  header_sent_ = true;
  co_return Result<void>{};
}

asio::awaitable<WriteResult> OutboundConn::Write(std::span<const uint8_t> buf) {
  // `header_sent_` changes only after the header write has completed, so a second Write started
  // meanwhile would send the header again; this is why one writer at a time is required.
  if (!header_sent_ && type_ != ConnType::kDatagram) {
    if (auto h = co_await WriteHeader(); !h) {
      LOG_ERROR("write header failed: {}", h.error().message());
      co_return WriteResult{0, h.error().Wrap("write header failed")};
    }
  }
  auto w = co_await conn_->Write(buf);
  sent_.fetch_add(w.bytes, std::memory_order_relaxed);
  co_return w;
}

asio::awaitable<Result<size_t>> OutboundConn::Read(std::span<uint8_t> buf) {
  auto r = co_await conn_->Read(buf);
  if (r) recv_.fetch_add(*r, std::memory_order_relaxed);
  co_return r;
}

void OutboundConn::Close() { conn_->Close(); }
// Half-closing does not write a pending header. A flow that may end without payload needs
// WriteHeader first, or the gateway sees the end of the stream instead of a target.
Result<void> OutboundConn::CloseWrite() { return conn_->CloseWrite(); }
void OutboundConn::SetReadDeadline(common::TimePoint t) { conn_->SetReadDeadline(t); }
void OutboundConn::SetWriteDeadline(common::TimePoint t) { conn_->SetWriteDeadline(t); }
common::conn::Endpoint OutboundConn::LocalAddr() const { return conn_->LocalAddr(); }
common::conn::Endpoint OutboundConn::RemoteAddr() const { return conn_->RemoteAddr(); }

// ---- InboundConn ----

InboundConn::InboundConn(std::unique_ptr<transport::Connection> conn, InboundOptions options)
    : conn_id_(conn->ConnID()), options_(std::move(options)), conn_(std::move(conn)) {}

InboundConn::~InboundConn() = default;

// Takes the header field by field with exact reads, so the first payload byte stays in the
// connection for the next Read. With no options an IPv4 header is 3 + 4 + 2 + 1 + 2 = 12 bytes, an
// IPv6 one 24. Bytes consumed before a failure are not put back, so a second call would start in
// the middle of the header; close the connection instead.
asio::awaitable<Result<void>> InboundConn::ParseHeader() {
  auto& c = *conn_;
  uint8_t b[16];
  auto one = std::span<uint8_t>(b, 1);
  if (auto r = co_await ReadFull(c, one); !r) co_return Fail(r.error().Wrap("read version failed"));
  if (b[0] != kHeaderVersion) co_return Fail(fmt::format("unsupported version: {}", b[0]));
  if (auto r = co_await ReadFull(c, one); !r) co_return Fail(r.error().Wrap("read command failed"));
  // `one` views `b[0]`, which each following read overwrites, so the command is copied out now.
  const uint8_t command = b[0];
  if (auto r = co_await ReadFull(c, one); !r) co_return Fail(r.error().Wrap("read address type failed"));
  ipcidr::IP ip;
  if (b[0] == kAddrTypeIPv4) {
    if (auto r = co_await ReadFull(c, std::span<uint8_t>(ip.bytes.data(), 4)); !r) {
      co_return Fail(r.error().Wrap("read ipv4 failed"));
    }
    ip.len = 4;
  } else if (b[0] == kAddrTypeIPv6) {
    if (auto r = co_await ReadFull(c, std::span<uint8_t>(ip.bytes.data(), 16)); !r) {
      co_return Fail(r.error().Wrap("read ipv6 failed"));
    }
    ip.len = 16;
  } else {
    co_return Fail("unsupport address type");
  }
  // The decoder may rewrite both the bytes and the length of `ip`. It also runs for control
  // streams, so its error ends those too, although they skip the blocked test below.
  if (options_.decoder) {
    if (auto d = options_.decoder(ip); !d) co_return Fail(d.error());
  }
  // A control stream names no destination (0.0.0.0 port 0): only relayed flows are tested.
  if (command != static_cast<uint8_t>(Command::kControl) && IsBlockedIP(ip.span())) {
    co_return Fail("blocked ip: " + BytesList(ip.span()));
  }
  if (auto r = co_await ReadFull(c, std::span<uint8_t>(b, 2)); !r) co_return Fail(r.error().Wrap("read port failed"));
  // The port is in network byte order: bytes 0x01 0xBB give 256 + 187 = 443.
  const auto port = static_cast<uint16_t>(b[0] << 8 | b[1]);
  if (auto r = co_await ReadFull(c, one); !r) co_return Fail(r.error().Wrap("read opt failed"));
  const int options = b[0];
  // A length is one byte, so 255 bytes hold the longest value. Option values are read only to get
  // past them; each overwrites the one before.
  uint8_t value[255];
  for (int i = 0; i < options; ++i) {
    if (auto r = co_await ReadFull(c, one); !r) co_return Fail(r.error().Wrap("read tlv type failed"));
    if (auto r = co_await ReadFull(c, one); !r) co_return Fail(r.error().Wrap("read tlv length failed"));
    if (auto r = co_await ReadFull(c, std::span<uint8_t>(value, b[0])); !r) {
      co_return Fail(r.error().Wrap("read tlv value failed"));
    }
  }
  if (auto r = co_await ReadFull(c, std::span<uint8_t>(b, 2)); !r) co_return Fail(r.error().Wrap("read CRLF failed"));
  if (b[0] != '\r' || b[1] != '\n') {
    co_return Fail("read CRLF failed: end mark is " + BytesList(std::span<const uint8_t>(b, 2)) + ", not CR LF");
  }
  // Results are stored only once the end mark has matched, so after a failure `command()` is still
  // 0 and `header_parsed()` false.
  command_ = command;
  // Commands other than UDP, unknown ones included, get the TCP network; check `command()` before
  // relying on it.
  target_ = Target{command == static_cast<uint8_t>(Command::kUDP) ? Network::kUdp : Network::kTcp,
                   common::conn::Endpoint(ToAddress(ip), port)};
  header_parsed_ = true;
  co_return Result<void>{};
}

Result<void> InboundConn::HandleOpt(int, std::span<const uint8_t>) { return {}; }

asio::awaitable<Result<size_t>> InboundConn::Read(std::span<uint8_t> buf) {
  if (!header_parsed_ && options_.connType != ConnType::kDatagram) {
    if (auto h = co_await ParseHeader(); !h) {
      LOG_ERROR("parse header failed: {}", h.error().message());
      co_return Fail(h.error().Wrap("parse header failed"));
    }
  }
  auto r = co_await conn_->Read(buf);
  if (r) recv_.fetch_add(*r, std::memory_order_relaxed);
  co_return r;
}

// Does not wait for the request header, and the relay sends no header of its own in this
// direction.
asio::awaitable<WriteResult> InboundConn::Write(std::span<const uint8_t> buf) {
  auto w = co_await conn_->Write(buf);
  sent_.fetch_add(w.bytes, std::memory_order_relaxed);
  co_return w;
}

void InboundConn::Close() { conn_->Close(); }
Result<void> InboundConn::CloseWrite() { return conn_->CloseWrite(); }
void InboundConn::SetReadDeadline(common::TimePoint t) { conn_->SetReadDeadline(t); }
void InboundConn::SetWriteDeadline(common::TimePoint t) { conn_->SetWriteDeadline(t); }
common::conn::Endpoint InboundConn::LocalAddr() const { return conn_->LocalAddr(); }
common::conn::Endpoint InboundConn::RemoteAddr() const { return conn_->RemoteAddr(); }

}  // namespace mpcore::proxy
