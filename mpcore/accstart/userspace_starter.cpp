/*
 * Builds a running user-space stack on a TUN device and gives out its counters. Start checks the
 * settings, opens the device, installs the dialer, creates the stack and then configures the
 * interface with "ip", in that order. The resulting UserspaceTunstack owns device and stack until
 * Close. Flows coming out of the stack reach the child's Handler through the installed dialer. The
 * counters' source is shared by the whole process under one mutex, so UserspaceStackStatsText can
 * be called while a stack closes.
 */
#include "mpcore/accstart/userspace_starter.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/log.h"
#include "mpcore/accstart/system_stack.h"
#include "mpcore/accstart/userspace_stack.h"
#include "mpcore/rule/metadata.h"
#include "tunstack/core/device/tun/tun.h"
#include "tunstack/core/lwip/stack.h"
#include "tunstack/core/stack.h"
#include "tunstack/proxy/proxy.h"
#include "tunstack/tunnel/statistic/statistic.h"

namespace mpcore::accstart {

namespace {

// The stack whose counters the debug command shows: the running one, else the last one's final
// counters.
struct StatsSource {
  // Guards both fields below.
  std::mutex mu;
  // Borrowed: the owning UserspaceTunstack takes it out before it frees the stack.
  tunstack::core::lwip::Stack* live = nullptr;
  std::optional<tunstack::core::lwip::StackStats> last;
};
StatsSource& Source() {
  static StatsSource s;
  return s;
}

// The flow tunnel's dialer over a child's Handler.
class HandlerDialer final : public tunstack::proxy::Dialer {
 public:
  // Keeps a reference only, so the handler must outlive the flows dialed through it.
  explicit HandlerDialer(tun::Handler& h) : handler_(h) {}

  asio::awaitable<tunstack::proxy::StreamResult> DialContext(common::async::CancelToken cancel,
                                                             const tunstack::metadata::Metadata& m) override {
    co_return co_await handler_.Dial(cancel, Convert(m, rule::IPProto::kTcp));
  }
  asio::awaitable<tunstack::proxy::PacketResult> DialUDP(const tunstack::metadata::Metadata& m) override {
    // DialUDP is given no token, so a fresh one fills the handler's parameter.
    common::async::CancelToken cancel;
    co_return co_await handler_.DialUDP(cancel, Convert(m, rule::IPProto::kUdp));
  }

 private:
  // Gives the address in network byte order: 4 bytes for IPv4, 16 for IPv6, none when it is
  // absent.
  static std::vector<uint8_t> Bytes(const std::optional<asio::ip::address>& a) {
    if (!a) return {};
    asio::ip::address x = *a;
    // An IPv4 address wrapped in IPv6 is unwrapped first, so it yields the same 4 bytes as its
    // plain form.
    if (x.is_v6() && x.to_v6().is_v4_mapped()) x = asio::ip::make_address_v4(asio::ip::v4_mapped, x.to_v6());
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      return {b.begin(), b.end()};
    }
    auto b = x.to_v6().to_bytes();
    return {b.begin(), b.end()};
  }
  // Carries over addresses, ports and protocol; the other fields of the result keep their initial
  // values.
  static rule::Metadata Convert(const tunstack::metadata::Metadata& m, rule::IPProto proto) {
    rule::Metadata r;
    r.SrcIP = Bytes(m.src_ip);
    r.DstIP = Bytes(m.dst_ip);
    r.SrcPort = m.src_port;
    r.DstPort = m.dst_port;
    r.Protocol = proto;
    return r;
  }
  tun::Handler& handler_;
};

class UserspaceTunstack final : public Tunstack {
 public:
  UserspaceTunstack(std::unique_ptr<tunstack::core::device::Device> device,
                    std::unique_ptr<tunstack::core::lwip::Stack> stack)
      : device_(std::move(device)), stack_(std::move(stack)) {
    // From here on the counters shown are this stack's, even if an older one is still open.
    std::lock_guard lock(Source().mu);
    Source().live = stack_.get();
  }
  ~UserspaceTunstack() override { Close(); }
  void Close() override {
    // Lets the destructor follow an explicit Close without touching the freed pointers. The flag
    // is a plain bool, so calls must not overlap.
    if (closed_) return;
    closed_ = true;
    // The stack works on a bare pointer to the device, so it is stopped before the device closes
    // and freed before the device is.
    stack_->Close();
    {
      std::lock_guard lock(Source().mu);
      // A stack started later may have taken the place; its entry must then stay.
      if (Source().live == stack_.get()) {
        // Read after the stack's Close and before its release, as the figures to show once it is
        // gone.
        Source().last = stack_->Stats();
        Source().live = nullptr;
      }
    }
    (void)device_->Close();
    device_->Wait();
    stack_.reset();
    device_.reset();
  }

