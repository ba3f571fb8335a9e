// Relayed UDP: relay UDP frames (codec.h) over a relay connection, as an addressed packet
// connection.
//
// Over a stream the frames follow the relay header back to back and writes are batched by the
// process-wide limits (settings.h): a write flushes when the connection is a datagram flow, when
// the waiting bytes reach MaxSndBuffer, when MaxDist frames wait, or when the last flush is older
// than Timeout; a flush task started by the first write (when Timeout > 0) flushes frames left
// waiting for more than twice Timeout, once per Timeout. Over a datagram flow every frame is one
// message, written at once. DNS replies to or from port 53 are offered to the sniffing queue
// while sniffing is on.
//
// PacketEncryptConn obfuscates the frame addresses with the obfuscation sign (address.h): IPv4
// only; it batches and runs the flush task as PacketConn does.
//
// One executor (strand) owns a connection: WriteTo and the flush task take the connection's
// lock (an asynchronous one, held across the flush write); ReadFrom is used by one task at a
// time. Close ends the flush task and closes the relay connection; frames still waiting are not
// written; Close may be called again.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/proxy/codec.h"
#include "mpcore/proxy/relay_conn.h"

namespace mpcore::proxy {

// The flush task's clock tick.
class FlushTicker {
 public:
  virtual ~FlushTicker() = default;
  // Waits for the next tick; false once Stop was called.
  virtual asio::awaitable<bool> Next() = 0;
  virtual void Stop() = 0;
};
using TickerFactory = std::function<std::unique_ptr<FlushTicker>(asio::any_io_executor, common::Duration period)>;

// A ticker on the executor's steady timer.
std::unique_ptr<FlushTicker> SteadyTicker(asio::any_io_executor ex, common::Duration period);

struct PacketConnOptions {
  const common::Clock* clock = &common::DefaultClock();
  TickerFactory ticker = &SteadyTicker;
  // Applied to every frame address read, before the blocked-address test.
  AddressDecoder decoder;
};

class PacketConn : public common::conn::PacketConn {
 public:
  // `conn`: the relay connection (an OutboundConn on the device, an InboundConn at the gateway).
  // `default_target`: where Write sends (the OutboundConn's target).
  PacketConn(ConnType type, std::unique_ptr<RelayConn> conn,
             std::optional<common::conn::Endpoint> default_target = std::nullopt, PacketConnOptions options = {});
  ~PacketConn() override;
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // Appends one frame and flushes by the rules above. Returns the payload length, or an error:
  // "payload length too large" (above 65514 bytes), "invalid ipv4 address" (obfuscating, IPv6),
  // or the flush's write error (the frames stay and go out with the next flush). A refused frame
  // leaves the waiting frames as they were.
  asio::awaitable<common::Result<size_t>> WriteTo(std::span<const uint8_t> payload, common::conn::Endpoint to) override;
  // Reads one frame; its payload goes to the start of `buf`. Errors as ParseFrameHead's (the plain
  // end-of-stream error between frames), "read payload failed: ..." and "short buffer" when the
  // payload is longer than `buf` (nothing is consumed then).
  asio::awaitable<common::Result<common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override;
  // WriteTo the default target ("no default target" without one).
  asio::awaitable<common::Result<size_t>> Write(std::span<const uint8_t> payload);
  asio::awaitable<common::Result<size_t>> NoTarget();
  // ReadFrom without the address.
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf);
  // One frame into a new buffer of exactly its payload's length, with its address; without the
  // blocked-address test and without DNS sniffing (nothing in the daemon calls it).
  struct Packet {
    std::vector<uint8_t> payload;
    common::conn::Endpoint from;
  };
  asio::awaitable<common::Result<Packet>> ReadPacket();

  void Close() override;
  void SetReadDeadline(common::TimePoint t) override;
  void SetWriteDeadline(common::TimePoint t) override;
  common::conn::Endpoint LocalAddr() const override;
  common::conn::Endpoint RemoteAddr() const;

  ConnType conn_type() const;
  RelayConn& relay();
  // Frames waiting for a flush (for tests).
  size_t PendingFrames() const;
  size_t PendingBytes() const;
  bool FlushTaskRunning() const;

 protected:
  // The obfuscation sign: frame addresses are obfuscated on write and decoded on read.
  void SetSign(std::vector<uint8_t> sign);

 private:
  struct Core;
  static asio::awaitable<void> Watch(std::shared_ptr<Core> core, common::Duration period);
  asio::awaitable<common::Result<common::conn::PacketRead>> ReadFrame(std::span<uint8_t> buf, bool relay_checks);
  static asio::awaitable<common::Result<common::conn::PacketRead>> ReadDatagram(std::shared_ptr<Core> core,
                                                                                std::span<uint8_t> buf, bool checks);
  static asio::awaitable<common::Result<common::conn::PacketRead>> ReadStream(std::shared_ptr<Core> core,
                                                                              std::span<uint8_t> buf, bool checks);
  static asio::awaitable<common::Result<common::conn::PacketRead>> ReadRest(std::shared_ptr<Core> core,
                                                                            std::span<uint8_t> buf, bool checks);
  std::shared_ptr<Core> core_;
};

class PacketEncryptConn final : public PacketConn {
 public:
  PacketEncryptConn(ConnType type, std::unique_ptr<RelayConn> conn, std::vector<uint8_t> sign,
                    std::optional<common::conn::Endpoint> default_target = std::nullopt,
                    PacketConnOptions options = {});
};

// The obfuscating UDP relay of one flow: obfuscates `dst` (IPv4 only, "invalid ipv4 address"
// otherwise; nothing is built then), builds the OutboundConn to the obfuscated destination over
// `conn` and the PacketEncryptConn over it. Returns the connection and the obfuscated destination.
struct EncryptDial {
  std::unique_ptr<PacketEncryptConn> conn;
  common::conn::Endpoint obfuscated;
};
common::Result<EncryptDial> DialEncryptPacket(const common::conn::Endpoint& dst,
                                              std::unique_ptr<transport::Connection> conn, bool datagram,
                                              std::span<const uint8_t> sign, PacketConnOptions options = {});

}  // namespace mpcore::proxy
