// Each session tuning option and each option of the control channel's records, set on the
// command line as a user sets it, changes what the running client or the gateway does. The
// options go the daemon's way (command_line_start.h: the main process's parsing and hand-over,
// the child's start configuration) and the client starter (FromInstanceConfig) starts the client
// against a gateway on 127.0.0.1. What the option changed is read
// where it acts: the client's path table, the gateway's negotiated parameters and path table,
// the bytes on the wire, the records the gateway's control peer received, or the start's error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/testing/pki.h"
#include "common/text.h"
#include "common/typedvalue/rpc.h"
#include "mpcore/accstart/test/command_line_start.h"
#include "mpcore/control/records.h"
#include "mpcore/multipath/session_conn.h"
#include "mpcore/multipath/starter.h"
#include "mpcore/multipath/test/test_gateway.h"
#include "mpcore/proxy/relay_server.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"
#include "rodudo/test/session_fixture.h"

namespace mpcore::accstart {
namespace {

using namespace std::chrono_literals;
namespace ctl = mpcore::control;
using common::typedvalue::Value;

// The token the device authenticates with; it travels in the control channel's first call, so a
// session whose packets are not encrypted shows it on the wire.
constexpr const char* kToken = "device-token-0f3a9c";

// Between the client and the gateway: notes whether the token's bytes crossed in the clear.
class WireWatch final : public rodudo::testing::UdpRelay {
 public:
  using UdpRelay::UdpRelay;
  bool SawToken() const { return saw_.load(); }

 protected:
  bool Pass(bool, std::span<const uint8_t> d) override {
    const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
    if (text.find(kToken) != std::string_view::npos) saw_ = true;
    return true;
  }