 private:
  std::unique_ptr<tunstack::core::device::Device> device_;
  std::unique_ptr<tunstack::core::lwip::Stack> stack_;
  bool closed_ = false;
};

template <typename... T>
std::vector<std::string> Args(const T&... a) {
  return {std::string(a)...};
}

}  // namespace

std::optional<std::string> UserspaceStackStatsText() {
  auto& src = Source();
  // Held while the counters are read: Close needs the same lock before it frees the stack, so the
  // pointer stays valid here.
  std::lock_guard lock(src.mu);
  if (src.live != nullptr) return tunstack::core::lwip::FormatStackStats(src.live->Stats());
  if (src.last) return tunstack::core::lwip::FormatStackStats(*src.last);
  return std::nullopt;
}

asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> UserspaceTunstackStarter::Start(
    asio::any_io_executor executor, tun::Handler& handler, const TunstackSettings& settings,
    const std::string& name, int index) {
  using R = common::Result<std::unique_ptr<Tunstack>>;
  if (settings.Stack != "userspace") co_return R(common::Fail("unsupported stack " + settings.Stack));
  auto options = ReadUserspaceStackOptions(settings);
  if (!options) co_return R(common::Fail(options.error()));

  auto device = tunstack::core::device::tun::Open(name, static_cast<uint32_t>(settings.TunMTU));
  if (!device) {
    LOG_ERROR("[MpCore] Open tun device {} error: {}", name, device.error().message());
    co_return R(common::Fail(device.error()));
  }
  std::shared_ptr<tunstack::proxy::Dialer> dialer = makeDialer_ ? makeDialer_(handler) : nullptr;
  // Used both when no factory was given and when the factory returned null.
  if (!dialer) dialer = std::make_shared<HandlerDialer>(handler);
  // Installed before the stack exists, so that the first flow already finds it.
  tunstack::proxy::SetDialer(std::move(dialer));
  // The flows' statistics: the default manager's per-second ticker runs from the first start on.
  (void)tunstack::tunnel::statistic::DefaultManager();
  tunstack::tunnel::TunnelOptions topts;
  // Zero or a negative time keeps the default of TunnelOptions.
  if (settings.StackUDPTimeout.count() > 0) topts.udp_timeout = settings.StackUDPTimeout;
  // The daemon's options, each only when configured; they run after the stack's defaults.
  std::vector<tunstack::core::option::Option> stack_options;
  // Sizes are 64-bit but the options are given an int, so larger ones are capped: "8g" is
  // 8589934592 and becomes 2147483647.
  auto as_int = [](uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, std::numeric_limits<int>::max())); };
  // False adds no option, which leaves the stack's own default in force instead of switching it
  // off.
  if (options->moderate_receive_buffer) stack_options.push_back(tunstack::core::option::WithTCPModerateReceiveBuffer(true));
  if (options->send_buffer) {
    stack_options.push_back(tunstack::core::option::WithTCPSendBufferSize(as_int(options->send_buffer->default_bytes)));
  }
  if (options->receive_buffer) {
    stack_options.push_back(
        tunstack::core::option::WithTCPReceiveBufferSize(as_int(options->receive_buffer->default_bytes)));
  }
  // The stack only borrows the device; ownership stays here until both move into the result.
  auto stack = tunstack::core::CreateStack(executor, {.link = device->get(), .options = std::move(stack_options)},
                                           config_, topts);
  // No UserspaceTunstack owns the device yet, so it is closed and waited for by hand, in the order
  // its Close uses.
  if (!stack) {
    LOG_ERROR("[MpCore] Create stack error: {}", stack.error().message());
    (void)(*device)->Close();
    (*device)->Wait();
    co_return R(common::Fail(stack.error()));
  }
  const std::string addr = AllocIPAddr4Tun(index);
  // Each index gets its own table: with a base of 100, index 2 uses table 102.
  const std::string table = std::to_string(settings.TunDefaultRouteTable + static_cast<uint32_t>(index));
  // The link goes up before the routes, as the kernel refuses a route over a device that is down.
  // Results of the commands are dropped, so a host without IPv6 can refuse the "-6" route and the
  // start still succeeds.
  LOG_INFO("[MpCore] Set tun device {} addr {} route table {}", name, addr, table);
  (void)co_await RunIPCmd(Args("link", "set", "dev", name, "up"));
  (void)co_await RunIPCmd(Args("link", "set", "dev", name, "mtu", std::to_string(settings.TunMTU)));
  (void)co_await RunIPCmd(Args("link", "set", "dev", name, "qlen", std::to_string(settings.TunQLEN)));
  (void)co_await RunIPCmd(Args("route", "add", "table", table, "default", "dev", name));
  (void)co_await RunIPCmd(Args("-6", "route", "add", "table", table, "default", "dev", name));
  (void)co_await RunIPCmd(Args("addr", "add", addr, "dev", name));
  co_return R(std::make_unique<UserspaceTunstack>(std::move(*device), std::move(*stack)));
}

}  // namespace mpcore::accstart
