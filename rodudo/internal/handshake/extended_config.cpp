/*
 * Converts scheduler modes to and from names, reads the two sets of connection options from JSON,
 * and shares one Curve25519 key exchange across the process for up to a minute. Unusable JSON
 * yields a configuration without options, not an error.
 */
#include "rodudo/internal/handshake/extended_config.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

#include "common/log.h"

namespace rodudo::handshake {

namespace {
const std::pair<SchRunningMode, const char*> kModes[] = {
    {LowRTTFirst, "LowRTTFirst"},
    {Redundant, "Redundant"},
    {ECF, "ECF"},
    {BLEST, "BLEST"},
    {CheckLatestRTT, "CheckLatestRTT"},
    {FastSwitching, "FastSwitching"},
    {FastSwitchingCheckLatestRTT, "FastSwitching-CheckLatestRTT"},
    {BondingPriorityBased, "Bonding-PriorityBased"},
    {FastSwitchingPriorityBased, "FastSwitching-PriorityBased"},
};
}  // namespace

std::string String(SchRunningMode mode) {
  for (const auto& [m, name] : kModes) {
    if (m == mode) return name;
  }
  return "LowRTTFirst";
}

std::optional<SchRunningMode> SchRunningModeFromName(const std::string& name) {
  for (const auto& [m, n] : kModes) {
    // The name "LowRTTFirst" gives nullopt like an unknown one, although String produces it.
    if (m != LowRTTFirst && name == n) return m;
  }
  return std::nullopt;
}

ExtendedConfig ExtendedConfig::Unmarshal(const std::string& text) {
  ExtendedConfig c;
  if (text.empty()) return c;
  // The false argument turns off exceptions, so bad JSON comes back as a discarded value and is
  // caught on the next line.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return c;
  std::map<std::string, bool> client, server;
  // A member that is not an object of booleans makes the whole configuration empty.
  auto convert = [&j](const char* key, std::map<std::string, bool>& out) {
    auto it = j.find(key);
    // A missing or null member is accepted and leaves its map empty.
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    for (const auto& [name, value] : it->items()) {
      if (!value.is_boolean()) return false;
      out[name] = value.get<bool>();
    }
    return true;
  };
  if (!convert("clientConnectionOptions", client) || !convert("connectionOptions", server)) return c;
  // Both maps are stored only after both members converted, so one bad member cannot leave half a
  // configuration.
  c.client_connection_options_ = std::move(client);
  c.connection_options_ = std::move(server);
  return c;
}

// An option counts only when present and true; an unset map, a missing name and a stored false all
// give false.
bool ExtendedConfig::HasClientRequestedIndependentOption(const std::string& name, protocol::Perspective p) const {
  const auto& opts = p == protocol::PerspectiveServer ? connection_options_ : client_connection_options_;
  if (!opts) return false;
  auto it = opts->find(name);
  return it != opts->end() && it->second;
}

namespace {

struct KexCache {
  std::shared_mutex mu;
  std::shared_ptr<crypto::KeyExchange> kex;
  WallTime made{};
};

KexCache& Cache() {
  static KexCache c;
  return c;
}

constexpr auto kKexLifetime = std::chrono::seconds(60);

}  // namespace

void ResetEphemeralKEXForTest() {
  std::unique_lock lock(Cache().mu);
  Cache().kex.reset();
}

std::shared_ptr<crypto::KeyExchange> getEphermalKEX(WallTime now) {
  KexCache& c = Cache();
  // Checks the age in both directions, so a clock set back far enough also ends the reuse. With
  // made at 1000 s, the exchange is fresh at 941 and 1059 but not at 940 or 1060.
  auto fresh = [&] { return c.kex && now - c.made < kKexLifetime && c.made - now < kKexLifetime; };
  {
    std::shared_lock lock(c.mu);
    if (fresh()) return c.kex;
  }
  std::unique_lock lock(c.mu);
  // Checked again because another thread may have renewed the exchange between the release of the
  // shared lock and this one.
  if (!fresh()) {
    auto kex = crypto::NewCurve25519KEX();
    if (!kex) {
      LOG_ERROR("could not set KEX: {}", kex.error().message());
      // Creation failed, so the previous exchange is returned, which is null if there was none;
      // callers must allow for null.
      return c.kex;
    }
    // Callers that still hold the old exchange keep it alive through their shared_ptr.
    c.kex = std::move(*kex);
    c.made = now;
  }
  return c.kex;
}

}  // namespace rodudo::handshake
