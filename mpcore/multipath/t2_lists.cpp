/*
 * Decides whether a destination is relayed or goes direct, from fixed prefix matchers and two
 * bounded address tables that fill as names are resolved. Update tests a resolved name against the
 * domain matchers and stores its addresses as text; Match turns a flow's address into the same
 * kind of text to look it up. Match sees no name, so a domain list takes effect only through an
 * earlier Update for that name. Each table guards itself with its own lock.
 */
#include "mpcore/multipath/t2_lists.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"

namespace mpcore::multipath {

void BoundedAddrMap::Put(const std::string& addr, const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(addr); it != map_.end()) {
    it->second.name = name;
    // Splicing moves the node without invalidating iterators, so the stored `pos` stays right.
    // With capacity 2, putting a, b, a, c drops b, because the second a became the newest.
    order_.splice(order_.end(), order_, it->second.pos);
    return;
  }
  // The constructor raises capacity 0 to 1, so a full map has a front entry to evict. The map
  // entry goes first, since its key is read from the list node.
  if (map_.size() >= capacity_) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(addr);
  map_.emplace(addr, Entry{name, std::prev(order_.end())});
}

// Returns a copy, because the entry may be evicted once the lock is released. A lookup does not
// make the entry newer.
std::optional<std::string> BoundedAddrMap::Get(const std::string& addr) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(addr);
  if (it == map_.end()) return std::nullopt;
  return it->second.name;
}

size_t BoundedAddrMap::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

namespace {

std::vector<std::string> WithT2Acc(std::vector<std::string> list) {
  list.push_back(".t2acc");
  return list;
}

std::string AddrListText(std::span<const std::vector<uint8_t>> addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const auto& a : addrs) texts.push_back(ipcidr::IPString(a));
  return fmt::format("[{}]", fmt::join(texts, " "));
}

}  // namespace

// The tables sit behind pointers because their mutex cannot be moved, while New returns the lists
// by value.
T2Lists::T2Lists(bool on, ipcidr::Matcher ip_black, ipcidr::Matcher ip_white, domain::Matcher dom_black,
                 domain::Matcher dom_white, size_t cap)
    : on_(on),
      ip_black_(std::move(ip_black)),
      ip_white_(std::move(ip_white)),
      dom_black_(std::move(dom_black)),
      dom_white_(std::move(dom_white)),
      dyn_black_(std::make_unique<BoundedAddrMap>(cap)),
      dyn_white_(std::make_unique<BoundedAddrMap>(cap)) {}

common::Result<T2Lists> T2Lists::New(const T2Config& c) {
  auto black = ipcidr::Matcher::New(c.T2AccIPPrefixBlacklist);
  if (!black) return common::Fail(black.error());
  auto white = ipcidr::Matcher::New(c.T2AccIPPrefixWhitelist);
  if (!white) return common::Fail(white.error());
  domain::Matcher dom_black(WithT2Acc(c.T2AccDomainBlacklist), WithT2Acc(c.T2AccDomainSuffixBlacklist));
  domain::Matcher dom_white(WithT2Acc(c.T2AccDomainWhitelist), WithT2Acc(c.T2AccDomainSuffixWhitelist));
  return T2Lists(c.T2Acc, std::move(*black), std::move(*white), std::move(dom_black), std::move(dom_white),
                 c.MaxDynamicEntries);
}

// Learning does not depend on `on_`.
void T2Lists::Update(const std::string& name, std::span<const std::vector<uint8_t>> addrs) {
  LOG_DEBUG("[DNS] {} {}", name, AddrListText(addrs));
  if (dom_black_.Match(name)) {
    for (const auto& a : addrs) dyn_black_->Put(ipcidr::IPString(a), name);
    LOG_INFO("[T2-Rule] Add Dynamic IP Blacklist {}{}", name, AddrListText(addrs));
  }
  if (dom_white_.Match(name)) {
    for (const auto& a : addrs) dyn_white_->Put(ipcidr::IPString(a), name);
    LOG_INFO("[T2-Rule] Add Dynamic IP Whitelist {}{}", name, AddrListText(addrs));
  }
}

bool T2Lists::Match(std::span<const uint8_t> addr) const {
  if (!on_) return false;
  const std::string text = ipcidr::IPString(addr);
  auto dyn_white = dyn_white_->Get(text);
  if (dyn_white) LOG_INFO("[T2-Rule] Match Dynamic IP Whitelist {}[{}]", *dyn_white, text);
  bool whitelisted = dyn_white.has_value();
  if (ip_white_.Match(addr)) {
    LOG_INFO("[T2-Rule] Match Static IP Whitelist {}", text);
    whitelisted = true;
  }
  auto dyn_black = dyn_black_->Get(text);
  if (dyn_black) LOG_INFO("[T2-Rule] Match Dynamic IP Blacklist {}[{}]", *dyn_black, text);
  const bool static_black = ip_black_.Match(addr);
  if (static_black) LOG_INFO("[T2-Rule] Match Static IP Blacklist {}", text);
  // A blacklist hit outweighs any whitelist hit. With empty lists `whitelisted` stays false, so
  // every address goes direct.
  return !whitelisted || dyn_black.has_value() || static_black;
}

}  // namespace mpcore::multipath
