/*
 * Holds one process-wide dialer under a mutex and sends dials to it. Dial and DialUDP take their
 * own shared_ptr before they await, so a SetDialer during a dial does not destroy the dialer in
 * use.
 */
#include "tunstack/proxy/proxy.h"

#include <mutex>

namespace tunstack::proxy {

asio::awaitable<StreamResult> Base::DialContext(::common::async::CancelToken, const metadata::Metadata&) {
  co_return ::common::Fail("not supported");
}

asio::awaitable<PacketResult> Base::DialUDP(const metadata::Metadata&) {
  co_return ::common::Fail("not supported");
}

namespace {
std::mutex g_mu;
// Use the returned reference only with g_mu held; the first call puts the stub in, so the slot
// starts filled.
std::shared_ptr<Dialer>& Slot() {
  static std::shared_ptr<Dialer> d = std::make_shared<Base>();
  return d;
}
}  // namespace

void SetDialer(std::shared_ptr<Dialer> d) {
  std::lock_guard lock(g_mu);
  Slot() = std::move(d);
}

std::shared_ptr<Dialer> DefaultDialer() {
  std::lock_guard lock(g_mu);
  return Slot();
}

asio::awaitable<StreamResult> Dial(const metadata::Metadata& m) {
  auto token = ::common::async::CancelToken::WithDeadline(std::chrono::steady_clock::now() + kTCPDialTimeout);
  auto dialer = DefaultDialer();
  auto r = co_await dialer->DialContext(token, m);
  token.Cancel();
  co_return r;
}

asio::awaitable<PacketResult> DialUDP(const metadata::Metadata& m) {
  auto dialer = DefaultDialer();
  co_return co_await dialer->DialUDP(m);
}

}  // namespace tunstack::proxy
