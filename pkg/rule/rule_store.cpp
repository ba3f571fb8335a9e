/*
 * Holds the speed-mode rules in memory and in a JSON file, and carries rules and path statistics
 * between the daemon and the core. The local copy and the core are changed by separate calls:
 * UpdateSpeedModeRuleList touches only the list and its file, AddSpeedModeRules and
 * DeleteSpeedModeRules only the core, so a caller needs both to keep them equal. Load has to run
 * before the first change, because a save rewrites the whole file from rules_. mu_ guards the list
 * and stays held while a rule call waits for the core.
 */
#include "pkg/rule/rule_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/json_text.h"
#include "common/log.h"
#include "pkg/model/json_codec.h"

namespace pkg::rule {

namespace {

// Load tests this after each chunk, so the text in memory passes the limit by at most one
// 8192-byte buffer.
constexpr size_t kMaxRuleFileBytes = 4 * 1024 * 1024;

std::string NormIP(const std::string& s) { return s.find('/') == std::string::npos ? s + "/32" : s; }
std::string NormPorts(const std::string& s) { return s.find('-') == std::string::npos ? s + "-" + s : s; }

// Priority and SpeedMode are not looked at, so a delete that sets only those two still counts as
// empty and clears the list.
bool EmptyPattern(const model::SpeedModeRule& r) {
  return r.SrcIP.empty() && r.DstIP.empty() && r.Protocol.empty() && r.SrcPorts.empty() && r.DstPorts.empty();
}

// Keeps the order. An empty input gives an empty message, which the core calls treat as "all
// rules" for delete and get.
std::vector<CoreRule> ToCore(const std::vector<model::SpeedModeRule>& rules) {
  std::vector<CoreRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back(ToCoreRule(r));
  return out;
}

// Log text only. The size is 1 just before the first rule, which is how the separating space is
// left out there.
std::string Describe(const std::vector<CoreRule>& rules) {
  std::string s = "[";
  for (const auto& r : rules) {
    if (s.size() > 1) s += ' ';
    CoreRuleMatch k = r.key.value_or(CoreRuleMatch{});
    s += fmt::format(
        "{{type:{} key:{{priority:{} srcIPCIDR:{} dstIPCIDR:{} srcPortRange:{} dstPortRange:{} proto:{}}} "
        "action:{} bypass:{}}}",
        r.type, k.priority, k.srcIPCIDR, k.dstIPCIDR, k.srcPortRange, k.dstPortRange, k.proto, r.action,
        r.bypass);
  }
  return s + "]";
}

// Success only for isOK with no error text; every failure has a text.
common::Result<void> Judge(const common::Result<CoreResponse>& reply, std::string_view call) {
  // The checks run from the transport error to the core's text to the flag, so a reply with isOK
  // true and a non-empty errMsg is still a failure.
  if (!reply)
    return common::Fail(reply.error().message().empty() ? std::string(call) + " failed without a reply"
                                                        : reply.error().message());
  if (!reply->errMsg.empty()) return common::Fail(reply->errMsg);
  if (!reply->isOK) return common::Fail(std::string(call) + " refused by mp-strandway");
  return {};
}

}  // namespace

CoreRule ToCoreRule(const model::SpeedModeRule& r) {
  CoreRule c;
  c.type = 0;
  // Priority 0 leaves as 255 and 3 as 3. FromCoreRule does not undo this: a rule that comes back
  // with 255 no longer matches its stored copy with 0 in SamePattern.
  c.key = CoreRuleMatch{
      .priority = r.Priority == 0 ? 255u : static_cast<uint32_t>(r.Priority),
      .srcIPCIDR = r.SrcIP,
      .dstIPCIDR = r.DstIP,
      .srcPortRange = r.SrcPorts,
      .dstPortRange = r.DstPorts,
      .proto = r.Protocol,
  };
  c.action = r.SpeedMode;
  c.bypass = false;
  return c;
}

// The core's type and bypass have no place in the REST record and are dropped.
model::SpeedModeRule FromCoreRule(const CoreRule& c) {
  model::SpeedModeRule r;
  if (c.key) {
    r.Priority = static_cast<int32_t>(c.key->priority);
    r.SrcIP = c.key->srcIPCIDR;
    r.DstIP = c.key->dstIPCIDR;
    r.Protocol = c.key->proto;
    r.SrcPorts = c.key->srcPortRange;
    r.DstPorts = c.key->dstPortRange;
  }
  r.SpeedMode = c.action;
  return r;
}

model::PathFlowStatistics FromPathSample(const std::optional<CorePathSample>& in) {
  // A missing sample becomes a default one with state 0, so it takes the lower branch and still
  // yields a row, with an empty interface name.
  CorePathSample s = in.value_or(CorePathSample{});
  model::PathFlowStatistics p;
  p.Interface = s.nic;
  p.TotalReceivedBytes = s.totalRxBytes;
  p.TotalSendBytes = s.totalTxBytes;
  p.ReceivedRate = s.rxRate;
  p.SendRate = s.txRate;
  p.State = s.state;
  if (s.state >= 60) {
    p.Lost = s.lost;
    // State 60 with RTT 0 gives 1000, state 60 with RTT 25 gives 25, and state 61 with RTT 0 stays
    // 0.
    p.Rtt = (s.state == 60 && s.rtt == 0) ? 1000 : s.rtt;
  } else {
    p.Lost = 1.0f;
    p.Rtt = -1;
  }
  return p;
}

bool SamePattern(const model::SpeedModeRule& a, const model::SpeedModeRule& b) {
  // Priorities are compared as stored, so 0 and 255 are different patterns here although both
  // reach the core as 255.
  return a.Priority == b.Priority && a.Protocol == b.Protocol && NormIP(a.SrcIP) == NormIP(b.SrcIP) &&
         NormIP(a.DstIP) == NormIP(b.DstIP) && NormPorts(a.SrcPorts) == NormPorts(b.SrcPorts) &&
         NormPorts(a.DstPorts) == NormPorts(b.DstPorts);
}

// The replace handler matters: by default dump throws on invalid UTF-8, and a save would end in an
// exception instead of a Result.
std::string EncodeRuleFile(const std::vector<model::SpeedModeRule>& rules) {
  if (rules.empty()) return "[]";
  // Invalid UTF-8 is replaced; <, > and & are escaped as in every JSON text we write.
  return common::EscapeHtmlChars(
      model::ToJson(rules).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

RuleStore::RuleStore(std::string file, ClientGetter client)
    : file_(std::move(file)), client_(std::move(client)) {}

// rules_ is assigned only after reading, decoding and the count check have passed, so a failed
// load leaves the list as it was.
common::Result<void> RuleStore::Load() {
  std::lock_guard lock(mu_);
  if (access(file_.c_str(), F_OK) != 0) {
    int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return common::Fail(fmt::format("open {}: {}", file_, std::strerror(errno)));
    bool ok = ::write(fd, "[]", 2) == 2;
    ::close(fd);
    if (!ok) return common::Fail(fmt::format("write {}: {}", file_, std::strerror(errno)));
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) return common::Fail(fmt::format("open {}: {}", file_, std::strerror(errno)));
  std::string text;
  char buf[8192];
  // The last read usually fails for want of a full buffer but still delivers bytes. A 10000-byte
  // file gives 8192, then a failed read with gcount 1808; without the second condition that tail
  // would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxRuleFileBytes)
      return common::Fail(fmt::format("{}: larger than {} bytes", file_, kMaxRuleFileBytes));
  }
  auto list = model::Decode<std::vector<model::SpeedModeRule>>(text);
  if (!list) return std::unexpected(list.error());
  if (list->size() > kMaxSpeedModeRules) {
    return common::Fail(fmt::format("{}: more than {} rules", file_, kMaxSpeedModeRules));
  }
  rules_ = std::move(*list);
  return {};
}

std::vector<model::SpeedModeRule> RuleStore::GetSpeedModeRuleList() {
  std::lock_guard lock(mu_);
  return rules_;
}

// The lock ends with the call, so the answer can be outdated by the time of the add;
// UpdateSpeedModeRuleList checks the limit again under its own lock.
common::Result<void> RuleStore::CheckRoom(const model::SpeedModeRule& r) {
  std::lock_guard lock(mu_);
  if (rules_.size() < kMaxSpeedModeRules) return {};
  if (std::any_of(rules_.begin(), rules_.end(), [&](const auto& s) { return SamePattern(s, r); })) return {};
  return common::Fail(fmt::format("too many speed-mode rules: at most {}", kMaxSpeedModeRules));
}

// The caller must hold mu_. Locking here would deadlock, since the mutex is not recursive.
common::Result<void> RuleStore::SaveLocked() {
  std::string text = EncodeRuleFile(rules_);
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(fmt::format("open {}: {}", file_, std::strerror(errno)));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from `done`. An interrupted call
  // is repeated, and errno is saved before close can overwrite it.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return common::Fail(fmt::format("write {}: {}", file_, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) return common::Fail(fmt::format("close {}: {}", file_, std::strerror(errno)));
  return {};
}

common::Result<void> RuleStore::UpdateSpeedModeRuleList(bool add, const model::SpeedModeRule& r) {
  std::lock_guard lock(mu_);
  // Only a delete has this meaning; an add with an empty pattern is stored like any other rule.
  if (!add && EmptyPattern(r)) {
    rules_.clear();
    return SaveLocked();
  }
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const auto& s) { return SamePattern(s, r); });
  if (add) {
    if (it != rules_.end()) {
      *it = r;
    } else {
      // Returns before any change, so list and file keep their content.
      if (rules_.size() >= kMaxSpeedModeRules) {
        return common::Fail(fmt::format("too many speed-mode rules: at most {}", kMaxSpeedModeRules));
      }
      rules_.push_back(r);
    }
  } else if (it != rules_.end()) {
    rules_.erase(it);
  }
  // Also reached when a delete matched nothing: the file is rewritten unchanged and the call
  // succeeds.
  return SaveLocked();
}

