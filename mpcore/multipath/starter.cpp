#include "mpcore/multipath/starter.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "common/async/heap_trim.h"
#include "rodudo/path_stats.h"

namespace mpcore::multipath {

struct ClientInstanceStarter::Loop {
  Loop() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  // Lets the closes in progress end (at most kLoopDrain), then stops the loop.
  ~Loop() {
    work.reset();
    trimmer.Stop();
    for (auto waited = std::chrono::milliseconds(0); waited < kLoopDrain && !io.stopped();
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io.stop();
    if (thread.joinable()) thread.join();
  }
  static constexpr std::chrono::milliseconds kLoopDrain{2000};
  bool OnLoop() { return io.get_executor().running_in_this_thread(); }
  // Run by one thread: what that thread posts goes to its own queue, without waking the
  // poller through a system call (other threads' posts still take the lock and wake it).
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Free heap pages go back to the system every 10 s: the buffers a burst of traffic needed
  // (a reinjection, a stalled path, a faster link) do not stay resident.
  common::async::HeapTrimmer trimmer{io.get_executor(), common::async::HeapTrimmer::kPeriod};
  std::thread thread;
};

namespace {

class ClientInstance final : public accstart::Instance {
 public:
  ClientInstance(std::shared_ptr<ClientInstanceStarter::Loop> loop, std::shared_ptr<multipath::Instance> inst)
      : loop_(std::move(loop)), inst_(std::move(inst)) {}
  ~ClientInstance() override { (void)Stop(); }

  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::async::CancelToken& cancel, const rule::Metadata& metadata) override {
    co_return co_await inst_->Handler().Dial(cancel, metadata);
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::async::CancelToken& cancel, const rule::Metadata& metadata) override {
    co_return co_await inst_->Handler().DialUDP(cancel, metadata);
  }
  common::Result<void> Stop() override {
    if (loop_->OnLoop()) {
      asio::co_spawn(loop_->io, inst_->Stop(), asio::detached);
    } else {
      asio::co_spawn(loop_->io, inst_->Stop(), asio::use_future).get();
    }
    return {};
  }
  bool IsRunning() const override { return inst_->IsRunning(); }
  std::string GetConfig() const override {
    if (loop_->OnLoop()) return {};
    return asio::co_spawn(loop_->io, inst_->GetConfig(), asio::use_future).get();
  }
  // The debug commands run on the daemon's threads: each hops to the client's loop and waits
  // for its answer (never on the loop itself, where the wait could not end).
  std::string ShowConfig() const override {
    if (loop_->OnLoop()) return {};
    return asio::co_spawn(loop_->io, inst_->ShowConfig(), asio::use_future).get();
  }
  std::string Dump(const std::string& kind, const std::string& filter) const override {
    if (loop_->OnLoop()) return {};
    return asio::co_spawn(loop_->io, inst_->Dump(kind, filter), asio::use_future).get();
  }
  std::string DumpRules() const override {
    if (loop_->OnLoop()) return {};
    return asio::co_spawn(loop_->io, inst_->DumpRules(), asio::use_future).get();
  }
  asio::any_io_executor Executor() const override { return loop_->io.get_executor(); }

 private:
  std::shared_ptr<ClientInstanceStarter::Loop> loop_;
  std::shared_ptr<multipath::Instance> inst_;
};

// The sessions' samples as the sample store keeps them. Lives as long as the process: a
// session keeps the handler it started with.
class SampleForwarder final : public rodudo::SampleHandler {
 public:
  void Set(localgrpc::SampleStore* store) {
    std::lock_guard lock(mu_);
    store_ = store;
  }
  void ReportSample(rodudo::Sample s) override {
    localgrpc::Sample out;
    out.SessionID = s.SessionID;
    out.CloseFlag = s.CloseFlag;
    for (auto& [id, p] : s.PathSamples) {
      localgrpc::PathSample& q = out.PathSamples[id];
      q.Nic = std::move(p.Nic);
      q.RxPackets = p.RxPackets;
      q.TxPackets = p.TxPackets;
      q.RxBytes = p.RxBytes;
      q.TxBytes = p.TxBytes;
      q.Lost = p.Lost;
      q.RTT = p.RTT;
      q.TotalRxBytes = p.TotalRxBytes;
      q.TotalTxBytes = p.TotalTxBytes;
      q.State = p.State;
    }
    std::lock_guard lock(mu_);
    if (store_) store_->ReportSample(std::move(out));  // never waits
  }