 private:
  std::atomic<bool> saw_{false};
};

// A gateway on 127.0.0.1 on its own thread: a rodudo listener behind a WireWatch, whose control
// streams are served by a control peer that keeps every field of the records it receives
// ("Auth.T2Out", "ReportBizInfo.QOLTPort", ...) and announces `ability` in its Auth reply.
class OptionsGateway {
 public:
  OptionsGateway(const common::testing::TestPki& pki, std::string ability)
      : work_(asio::make_work_guard(io_)), ability_(std::move(ability)), relay_(Options()) {
    auto chain = rodudo::crypto::NewStaticCertChain(pki.Chain(), pki.leaf.key_pem);
    EXPECT_TRUE(chain.has_value());
    auto socket = rodudo::testing::BoundUdp(io_);
    auto l = rodudo::Listener::Listen(io_.get_executor(), {socket}, *chain, &config_);
    EXPECT_TRUE(l.has_value());
    listener_ = *l;
    watch_ = std::make_shared<WireWatch>(io_, listener_->LocalAddr());
    watch_->Start();
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OptionsGateway() {
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { co_await listener_->Close(); }, asio::use_future)
        .wait_for(10s);
    watch_->Stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The address the client dials (the wire watch in front of the listener).
  std::string Address() const { return watch_->Addr().ToString(); }
  bool SawToken() const { return watch_->SawToken(); }
  std::map<std::string, std::string> Records() const {
    std::lock_guard l(mu_);
    return records_;
  }
  // What the gateway's session `cid` runs with: its negotiated parameters ("DisablePacing",
  // "MinSwitchPathRTT", ...) and, under "paths", its path table. Empty when there is no such
  // session.
  std::map<std::string, std::string> SessionView(uint64_t cid) {
    rodudo::SessionPtr s;
    {
      std::lock_guard l(mu_);
      for (const auto& h : held_)
        if (h->ConnectionID() == cid) s = h;
    }
    if (!s) return {};
    auto read = [s]() -> asio::awaitable<std::map<std::string, std::string>> {
      const auto& p = s->Parameters();
      const auto check = p.GetCheckPathConfiguration();
      co_return std::map<std::string, std::string>{
          {"DisablePacing", fmt::format("{}", p.DisablePacing())},
          {"DisableConnectionFlowControl", fmt::format("{}", p.DisableConnectionFlowControl())},
          {"MaxRttThreshold", common::FormatDuration(check.MaxRttThreshold)},
          {"MinRttFactor", fmt::format("{}", check.MinRttFactor)},
          {"LatestRttFactor", fmt::format("{}", check.LatestRttFactor)},
          {"OuterCwndGain", fmt::format("{}", check.OuterCwndGain)},
          {"MaxRttDisableAggregation", common::FormatDuration(check.MaxRttDisableAggregation)},
          {"LatestRttSampleInterval", common::FormatDuration(check.LatestRttSampleInterval)},
          {"MinWaitingWhenPathFailed", common::FormatDuration(check.MinWaitingWhenPathFailed)},
          {"MinDelayUntilLost", common::FormatDuration(p.GetMinDelayUntilLost())},
          {"MaxDelayUntilFailed", common::FormatDuration(p.GetMaxDelayUntilFailed())},
          {"TimeReorderingFraction", fmt::format("{}", p.GetTimeReorderingFraction())},
          {"MinSwitchPathRTT", common::FormatDuration(p.GetMinSwitchPathRTT())},
          {"SwitchPathTolerance", fmt::format("{}", p.GetSwitchPathTolerance())},
          {"AutoSwitch", fmt::format("{}", p.AutoSwitch())},
          {"JitterDelay", fmt::format("{}", p.GetJitterDelay())},
          {"DelayFactor", fmt::format("{}", p.GetDelayFactor())},
          {"PathIdleTimeout", fmt::format("{}", p.GetPathIdleTimeout())},
          {"EnableSinglePathSmoothing", fmt::format("{}", p.EnableSinglePathSmoothing())},
          {"IgnorePotentiallyFailed", fmt::format("{}", p.IgnorePotentiallyFailed())},
          {"EnableDatagramRetransmit", fmt::format("{}", p.EnableDatagramRetransmit())},
          {"CongestionRunMode", p.GetCongestionRunMode()},
          {"SchedulerRunMode", std::to_string(p.GetSchedulerRunMode())},
          {"EnableEnhancedDatagram", fmt::format("{}", p.EnableEnhancedDatagram())},
          {"paths", s->ExportPathInfos()},
      };
    };
    auto f = asio::co_spawn(s->Executor(), read(), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) return {};
    return f.get();
  }

 private:
  proxy::RelayServerOptions Options() {
    proxy::RelayServerOptions o;
    o.getProxies = [](uint64_t) { return std::make_shared<multipath::testing::LoopbackOutbound>(); };
    o.controlHook = [this](uint64_t, std::shared_ptr<common::conn::StreamConn> c) -> asio::awaitable<void> {
      co_await ServeControl(std::move(c));
    };
    return o;
  }
  void Note(const std::string& record, std::map<std::string, std::string> fields) {
    std::lock_guard l(mu_);
    for (auto& [k, v] : fields) records_[record + "." + k] = std::move(v);
  }
  asio::awaitable<void> ServeControl(std::shared_ptr<common::conn::StreamConn> c) {
    common::typedvalue::RpcServer server;
    server.Register(ctl::kAuth, ctl::AuthArgs::Type(), ctl::AuthReply::Type(),
                    [this](Value v) -> asio::awaitable<common::Result<Value>> {
                      const auto a = ctl::AuthArgs::From(v);
                      Note("Auth", {{"Token", a.token},
                                    {"T2Out", a.t2Out},
                                    {"T2APP", a.t2App},
                                    {"AuthCode", a.authCode},
                                    {"PPv2", fmt::format("{}", a.ppv2)},
                                    {"TOA", fmt::format("{}", a.toa)}});
                      co_return ctl::AuthReply{.status = 0, .ability = ability_}.ToValue();
                    });
    server.Register(ctl::kHeartbeat, ctl::HeartbeatArgsType(), nullptr,
                    [](Value) -> asio::awaitable<common::Result<Value>> { co_return Value{}; });
    server.Register(ctl::kReportBizInfo, ctl::ReportBizInfoArgs::Type(), ctl::ReportBizInfoReply::Type(),
                    [this](Value v) -> asio::awaitable<common::Result<Value>> {
                      const auto a = ctl::ReportBizInfoArgs::From(v);
                      Note("ReportBizInfo", {{"AuthCode", a.authCode},
                                             {"Action", std::to_string(a.action)},
                                             {"QOLTPort", std::to_string(a.qoltPort)}});
                      co_return ctl::ReportBizInfoReply{}.ToValue();
                    });
    (void)co_await server.Serve(std::move(c));
  }
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto s = co_await listener_->Accept();
      if (!s) co_return;
      {
        std::lock_guard l(mu_);
        held_.push_back(*s);  // a server session outlives the tasks of its send queue
      }
      asio::co_spawn((*s)->Executor(), Serve(*s), asio::detached);
    }
  }
  asio::awaitable<void> Serve(rodudo::SessionPtr s) {
    for (;;) {
      auto st = co_await s->AcceptStream();
      if (!st) co_return;
      asio::co_spawn(s->Executor(),
                     relay_.HandleConn(std::make_unique<multipath::StrandStream>(s, *st), s->ConnectionID(),
                                       proxy::ConnType::kStream, {}),
                     asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::string ability_;
  rodudo::Config config_;
  proxy::RelayServer relay_;
  std::shared_ptr<rodudo::Listener> listener_;
  std::shared_ptr<WireWatch> watch_;
  mutable std::mutex mu_;
  std::vector<rodudo::SessionPtr> held_;
  std::map<std::string, std::string> records_;
  std::thread thread_;
};

// The line of path 0 in a path table; empty when there is none.
std::string PathZero(const std::string& table) {
  const size_t line = table.find("PathID 0 ");
  if (line == std::string::npos) return {};
  const size_t end = table.find('\n', line);
  return table.substr(line, end == std::string::npos ? std::string::npos : end - line);
}

// "...; pacing:true ... outerGain:0,...": the value after `key` in the line of path 0, up to the
// next ' ', ',' or ')'; empty when absent.
std::string PathField(const std::string& table, const std::string& key) {
  const std::string row = PathZero(table);
  const size_t at = row.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return row.substr(from, row.find_first_of(" ,)", from) - from);
}

// The congestion controller whose figures the line of path 0 shows ("bbr", "cubic", "olia").
std::string PathController(const std::string& table) {
  const std::string row = PathZero(table);
  for (const char* name : {"bbr", "cubic", "olia"})
    if (row.find(std::string("; ") + name + ":(") != std::string::npos) return name;
  return {};
}

class OptionsActTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::testing::TestPkiOptions o;
    o.dns_names = {"gateway.test"};
    pki_ = new common::testing::TestPki(*common::testing::MakeTestPki(o));
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("options_act_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    ASSERT_TRUE(common::testing::WriteTestPki(*pki_, *dir_).has_value());
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete pki_;
  }

  // What one start with the daemon's command line `args` did: "start" ("started" or the start's
  // error), "client.cc", "client.pacing", "client.outerGain" (the client's path 0), "wire.token"
  // ("clear" when the token crossed unencrypted), every field of the gateway's SessionView under
  // "gateway." and every record field under its record's name.
  // `registeredQoltCode` stands for the QOLT node's auth code a registration fills in.
  std::map<std::string, std::string> RunWith(std::vector<std::string> args, const std::string& ability = "AuthCode",
                                             const std::string& registeredQoltCode = "") {
    OptionsGateway gateway(*pki_, ability);
    std::vector<std::string> argv = {"-m", "0", "-token", kToken, "-c", gateway.Address(), "-gatewayDomain",
                                     "gateway.test", "-I", "lo", "-maxRetryTimes", "1", "-keepRetry=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> out;
    auto record = testing::HandOver(argv, registeredQoltCode);
    auto config = record ? testing::StartConfig(*record, *dir_ + "/ca.pem") : common::Fail(record.error());
    if (!config) {
      out["start"] = config.error().message();
      return out;
    }
    rule::RuleTables rules;
    multipath::ClientInstanceStarter starter(rules);
    auto inst = starter.StartInstance(*config, nullptr, common::async::CancelToken());
    if (!inst) {
      out["start"] = inst.error().message();
      return out;
    }
    out["start"] = "started";
    const std::string cids = (*inst)->Dump("CID", "");
    const size_t colon = cids.find(": ");
    EXPECT_NE(colon, std::string::npos) << cids;
    if (colon != std::string::npos) {
      const std::string cid = cids.substr(colon + 2, cids.find('\n') - colon - 2);
      const std::string paths = (*inst)->Dump("path", cid);
      out["client.cc"] = PathController(paths);
      out["client.pacing"] = PathField(paths, "; pacing:");
      out["client.outerGain"] = PathField(paths, "outerGain:");
      out["client.checkLatestRTT"] = PathField(paths, " checkLatestRTT:");
      const size_t sch = paths.find(" Scheduler:");
      if (sch != std::string::npos) out["client.scheduler"] = paths.substr(sch + 11, paths.find(' ', sch + 11) - sch - 11);
      for (auto& [k, v] : gateway.SessionView(std::stoull(cid, nullptr, 16))) out["gateway." + k] = v;
    }
    out["wire.token"] = gateway.SawToken() ? "clear" : "hidden";
    EXPECT_TRUE((*inst)->Stop().has_value());
    for (auto& [k, v] : gateway.Records()) out[k] = v;
    return out;
  }

  static common::testing::TestPki* pki_;
  static std::string* dir_;
};
common::testing::TestPki* OptionsActTest::pki_ = nullptr;
std::string* OptionsActTest::dir_ = nullptr;

struct Case {
  const char* option;
  std::vector<std::string> args;
  const char* key;   // what is read (RunWith's names)
  std::string want;  // its value with the option; the start without the option reads otherwise
  bool part = false;  // `want` is a part of the value
};

void Check(const Case& k, const std::map<std::string, std::string>& with,
           const std::map<std::string, std::string>& without) {
  SCOPED_TRACE(std::string(k.option) + " -> " + k.key);
  auto value = [&](const std::map<std::string, std::string>& m) {
    auto it = m.find(k.key);
    return it == m.end() ? std::string("<none>") : it->second;
  };
  const std::string got = value(with), base = value(without);
  if (k.part) {
    EXPECT_NE(got.find(k.want), std::string::npos) << got;
    EXPECT_EQ(base.find(k.want), std::string::npos) << base;
  } else {
    EXPECT_EQ(got, k.want);
    EXPECT_NE(base, k.want) << "the start without the option reads the same";
  }
}

// The session tuning options: each reaches the session it configures, on the client or (for the
// values the handshake announces) at the gateway, whose paths, scheduler and datagram smoothing
// run with the negotiated values.
TEST_F(OptionsActTest, EachSessionOptionChangesTheSession) {
  const auto without = RunWith({});
  ASSERT_EQ(without.at("start"), "started");
  const Case cases[] = {
      {"cc", {"-cc", "olia"}, "client.cc", "olia"},
      {"cc", {"-cc", "cubic"}, "client.cc", "cubic"},
      {"cc", {"-cc", "cubic"}, "gateway.CongestionRunMode", "cubic"},
      // The window controllers keep the gain in 1/1024ths.
      {"outerGain", {"-cc", "olia", "-outerGain", "2.5"}, "client.outerGain", "2560"},
      {"outerGain", {"-outerGain", "2.5"}, "gateway.OuterCwndGain", "2.5"},
      {"disablePacing", {"-disablePacing"}, "client.pacing", "false"},
      {"disablePacing", {"-disablePacing"}, "gateway.DisablePacing", "true"},
      {"disable-conn-flow-control", {"-disable-conn-flow-control=false"}, "gateway.DisableConnectionFlowControl",
       "false"},
      {"maxRTT", {"-maxRTT", "300ms"}, "gateway.MaxRttThreshold", "300ms"},
      {"minCheckFactor", {"-minCheckFactor", "7"}, "gateway.MinRttFactor", "7"},
      {"latestCheckFactor", {"-latestCheckFactor", "4.5"}, "gateway.LatestRttFactor", "4.5"},
      {"rttSampleInterval", {"-rttSampleInterval", "2s"}, "gateway.LatestRttSampleInterval", "2s"},
      {"minDelayUntilPathAvailable", {"-minDelayUntilPathAvailable", "800ms"}, "gateway.MinWaitingWhenPathFailed",
       "800ms"},
      {"maxRTTDisableAggregation", {"-maxRTTDisableAggregation", "250ms"}, "gateway.MaxRttDisableAggregation",
       "250ms"},
      {"minDelayUntilLost", {"-minDelayUntilLost", "90ms"}, "gateway.MinDelayUntilLost", "90ms"},
      {"maxDelayUntilFailed", {"-maxDelayUntilFailed", "700ms"}, "gateway.MaxDelayUntilFailed", "700ms"},
      {"timeReorderingFraction", {"-timeReorderingFraction", "1.5"}, "gateway.TimeReorderingFraction", "1.5"},
      {"minSwitchRTT", {"-minSwitchRTT", "35ms"}, "gateway.MinSwitchPathRTT", "35ms"},
      {"switchTolerance", {"-switchTolerance", "1.5"}, "gateway.SwitchPathTolerance", "1.5"},
      {"disableAutoSwitch", {"-disableAutoSwitch"}, "gateway.AutoSwitch", "false"},
      {"jitterDelay", {"-jitterDelay", "7"}, "gateway.JitterDelay", "7"},
      {"delayFactor", {"-delayFactor", "0.25"}, "gateway.DelayFactor", "0.25"},
      {"pathIdleTimeout", {"-pathIdleTimeout", "4"}, "gateway.PathIdleTimeout", "4"},
      {"enableSinglePathSmoothing", {"-enableSinglePathSmoothing"}, "gateway.EnableSinglePathSmoothing", "true"},
      {"ignorePotentiallyFailed", {"-ignorePotentiallyFailed"}, "gateway.IgnorePotentiallyFailed", "true"},
      {"enableDatagramRetransmit", {"-enableDatagramRetransmit"}, "gateway.EnableDatagramRetransmit", "true"},
      // The schedule each enhanced mode picks, on the client and as announced to the gateway.
      {"enhancedMode", {"-enhancedMode", "1"}, "client.scheduler", "Redundant"},
      {"enhancedMode", {"-enhancedMode", "1"}, "gateway.SchedulerRunMode", "1"},
      {"enhancedMode", {"-enhancedMode", "2"}, "client.scheduler", "ECF"},
      {"enhancedMode", {"-enhancedMode", "2"}, "gateway.SchedulerRunMode", "2"},
      {"enhancedMode", {"-enhancedMode", "3"}, "client.scheduler", "BLEST"},
      {"enhancedMode", {"-enhancedMode", "5"}, "client.scheduler", "FastSwitching"},
      {"enhancedMode", {"-enhancedMode", "5"}, "gateway.SchedulerRunMode", "5"},
      {"enhancedMode", {"-enhancedMode", "6"}, "client.checkLatestRTT", "true"},
      {"enhancedMode", {"-enhancedMode", "6"}, "gateway.SchedulerRunMode", "100"},
      {"enhancedMode", {"-enhancedMode", "4"}, "client.checkLatestRTT", "true"},
      {"enhancedMode", {"-enhancedMode", "4"}, "gateway.SchedulerRunMode", "4"},
      {"enhancedMode", {"-enhancedMode", "1"}, "gateway.EnableEnhancedDatagram", "false"},
      {"disableCrypto", {"-disableCrypto"}, "wire.token", "clear"},
      // One dial from each -I interface's own address: the loopback interface has none a
      // gateway path may use, and a name no interface has fails too; the plain dial (the row
      // after) starts with the same list.
      {"enableMpHandshake", {"-enableMpHandshake"}, "start", "multipathDial error: HandshakeTimeout lo ", true},
      {"enableMpHandshake", {"-I", "lo,nosuch0", "-enableMpHandshake"}, "start", " nosuch0 ", true},
      // Interfaces of differing priorities select the priority schedule.
      {"I", {"-I", "lo:10,nosuch0:20"}, "gateway.SchedulerRunMode", "200"},
  };
  for (const auto& k : cases) Check(k, RunWith(k.args), without);
  EXPECT_EQ(RunWith({"-I", "lo,nosuch0"}).at("start"), "started");
}

// The options that fill the control channel's records: the gateway receives them, and a device
// with an auth code refuses a gateway that cannot take one.
TEST_F(OptionsActTest, EachRecordOptionReachesTheGatewaysRecord) {
  const auto without = RunWith({}, "AuthCode", "qolt-code");
  ASSERT_EQ(without.at("start"), "started");
  EXPECT_EQ(without.at("Auth.Token"), kToken);
  const Case cases[] = {
      {"authCode", {"-authCode", "plug-in-code"}, "Auth.AuthCode", "plug-in-code"},
      {"t2out", {"-t2out", "edge-out"}, "Auth.T2Out", "edge-out"},
      {"t2app", {"-t2app", "edge-app"}, "Auth.T2APP", "edge-app"},
      {"ppv2", {"-ppv2"}, "Auth.PPv2", "true"},
      {"toa", {"-toa"}, "Auth.TOA", "true"},
      {"qoltPort", {"-qoltPort", "4443"}, "ReportBizInfo.QOLTPort", "4443"},
  };
  for (const auto& k : cases) Check(k, RunWith(k.args, "AuthCode", "qolt-code"), without);

  // Against a gateway without the ability the auth code needs, the start fails; without the
  // option it does not.
  const Case refused{"authCode", {"-authCode", "plug-in-code"}, "start", "auth failed: not support AuthCode", true};
  Check(refused, RunWith(refused.args, ""), RunWith({}, ""));
}

}  // namespace
}  // namespace mpcore::accstart