void RuleStore::ClearSpeedModeRuleList() {
  std::lock_guard lock(mu_);
  rules_.clear();
  if (auto r = SaveLocked(); !r) LOG_ERROR("ClearSpeedModeRuleList failed: {}", r.error().message());
}

// The getter runs with mu_ held, so it must not call back into a locking method of this store.
// List readers wait too until the core has answered.
common::Result<void> RuleStore::AddSpeedModeRules(const std::vector<model::SpeedModeRule>& rules) {
  std::lock_guard lock(mu_);
  auto msg = ToCore(rules);
  LOG_INFO("AddSpeedModeRules:{} -> {}", model::Marshal(model::ToJson(rules)), Describe(msg));
  auto c = client_ ? client_() : nullptr;
  if (!c) return common::Fail(kNotReady);
  return Judge(c->AddRules(msg), "addRules");
}

common::Result<void> RuleStore::DeleteSpeedModeRules(const std::vector<model::SpeedModeRule>& rules) {
  std::lock_guard lock(mu_);
  auto msg = ToCore(rules);
  LOG_INFO("DeleteSpeedModeRules:{}", Describe(msg));
  auto c = client_ ? client_() : nullptr;
  if (!c) return common::Fail(kNotReady);
  return Judge(c->DelRules(msg), "delRules");
}

