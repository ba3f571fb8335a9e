// Scheduler run modes, named connection options, and the process-wide ephemeral key exchange.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rodudo/internal/crypto/key_exchange.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::handshake {

// The wall-clock time of an event (client nonces, server config expiry, certificate validity,
// source-address tokens, the age of the ephemeral key). The caller reads the clock; the
// handshake code only takes the value.
using WallTime = std::chrono::sys_seconds;

// The multipath scheduler's run mode the client asks the server to use.
using SchRunningMode = int32_t;
inline constexpr SchRunningMode LowRTTFirst = 0;
inline constexpr SchRunningMode Redundant = 1;
inline constexpr SchRunningMode ECF = 2;
inline constexpr SchRunningMode BLEST = 3;
inline constexpr SchRunningMode CheckLatestRTT = 4;
inline constexpr SchRunningMode FastSwitching = 5;
inline constexpr SchRunningMode FastSwitchingCheckLatestRTT = 100;
inline constexpr SchRunningMode BondingPriorityBased = 200;
inline constexpr SchRunningMode FastSwitchingPriorityBased = 201;

// The mode's name; "LowRTTFirst" for 0 and for values without a name.
std::string String(SchRunningMode mode);
// The mode of a name other than "LowRTTFirst"; none for anything else.
std::optional<SchRunningMode> SchRunningModeFromName(const std::string& name);

// Named boolean options that tune the congestion controllers; read-only once made.
class ExtendedConfig {
 public:
  // Parses {"clientConnectionOptions": {...}, "connectionOptions": {...}}. Never fails: text
  // that is not such an object (or whose option values are not booleans) gives an empty
  // configuration.
  static ExtendedConfig Unmarshal(const std::string& json);

  // Looks the name up in connectionOptions for the server, else in clientConnectionOptions;
  // true only when present with the value true.
  bool HasClientRequestedIndependentOption(const std::string& name, protocol::Perspective p) const;

 private:
  std::optional<std::map<std::string, bool>> client_connection_options_;
  std::optional<std::map<std::string, bool>> connection_options_;
};

// Function type that hands out a key exchange (the server's ephemeral key).
using KeyExchangeFunction = std::function<std::shared_ptr<crypto::KeyExchange>()>;

// The current ephemeral key exchange, replaced once it is 60 seconds older than `now` (or when
// `now` lies more than 60 seconds before it was made: the wall clock was set back). Safe to call
// from many tasks; callers that both find the key stale make only one new key. A failure to
// make a key is logged and the previous key (or none) is returned.
std::shared_ptr<crypto::KeyExchange> getEphermalKEX(WallTime now);

// For tests: forgets the current key.
void ResetEphemeralKEXForTest();

}  // namespace rodudo::handshake
