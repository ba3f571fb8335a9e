// The UDP side of the shim: every datagram of a new (client, destination) pair opens a flow whose
// connection goes to the handler; later datagrams of the pair queue on that connection. Replies
// written to the connection leave as datagrams from the destination to the client.
//
// Threads: Deliver and Close may be called from any thread; the connections belong to the
// executor given to New (their operations run there). The handler is called by Deliver, on the
// caller's thread, and must not wait.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/conn/conn.h"

namespace tunstack::core::nat {

struct UdpFlowsConfig {
  size_t max_flows = 4096;        // open flows; a datagram of a new pair beyond it is dropped
  size_t queue_datagrams = 256;   // datagrams waiting per flow; beyond, new ones are dropped
  size_t max_queued_bytes = 32u << 20;  // datagram bytes waiting in all flows together
  uint8_t ttl = 64;               // of the replies
};

class UdpFlowState;

class UdpFlows : public std::enable_shared_from_this<UdpFlows> {
 public:
  using Output = std::function<bool(std::vector<uint8_t>)>;
  using Handler = std::function<void(std::unique_ptr<::common::conn::PacketConn> conn,
                                     ::common::conn::Endpoint client, ::common::conn::Endpoint destination)>;

  static std::shared_ptr<UdpFlows> New(asio::any_io_executor executor, UdpFlowsConfig config, Output output,
                                       Handler handler);

  enum class Delivery : uint8_t {
    kQueued,   // to an open flow
    kOpened,   // a new flow, handed to the handler
    kRefused,  // a new flow beyond max_flows
    kDropped,  // a queue is full (the flow's or all flows' bytes), or the flows are closed
  };
  Delivery Deliver(const ::common::conn::Endpoint& client, const ::common::conn::Endpoint& destination,
                   std::span<const uint8_t> payload);

  // Ends every flow: their reads fail, their writes send nothing; later datagrams are dropped.
  // Idempotent.
  void Close();

  size_t Flows() const;
  size_t QueuedBytes() const { return queued_bytes_.load(); }
  uint64_t RepliesSent() const { return replies_sent_.load(); }

 private:
  friend class UdpFlowState;
  friend class UdpFlowConn;
  UdpFlows(asio::any_io_executor executor, UdpFlowsConfig config, Output output, Handler handler)
      : executor_(std::move(executor)), config_(config), output_(std::move(output)), handler_(std::move(handler)) {}

  using Key = std::array<uint8_t, 36>;  // client address (16, IPv4 mapped), port, destination, port
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static Key MakeKey(const ::common::conn::Endpoint& client, const ::common::conn::Endpoint& destination);
  void Remove(const Key& key, const UdpFlowState* state);
  // Sends one reply datagram; false once closed or when the packet cannot be built or queued.
  bool Send(const ::common::conn::Endpoint& from, const ::common::conn::Endpoint& to,
            std::span<const uint8_t> payload);

  asio::any_io_executor executor_;
  UdpFlowsConfig config_;
  Output output_;
  Handler handler_;
  mutable std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<UdpFlowState>, KeyHash> flows_;  // under mu_
  bool closed_ = false;                                                    // under mu_
  std::atomic<uint16_t> ident_{0};
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<uint64_t> replies_sent_{0};
};

}  // namespace tunstack::core::nat