common::Result<std::vector<model::SpeedModeRule>> RuleStore::GetSpeedModeRules(
    const std::vector<model::SpeedModeRule>& filter) {
  std::lock_guard lock(mu_);
  auto msg = ToCore(filter);
  LOG_INFO("GetSpeedModeRules:{}", Describe(msg));
  auto c = client_ ? client_() : nullptr;
  if (!c) {
    LOG_INFO("grpcClient is nil");
    return common::Fail(kNotReady);
  }
  auto reply = c->GetRules(msg);
  // Unlike Judge, this ignores errMsg once isOK is set.
  if (reply && reply->response && reply->response->isOK) {
    std::vector<model::SpeedModeRule> out;
    out.reserve(reply->rules.size());
    for (const auto& r : reply->rules) out.push_back(FromCoreRule(r));
    return out;
  }
  std::string text;
  if (!reply) {
    text = reply.error().message();
  } else if (reply->response) {
    text = reply->response->errMsg;
  }
  // Covers a reply without a response record as well as a refusal without text.
  if (text.empty()) text = "getRules failed without an error text";
  LOG_INFO("grpcClient.GetRules return error:{}", text);
  return common::Fail(text);
}

common::Result<std::vector<model::PathFlowStatistics>> RuleStore::GetPathFlowStatistics() {
  // No lock is taken because rules_ is not used, so a slow rule call does not hold up the
  // statistics.
  auto c = client_ ? client_() : nullptr;
  if (!c) {
    LOG_INFO("grpcClient is nil");
    return common::Fail(kNotReady);
  }
  auto reply = c->GetPathFlowStatistics();
  if (reply && reply->response && reply->response->isOK) {
    std::vector<model::PathFlowStatistics> out;
    out.reserve(reply->pathSamples.size());
    for (const auto& [_, s] : reply->pathSamples) out.push_back(FromPathSample(s));
    return out;
  }
  std::string text;
  if (!reply) {
    text = reply.error().message();
  } else if (reply->response) {
    text = reply->response->errMsg;
  }
  if (text.empty()) text = "getPathFlowStatistics failed without an error text";
  LOG_INFO("grpcClientGetSample() return error:{}", text);
  return common::Fail(text);
}

}  // namespace pkg::rule