 private:
  std::mutex mu_;
  localgrpc::SampleStore* store_ = nullptr;
};

SampleForwarder& Forwarder() {
  static auto* f = new SampleForwarder;
  return *f;
}

}  // namespace

Config FromInstanceConfig(const accstart::InstanceConfig& c) {
  Config out;
  out.Mode = c.Mode;
  out.PaaS.Token = c.Token;
  out.Riruze = {c.KeyID, c.CipherText, c.Signature};
  out.ReportTelvane = c.ReportTelvane;
  auto& p = out.Proxy;
  p.Tcp.Direct = c.TcpDirect;
  p.Udp = {c.UdpDirect, c.DNSDirect, c.EnableDatagram, c.MaxDist, c.UdpTimeout, c.MaxSndBuffer, c.ProbePort};
  p.BindIfName = c.BindIfName;
  p.T2.T2Acc = c.T2Acc;
  p.T2.T2AccDomainBlacklist = c.T2AccDomainBlacklist;
  p.T2.T2AccDomainSuffixBlacklist = c.T2AccDomainSuffixBlacklist;
  p.T2.T2AccDomainWhitelist = c.T2AccDomainWhitelist;
  p.T2.T2AccDomainSuffixWhitelist = c.T2AccDomainSuffixWhitelist;
  p.T2.T2AccIPPrefixBlacklist = c.T2AccIPPrefixBlacklist;
  p.T2.T2AccIPPrefixWhitelist = c.T2AccIPPrefixWhitelist;
  p.T2Out = c.T2Out;
  p.T2APP = c.T2APP;
  p.Rimgate = c.Rimgate;
  p.RimgateGW = c.RimgateGW;
  p.RimgateToken = c.RimgateToken;
  p.AuthCode = c.AuthCode;
  p.QOLTAuthCode = c.QOLTAuthCode;
  p.QOLTPort = c.QOLTPort;
  p.PPv2 = c.PPv2;
  p.TOA = c.TOA;
  p.RealAddr = c.RealAddr;
  p.Mpm = c.Mpm;
  p.MaxReconnectTimeout = c.MaxReconnectTimeout;
  p.EnableObfuscated = c.EnableObfuscated;
  p.EncryptSign = c.EncryptSign;
  auto& t = out.Transport;
  t.SessionNum = c.SessionNum;
  t.MultipathServer = c.MultipathServer;
  t.MaxRetryTimes = c.MaxRetryTimes;
  t.EnablePriority = c.EnablePriority;
  t.Tls.CaFile = c.Tls.caFile;
  t.Tls.ServerName = c.Tls.serverName;

  const auto& s = c.Session;
  rodudo::Config q;
  q.ClientVersion = s.ClientVersion;
  q.HandshakeTimeout = s.HandshakeTimeout == common::Duration::zero() ? std::chrono::seconds(5) : s.HandshakeTimeout;
  q.IdleTimeout = s.IdleTimeout == common::Duration::zero() ? std::chrono::seconds(30) : s.IdleTimeout;
  q.KeepAlive = s.KeepAlive;
  q.CreatePaths = s.CreatePaths;
  for (const auto& [name, prio] : s.AggregatedIfaces) q.AggregatedIfaces[name].Priority = prio;
  q.SchMode = static_cast<rodudo::SchPolicy>(s.SchMode);
  q.DisableEncryption = s.DisableEncryption;
  q.CheckLatestRTT = s.CheckLatestRTT;
  q.CheckPathConfig.MaxRttThreshold = s.MaxRttThreshold;
  q.CheckPathConfig.MinRttFactor = s.MinRttFactor;
  q.CheckPathConfig.LatestRttFactor = s.LatestRttFactor;
  q.CheckPathConfig.OuterCwndGain = s.OuterCwndGain;
  q.CheckPathConfig.MaxRttDisableAggregation = s.MaxRttDisableAggregation;
  q.CheckPathConfig.LatestRttSampleInterval = s.LatestRttSampleInterval;
  q.CheckPathConfig.MinWaitingWhenPathFailed = s.MinWaitingWhenPathFailed;
  q.CongestionControl = s.CongestionControl;
  q.DisableConnectionFlowControl = s.DisableConnectionFlowControl;
  q.DisablePacing = s.DisablePacing;
  q.EnableEnhancedDatagram = s.EnableEnhancedDatagram;
  q.EnableSinglePathSmoothing = s.EnableSinglePathSmoothing;
  q.DelayFactor = s.DelayFactor;
  q.JitterDelay = s.JitterDelay;
  q.PathIdleTimeout = s.PathIdleTimeout;
  q.IgnorePotentiallyFailed = s.IgnorePotentiallyFailed;
  q.MaxDelayUntilFailed = s.MaxDelayUntilFailed;
  q.MinDelayUntilLost = s.MinDelayUntilLost;
  q.TimeReorderingFraction = s.TimeReorderingFraction;
  q.FastSwitchingConfig.MinSwitchRTT = s.MinSwitchRTT;
  q.FastSwitchingConfig.SwitchTolerance = s.SwitchTolerance;
  q.FastSwitchingConfig.DisableAutoSwitch = s.DisableAutoSwitch;
  q.RemoteAddrsWeight = s.RemoteAddrsWeight;
  q.EnableMultipathHandshake = s.EnableMultipathHandshake;
  q.EnableDatagramRetransmit = s.EnableDatagramRetransmit;
  q.EnableRecreatePathPconn = s.EnableRecreatePathPconn;
  q.PathRecreatePconnInterval = s.PathRecreatePconnInterval;
  q.ExtendedConfig = s.ExtendedConfig;
  t.QuicConfig = q;
  return out;
}

ClientInstanceStarter::ClientInstanceStarter(rule::RuleTables& rules)
    : rules_(rules), loop_(std::make_shared<Loop>()) {}

ClientInstanceStarter::~ClientInstanceStarter() = default;

void ClientInstanceStarter::SetSampleStore(localgrpc::SampleStore* store, int intervalSeconds) {
  Forwarder().Set(store);
  rodudo::RegisterSampleHandler(store ? &Forwarder() : nullptr, intervalSeconds);
}

common::Result<std::unique_ptr<accstart::Instance>> ClientInstanceStarter::StartInstance(
    const accstart::InstanceConfig& config, accstart::InstanceErrorHandler onError,
    const common::async::CancelToken& cancel) {
  if (loop_->OnLoop()) return common::Fail("StartInstance must not run on the client's event loop");
  auto inst = Instance::New(loop_->io.get_executor(), FromInstanceConfig(config), std::move(onError), rules_);
  if (!inst) return common::Fail(inst.error());
  // A cancellation stops the start in progress, or the started client.
  std::weak_ptr<Instance> weak = *inst;
  std::weak_ptr<Loop> weak_loop = loop_;
  cancel.AsyncWait([weak, weak_loop](asio::error_code ec) {
    // Only a cancellation stops the client: the wait also ends (with an error) when the token's
    // last holder lets it go, which must leave a started client running.
    if (ec) return;
    // The loop is held first so that the instance, whose timers belong to it, goes first.
    auto l = weak_loop.lock();
    if (!l) return;
    auto i = weak.lock();
    if (i) asio::co_spawn(l->io, i->Stop(), asio::detached);
  });
  auto started = asio::co_spawn(loop_->io, (*inst)->Start(), asio::use_future).get();
  if (!started) {
    asio::co_spawn(loop_->io, (*inst)->Stop(), asio::use_future).get();
    return common::Fail(started.error());
  }
  return std::unique_ptr<accstart::Instance>(std::make_unique<ClientInstance>(loop_, std::move(*inst)));
}

}  // namespace mpcore::multipath
