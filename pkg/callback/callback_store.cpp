/*
 * Keeps the callback registration in a file and the master interface in memory, and passes events
 * and probe addresses on. Events go to the attached pump under a number, which WaitFinished later
 * uses to wait on that same pump. The metric service flag and the pump pointers are atomics, while
 * mu_ guards only the master name.
 */
#include "pkg/callback/callback_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "pkg/model/json_codec.h"
#include "pkg/utils/utils.h"

namespace pkg::callback {

namespace {
constexpr size_t kMaxCallbackFileBytes = 64 * 1024;
}

// Tells three outcomes apart: no file gives nullopt, an unreadable, oversized or undecodable file
// gives an error, and otherwise the record is returned.
common::Result<std::optional<model::Callback>> CallbackStore::Registration() {
  if (!utils::IsFileExists(opt_.file)) return std::optional<model::Callback>();
  std::ifstream in(opt_.file, std::ios::binary);
  if (!in) return common::Fail("open " + opt_.file + ": " + std::strerror(errno));
  // One byte more than the limit is requested: 65536 bytes read is still accepted, 65537 means the
  // file is too large.
  std::string text(kMaxCallbackFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxCallbackFileBytes) return common::Fail(opt_.file + ": file too large");
  auto c = model::Decode<model::Callback>(text, true);
  if (!c) return std::unexpected(c.error());
  return std::optional<model::Callback>(*c);
}

// A missing file becomes an empty record, but a read or decode error is still passed on.
common::Result<model::Callback> CallbackStore::GetCallback() {
  auto r = Registration();
  if (!r) return std::unexpected(r.error());
  return r->value_or(model::Callback{});
}

common::Result<void> CallbackStore::UpdateCallback(const model::Callback& c) {
  // One JSON object and a line feed, replaced whole through a fresh file.
  std::string text = model::Encode(c);
  if (!text.ends_with('\n')) text += '\n';
  return utils::WriteFileAtomic(opt_.file, text, 0644);
}

common::Result<void> CallbackStore::ClearCallback() {
  // A file that is already gone counts as success, so clearing twice is fine.
  if (::unlink(opt_.file.c_str()) != 0 && errno != ENOENT) {
    return common::Fail("remove " + opt_.file + ": " + std::strerror(errno));
  }
  return {};
}

common::Result<void> CallbackStore::SetMetricProbeAddrs(const std::vector<std::string>& addrs) {
  if (!opt_.set_probe_addrs) return common::Fail("set metric probe addrs fail");
  // Sleeps between tries only and blocks the caller: the default 6 tries mean up to 5 pauses of 2
  // seconds, plus the calls themselves.
  for (int i = 0; i < opt_.probe_tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(opt_.probe_retry);
    auto r = opt_.set_probe_addrs(addrs);
    if (r) return {};
    LOG_WARN("set metric probe addrs failed (try {}): {}", i + 1, r.error().message());
  }
  return common::Fail("set metric probe addrs fail");
}

common::Result<void> CallbackStore::SetMasterInterface(const std::string& name) {
  if (name.empty()) return common::Fail("interface name cannot be empty");
  std::string old;
  {
    // The lock is released before the pump is called. The new name stays stored even if the
    // restart below fails.
    std::lock_guard l(mu_);
    old = master_;
    master_ = name;
  }
  PhyPump* phy = phy_.load();
  const bool running = phy != nullptr && !phy->Active().empty();
  LOG_INFO("SetMasterInterface: set master interface to {} (old: {}), metric running: {}", name, old,
           running);
  if (!running) return {};
  return phy->RestartForMaster();
}

namespace {
// Each pump numbers its events from 1, so the number alone does not identify an event; this tag
// tells WaitFinished which pump to ask.
constexpr int kAccQueue = 1;
constexpr int kPhyQueue = 2;

// Push returns 0 for a dropped event, which becomes kDropped. Without a pump the default event is
// returned, as there is nothing to wait for.
template <class Pump, class Event>
client::QueuedEvent Queue(Pump* pump, int queue, const Event& e, std::chrono::milliseconds wait) {
  if (pump == nullptr) return {};
  uint64_t seq = pump->Push(e, wait);
  return {.state = seq ? client::QueuedEvent::State::kQueued : client::QueuedEvent::State::kDropped,
          .queue = queue,
          .seq = seq};
}
}  // namespace

client::QueuedEvent CallbackStore::SetAccEvent(const model::MetricAccEvent& e, std::chrono::milliseconds wait) {
  // Checked only when an event is queued; events already in the pump are not withdrawn when the
  // flag changes.
  if (!metric_running_.load()) {
    LOG_DEBUG("mp-strandway has no metric service, acceleration event {} {} not queued", e.Mode, e.Action);
    return {};
  }
  return Queue(pump_.load(), kAccQueue, e, wait);
}

client::QueuedEvent CallbackStore::SetPhyEvent(const model::MetricPhyEvent& e, std::chrono::milliseconds wait) {
  if (!metric_running_.load()) {
    LOG_DEBUG("mp-strandway has no metric service, interface event {} not queued", e.Action);
    return {};
  }
  return Queue(phy_.load(), kPhyQueue, e, wait);
}

// True means nothing was queued or the pump has finished with the event, which includes giving it
// up after its last try.
bool CallbackStore::WaitFinished(const client::QueuedEvent& e, std::chrono::milliseconds limit) {
  switch (e.state) {
    case client::QueuedEvent::State::kNothingToWait:
      return true;
    case client::QueuedEvent::State::kDropped:
      return false;
    case client::QueuedEvent::State::kQueued:
      break;
  }
  if (e.queue == kAccQueue) {
    AccPump* p = pump_.load();
    return p != nullptr && p->WaitHandled(e.seq, limit);
  }
  PhyPump* p = phy_.load();
  return p != nullptr && p->WaitHandled(e.seq, limit);
}

void CallbackStore::SetMetricServiceRunning(bool running) {
  // exchange returns the previous value, so repeated reports of the same state log nothing.
  if (metric_running_.exchange(running) != running) {
    LOG_INFO("callback events {}", running ? "go to the metric service of mp-strandway"
                                           : "are not queued: mp-strandway runs without its metric service");
  }
}

std::string CallbackStore::GetMasterInterface() {
  std::lock_guard l(mu_);
  return master_;
}

}  // namespace pkg::callback
