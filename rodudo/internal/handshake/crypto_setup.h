// The crypto handshake as the session sees it: the CryptoSetup interface, the crypto stream it
// runs over, the queue on which it announces new encryption levels, and the client's settings.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"
#include "rodudo/internal/handshake/connection_parameters_manager.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::handshake {

// Every AEAD is a sealer; the packer uses Overhead and Seal.
using Sealer = crypto::AEAD;

// The crypto stream (stream 1) as a blocking byte stream.
class CryptoStream {
 public:
  virtual ~CryptoStream() = default;
  // Blocks until at least one byte is available; an error (or 0) once the stream was closed.
  [[nodiscard]] virtual common::Result<size_t> Read(std::span<uint8_t> out) = 0;
  [[nodiscard]] virtual common::Result<void> Write(std::span<const uint8_t> data) = 0;
  // Ends the stream both ways; wakes a blocked Read. Safe from any thread, more than once.
  virtual void Close() = 0;
};

// The session's queue of new encryption levels. It has room for two levels, so Put never
// waits in a handshake (at most two levels are put before it is closed).
class LevelQueue {
 public:
  explicit LevelQueue(size_t capacity = 2) : capacity_(capacity) {}
  // Appends a level; false when the queue is closed or full (the level is then dropped).
  bool Put(protocol::EncryptionLevel level);
  void Close();
  bool Closed() const;
  // Waits for the next level; none once the queue is closed and empty.
  std::optional<protocol::EncryptionLevel> Receive();
  // The next level without waiting; none when empty.
  std::optional<protocol::EncryptionLevel> TryReceive();
  // Called (without the queue's lock) after every Put and Close, e.g. to wake a session loop.
  void SetListener(std::function<void()> listener);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::EncryptionLevel> levels_;
  size_t capacity_;
  bool closed_ = false;
  std::function<void()> listener_;
};

// The client's requested settings, filled by the session setup from its configuration.
struct TransportParameters {
  SchRunningMode SchRunMode = LowRTTFirst;
  std::string CongRunMode;
  CheckPathParams CheckPathConfig;
  bool DisableConnectionFlowControl = false;
  bool RequestConnectionIDTruncation = false;
  bool CacheHandshake = false;
  bool DisablePacing = false;
  bool DisableReinject = false;
  bool EnableEnhancedDatagram = false;
  bool EnableSinglePathSmoothing = false;
  float DelayFactor = 0;
  uint32_t JitterDelay = 0;
  uint32_t PathIdleTimeout = 0;
  bool IgnorePotentiallyFailed = false;
  bool EnableDatagramRetransmit = false;
  Duration MaxDelayUntilFailed{0};
  Duration MinDelayUntilLost{0};
  double TimeReorderingFraction = 0;
  FastSwitchingParams FastSwitchingConfig;
  std::string ClientVersion;
  // Folder of the handshake cache files (the current directory when empty).
  std::string CacheDir;
};

struct OpenResult {
  std::span<const uint8_t> plaintext;
  protocol::EncryptionLevel level = protocol::EncryptionUnspecified;
};

class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;
  // Switches protection off after the handshake; call before HandleCryptoStream starts.
  virtual void DisableCrypto() = 0;
  // The server's diversification nonce for packets sealed at level 2.
  virtual crypto::Bytes DiversificationNonce() = 0;
  // The best sealer held and its level.
  virtual std::pair<protocol::EncryptionLevel, std::shared_ptr<Sealer>> GetSealer() = 0;
  virtual std::pair<protocol::EncryptionLevel, std::shared_ptr<Sealer>> GetSealerForCryptoStream() = 0;
  [[nodiscard]] virtual common::Result<std::shared_ptr<Sealer>> GetSealerWithEncryptionLevel(
      protocol::EncryptionLevel l) = 0;
  // Runs the handshake on the calling thread; returns its first error (the server also
  // returns success once its SHLO is written). Leaves no thread of its own behind.
  [[nodiscard]] virtual common::Result<void> HandleCryptoStream() = 0;
  // Opens a packet with the best keys held (see the implementations for fallbacks). On
  // failure the error comes back and the level is unspecified.
  [[nodiscard]] virtual common::Result<OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                        protocol::PacketNumber pn, std::span<const uint8_t> ad) = 0;
  // Hands a nonce from a received public header to the handshake; never blocks.
  virtual void SetDiversificationNonce(std::span<const uint8_t> nonce) = 0;
};

// The four sealers a gQUIC crypto setup holds, one per encryption level (empty until made).
struct GquicSealers {
  std::shared_ptr<crypto::AEAD> null, secure, forward_secure, disable;
};

// The sealer of level `l`; fails with "<who>: no <name>" when that sealer is not made yet.
// The caller holds its key lock.
[[nodiscard]] common::Result<std::shared_ptr<Sealer>> GquicSealerForLevel(std::string_view who,
                                                                             protocol::EncryptionLevel l,
                                                                             const GquicSealers& sealers);

}  // namespace rodudo::handshake
