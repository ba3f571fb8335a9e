// The second-tier acceleration lists: with second-tier acceleration on, only whitelisted
// destinations are relayed; every other flow, and every flow to a blacklisted destination, goes
// direct. Static lists (domains, prefixes) come from the configuration; dynamic address lists are
// learnt from name resolutions (the gateway's lookup answers and sniffed DNS replies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "mpcore/common/domain/matcher.h"
#include "mpcore/common/ipcidr/prefix.h"

namespace mpcore::multipath {

struct T2Config {
  bool T2Acc = false;
  std::vector<std::string> T2AccDomainBlacklist;
  std::vector<std::string> T2AccDomainSuffixBlacklist;
  std::vector<std::string> T2AccDomainWhitelist;
  std::vector<std::string> T2AccDomainSuffixWhitelist;
  std::vector<std::string> T2AccIPPrefixBlacklist;
  std::vector<std::string> T2AccIPPrefixWhitelist;
  // Bound of each dynamic list: when full, the entry learnt (or re-learnt) longest ago leaves.
  size_t MaxDynamicEntries = 65536;
};

// A map from an address's text to the name that resolved to it, holding at most `capacity`
// entries; a new address beyond that pushes out the oldest one. Safe from any thread.
class BoundedAddrMap {
 public:
  explicit BoundedAddrMap(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Stores (or overwrites, making it the newest) `addr` -> `name`.
  void Put(const std::string& addr, const std::string& name);
  std::optional<std::string> Get(const std::string& addr) const;
  size_t size() const;

 private:
  using Order = std::list<std::string>;
  struct Entry {
    std::string name;
    Order::iterator pos;
  };
  size_t capacity_;
  mutable std::mutex mu_;
  Order order_;  // oldest first
  std::unordered_map<std::string, Entry> map_;
};

class T2Lists {
 public:
  // Builds the matchers: blacklist prefixes, whitelist prefixes (the first bad entry fails with
  // the prefix reader's error), then both domain matchers, whose exact and suffix lists each get
  // ".t2acc" added.
  static common::Result<T2Lists> New(const T2Config& config);

  // Learns `addrs` for `name`: into the dynamic blacklist when the name matches the blacklist
  // domains and, independently, into the dynamic whitelist when it matches the whitelist domains.
  void Update(const std::string& name, std::span<const std::vector<uint8_t>> addrs);

  // True when a flow to `addr` (4 or 16 bytes) goes direct instead of being relayed: second-tier
  // acceleration is on and the address is not whitelisted (statically or dynamically) or is
  // blacklisted (statically or dynamically). Always false with second-tier acceleration off.
  bool Match(std::span<const uint8_t> addr) const;

  size_t DynamicBlacklistSize() const { return dyn_black_->size(); }
  size_t DynamicWhitelistSize() const { return dyn_white_->size(); }

 private:
  T2Lists(bool on, ipcidr::Matcher ip_black, ipcidr::Matcher ip_white, domain::Matcher dom_black,
          domain::Matcher dom_white, size_t cap);

  bool on_;
  ipcidr::Matcher ip_black_, ip_white_;
  domain::Matcher dom_black_, dom_white_;
  std::unique_ptr<BoundedAddrMap> dyn_black_, dyn_white_;
};

}  // namespace mpcore::multipath
