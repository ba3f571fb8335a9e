// The crypto handshake as the session sees it: a state machine fed crypto-stream bytes,
// diversification nonces and the wall-clock time, which answers with the crypto data to send
// and the encryption levels that became available. It reads no clock, starts no thread, never
// blocks and never aborts; it owns the packet protection of every level and lends it out.
//
// Every call comes from the session's strand; nothing here is locked.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"
#include "rodudo/internal/handshake/connection_parameters_manager.h"
#include "rodudo/internal/handshake/handshake_message.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::handshake {

using Sealer = crypto::Sealer;

// The wall-clock time of an event (client nonces, server config expiry, certificate validity,
// source-address tokens). The caller reads the clock; the handshake only takes the value.
using WallTime = std::chrono::sys_seconds;

// Crypto-stream (stream 1) data to send; the packets carrying it are sealed at `level`
// (GetSealerWithEncryptionLevel), and on the server at level 2 carry DiversificationNonce.
struct CryptoData {
  protocol::EncryptionLevel level = protocol::EncryptionUnencrypted;
  Bytes data;
};

// What one input produced.
struct HandshakeOutput {
  // In order; the session writes each onto the crypto stream.
  std::vector<CryptoData> send;
  // Levels whose keys became available, in order. On each, the session retries the packets it
  // could not open so far and reports a handshake event.
  std::vector<protocol::EncryptionLevel> new_levels;
  // The last level was announced: no further level follows; the handshake is complete. True
  // in exactly one output (or one OpenResult) of a handshake's life.
  bool complete = false;

  void Append(HandshakeOutput other);
};

struct OpenResult {
  std::span<const uint8_t> plaintext;
  protocol::EncryptionLevel level = protocol::EncryptionUnspecified;
  // This packet completed the handshake (the server's first forward-secure packet).
  bool complete = false;
};

// A sealer with its level. The reference stays valid while the handshake lives.
struct LevelSealer {
  protocol::EncryptionLevel level;
  Sealer& sealer;
};

// Where the client keeps a server's credentials between connections (only used with
// `TransportParameters::CacheHandshake`). The caller supplies it; see NewFileHandshakeCache.
class HandshakeCache {
 public:
  enum class Entry { kSni, kStk, kCert, kScfg, kProof };
  virtual ~HandshakeCache() = default;
  // The stored entry for `host`; an error when it is missing or unusable (a not-found error
  // carries ErrorKind::kEndOfInput).
  [[nodiscard]] virtual common::Result<Bytes> Read(const std::string& host, Entry entry) = 0;
  // Stores an entry unless one exists already (an existing entry is never replaced). Failures
  // are logged by the cache and never end the handshake.
  virtual void Write(const std::string& host, Entry entry, std::span<const uint8_t> data) = 0;
};

// The cache as files "cache_sni_<host>", "cache_stk_<host>", "cache_cert_<host>",
// "cache_scfg_<host>" and "cache_prof_<host>" in `dir` (the current directory when empty),
// created with mode 0600; files that are not private regular files are not read. Host names
// that cannot be part of a file name are neither read nor written.
std::unique_ptr<HandshakeCache> NewFileHandshakeCache(std::string dir);

// The prefix of the cache files, in the order of HandshakeCache::Entry.
inline constexpr const char* kCacheFilePrefixes[] = {"cache_sni_", "cache_stk_", "cache_cert_", "cache_scfg_",
                                                     "cache_prof_"};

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
};

// The handshake of one connection. Inputs return Result<HandshakeOutput>; the first error ends
// the handshake (the session closes the connection with it): whatever the failing call had
// produced before is dropped, and every later input returns the same error.
class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;

  // Switches protection off after the handshake (level 4); call before Start. The TLS variant
  // refuses with "disable crypto is not supported for TLS".
  [[nodiscard]] virtual common::Result<void> DisableCrypto() = 0;

  // Begins the handshake: the client's first hello (after restoring its cache), the TLS
  // client's first flight; nothing for a server.
  [[nodiscard]] virtual common::Result<HandshakeOutput> Start(WallTime now) = 0;

  // Crypto-stream bytes as received, in stream order, cut anywhere.
  [[nodiscard]] virtual common::Result<HandshakeOutput> HandleCryptoData(std::span<const uint8_t> data,
                                                                         WallTime now) = 0;

  // The crypto stream ended (closed by the peer or the session). Returns the error the
  // handshake ends with; success only when this side's part was already done (the server after
  // its SHLO, the TLS variant once complete).
  [[nodiscard]] virtual common::Result<void> HandleCryptoStreamEnd() = 0;

  // A diversification nonce from a received public header, given before that packet is
  // opened. Client only (the others refuse: "not needed for cryptoSetupServer", "diversification
  // nonce not needed for TLS"). A second, different nonce ends the handshake.
  [[nodiscard]] virtual common::Result<HandshakeOutput> SetDiversificationNonce(std::span<const uint8_t> nonce,
                                                                                WallTime now) = 0;

  // The server's nonce for the header of every packet sealed at level 2 (empty before the
  // complete hello). Server only ("not needed for cryptoSetupClient", "diversification nonce
  // not needed for TLS").
  [[nodiscard]] virtual common::Result<std::span<const uint8_t>> DiversificationNonce() const = 0;

  // The best sealer held, for ordinary packets.
  virtual LevelSealer GetSealer() = 0;
  // The sealer for packets that carry only crypto-stream data.
  virtual LevelSealer GetSealerForCryptoStream() = 0;
  // The sealer of a given level (to retransmit a packet at the level it was first sent); an
  // error when that level has no keys. Never null on success.
  [[nodiscard]] virtual common::Result<Sealer*> GetSealerWithEncryptionLevel(protocol::EncryptionLevel l) = 0;

  // Opens a packet with the best keys held, falling back to older keys as long as the newer
  // ones have not opened a packet yet. On failure the error of the last keys tried comes back.
  [[nodiscard]] virtual common::Result<OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                        protocol::PacketNumber pn, std::span<const uint8_t> ad) = 0;
};

// One rung of the opening ladder: keys (absent ones are skipped), the level they give, and
// whether a failure with them is final (no older keys are tried then).
struct OpenRung {
  crypto::AEAD* aead;
  protocol::EncryptionLevel level;
  bool final_on_failure;
};

// Tries the rungs in order; the first that opens the packet gives its level. A final failure,
// or the failure of the last rung tried, is returned.
[[nodiscard]] common::Result<OpenResult> OpenWithFallback(std::span<const OpenRung> rungs, std::span<uint8_t> dst,
                                                          std::span<const uint8_t> src, protocol::PacketNumber pn,
                                                          std::span<const uint8_t> ad);

// The four protections a gQUIC handshake holds, one per encryption level (null until made).
struct GquicSealers {
  crypto::AEAD *null, *secure, *forward_secure, *disable;
};

// The sealer of level `l`; fails with "<who>: no <name>" when that sealer is not made yet, and
// "<who>: no encryption level specified" for another level.
[[nodiscard]] common::Result<Sealer*> GquicSealerForLevel(std::string_view who, protocol::EncryptionLevel l,
                                                          const GquicSealers& sealers);

}  // namespace rodudo::handshake
