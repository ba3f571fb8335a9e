// A tunnel child with the real multipath client against a gateway on 127.0.0.1 (a rodudo
// listener whose sessions' streams go to the relay server, with the control service as control
// hook): a start reaches "started", a flow handed to the child's handler is relayed intact, and
// a gateway certificate from another CA fails the start clearly; the record's relay switches reach
// the relay framing and the sessions' samples reach the control service. Also the control
// service's view of the client's rule tables.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <random>
#include <thread>

#include "common/testing/pki.h"
#include "mpcore/accstart/client_rule_tables.h"
#include "mpcore/accstart/tun_child.h"
#include "mpcore/cmd/debug_socket.h"
#include "mpcore/control/service.h"
#include "mpcore/multipath/session_conn.h"
#include "mpcore/multipath/starter.h"
#include "mpcore/multipath/test/loopback_gateway.h"
#include "mpcore/multipath/test/test_gateway.h"
#include "mpcore/proxy/relay_server.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/testing/fake_instance.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "proto/mpcore.grpc.pb.h"
#include "rodudo/listener.h"
#include "rodudo/test/session_fixture.h"

namespace mpcore::accstart {
namespace {

using namespace std::chrono_literals;

// The loopback gateway on its own event-loop thread, with an echo server as target.
class Gateway {
 public:
  // The echo servers are set up before the thread starts, so nothing else is using the loop while
  // they register with it.
  explicit Gateway(const common::testing::TestPki& pki) : gateway_(io_, pki, held_) {
    echo_ = std::make_unique<multipath::testing::EchoServer>(io_);
    udpEcho_ = std::make_unique<multipath::testing::UdpEchoServer>(io_);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Close runs as a coroutine on the loop thread, so the loop must still be running while this
  // waits, at most 10 s. Only then is the loop stopped and the thread joined; a std::thread that
  // is still joinable when destroyed ends the process.
  ~Gateway() {
    asio::co_spawn(io_, gateway_.Close(), asio::use_future).wait_for(10s);
    io_.stop();
    thread_.join();
  }
  std::string Address() const { return gateway_.Address(); }
  uint16_t EchoPort() const { return echo_->port(); }
  uint16_t UdpEchoPort() const { return udpEcho_->port(); }
  int ControlStreams() const { return gateway_.control_streams(); }

 private:
  asio::io_context io_;
  std::vector<rodudo::SessionPtr> held_;  // a server session outlives its send queue's tasks
  // Declared after io_ and held_, which its constructor takes, and therefore destroyed before
  // both.
  multipath::testing::LoopbackGateway gateway_;
  std::unique_ptr<multipath::testing::EchoServer> echo_;
  std::unique_ptr<multipath::testing::UdpEchoServer> udpEcho_;
  std::thread thread_;
};

// Keeps the handler a start hands over; the stack itself is a stand-in.
class CapturingStarter final : public TunstackStarter {
 public:
  class Stack final : public Tunstack {
   public:
    void Close() override {}
  };
  asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> Start(asio::any_io_executor, tun::Handler& h,
                                                                   const TunstackSettings&, const std::string&,
                                                                   int) override {
    // Keeps a plain address and no ownership, so a test may use the handler only while the child
    // that passed it in is still running the client.
    handler = &h;
    co_return std::unique_ptr<Tunstack>(std::make_unique<Stack>());
  }
  // Atomic because it is written while the child runs on its own thread and read from the test
  // thread. Null means that no stack has been started.
  std::atomic<tun::Handler*> handler{nullptr};
};

class TunChildGatewayTest : public ::testing::Test {
 protected:
  // Both authorities issue for the same DNS name, so a start that trusts the wrong one can fail
  // over the issuer but not over the host name. gtest calls this before it builds the first
  // fixture, which matters because the initializer of gateway_ dereferences pki_.
  static void SetUpTestSuite() {
    common::testing::TestPkiOptions o;
    o.dns_names = {"gateway.test"};
    pki_ = new common::testing::TestPki(*common::testing::MakeTestPki(o));
    other_ = new common::testing::TestPki(*common::testing::MakeTestPki(o));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete other_;
  }
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tun_child_gw_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/trusted");
    std::filesystem::create_directory(dir_ + "/other");
    ASSERT_TRUE(common::testing::WriteTestPki(*pki_, dir_ + "/trusted").has_value());
    ASSERT_TRUE(common::testing::WriteTestPki(*other_, dir_ + "/other").has_value());
    config_.TunBasename = "mp_tun";
    // The gateway is a fixture member and thus already listening here, so its address can go
    // straight into the config.
    config_.Server = gateway_.Address();
    config_.GatewayDomain = "gateway.test";
    config_.ServiceMode = 0;
    config_.Token = "device-token";
    config_.SessionNum = 1;
    config_.MaxRetryTimes = 1;
    // With retries off, a refused start is answered with its error instead of being tried again,
    // which the wrong-CA test depends on.
    config_.KeepRetry = false;
    config_.MultiModeServicePort = -1;  // the control service takes a free port
    config_.ReportSessionInterval = 0;
  }
  // A failed ASSERT leaves a test early with the child still running, so the thread may be
  // joinable here. The signal has to come before the join, since Run returns only when told to
  // end, and the child is destroyed after the join because the thread is executing inside it.
  void TearDown() override {
    if (thread_.joinable()) {
      child_->Signal(SIGTERM);
      thread_.join();
    }
    child_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Starts a child of index 0 on its own thread, with pointers to fixture members as its
  // dependencies. config_ must be complete before this call, and an earlier child must have been
  // joined, because assigning to a joinable std::thread terminates the process.
  void Launch(const std::string& caFile) {
    ChildDeps d;
    d.instances = &instances_;
    d.tunstacks = &stacks_;
    d.rules = &rules_;
    d.sleeper = &sleeper_;
    d.gatewayCaFile = caFile;
    child_ = std::make_unique<TunChild>(config_, 0, d);
    thread_ = std::thread([this] { status_ = child_->Run(); });
  }
  // Ends the launched child (a signal, as the daemon sends it).
  void End() {
    child_->Signal(SIGTERM);
    // The join also orders the child thread's write of status_ before the read on the next line.
    thread_.join();
    EXPECT_EQ(status_, 0);
    child_.reset();
  }
  // Puts a shared reply into the child's start queue and waits for the child to fill it. The
  // result begins as the failure "no answer", so a timeout after 60 s is seen by the caller as a
  // failed start and not as a success.
  common::Result<void> Start() {
    auto reply = std::make_shared<localgrpc::StartReply>();
    EXPECT_EQ(child_->StartQueue().TryOffer(localgrpc::StartRequest(reply)), common::async::OfferResult::kOk);
    common::Result<void> out = common::Fail("no answer");
    EXPECT_TRUE(reply->WaitFor(60s, out));
    return out;
  }

  static common::testing::TestPki* pki_;
  static common::testing::TestPki* other_;
  std::string dir_;
  Gateway gateway_{*pki_};
  // One table object serves both the control service's adapter rules_ and the client starter
  // instances_, so a rule edited through one is seen by the other. It is declared first because
  // both keep working with it.
  rule::RuleTables tables_;
  ClientRuleTables rules_{tables_};
  multipath::ClientInstanceStarter instances_{tables_};
  CapturingStarter stacks_;
  testing::RecordingSleeper sleeper_;
  cmd::ClientConfig config_;
  // Declared after the members whose addresses Launch hands over, so it is destroyed before them.
  std::unique_ptr<TunChild> child_;
  std::thread thread_;
  // Starts at -1 so that a Run that never returned cannot be taken for a clean exit with 0.
  int status_ = -1;
};
common::testing::TestPki* TunChildGatewayTest::pki_ = nullptr;
common::testing::TestPki* TunChildGatewayTest::other_ = nullptr;

// Sends `data` through a flow of `handler` to `port` (named by a documentation address the
// gateway's outbound brings to 127.0.0.1) and returns what comes back until the echo half-closes.
common::Result<std::vector<uint8_t>> EchoThrough(tun::Handler& handler, uint16_t port,
                                                 const std::vector<uint8_t>& data) {
  // The flow's coroutines run on this private loop in the calling thread, while the child and the
  // gateway carry on in theirs.
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<common::Result<std::vector<uint8_t>>> {
    rule::Metadata md;
    md.Protocol = rule::IPProto::kTcp;
    md.DstType = rule::DstKind::kIPv4;
    md.DstIP = {203, 0, 113, 7};
    md.DstPort = port;
    md.SrcIP = {10, 0, 0, 2};
    md.SrcPort = 40000;
    const common::async::CancelToken cancel;
    auto c = co_await handler.Dial(cancel, md);
    if (!c) co_return common::Fail(c.error());
    // Shared because the writer coroutine and the reading loop below both use the connection, and
    // either may finish first.
    std::shared_ptr<common::conn::StreamConn> conn = std::move(*c);
    // Writing runs beside the reading loop. Were the whole payload written before the first read,
    // the echoed bytes could fill the buffers on the way and stall both directions.
    auto writer = [conn, &data]() -> asio::awaitable<void> {
      // After the last byte the write side is closed. That end of stream is what makes the echo
      // server close its own side, which in turn ends the reading loop.
      auto w = co_await conn->Write(data);
      EXPECT_TRUE(w.ok());
      (void)conn->CloseWrite();
    };
    asio::co_spawn(io, writer(), asio::detached);
    std::vector<uint8_t> got, buf(8192);
    for (;;) {
      auto n = co_await conn->Read(buf);
      // A read error ends the loop just as end of stream does, so the result may be short. The
      // caller has to compare it with what was sent.
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    conn->Close();
    co_return got;
  };
  auto f = asio::co_spawn(io, body(), asio::use_future);
  io.run_for(60s);
  // run_for may give up with the coroutine still suspended. Nobody would run the loop after that,
  // so get() on an unready future would block for good; the zero wait checks for this first.
  if (f.wait_for(0s) != std::future_status::ready) return common::Fail("the flow did not end");
  return f.get();
}

// One datagram through a UDP flow of `handler` to `ip`:`port` and its answer (at most 3 s).
common::Result<std::vector<uint8_t>> DatagramThrough(tun::Handler& handler, std::vector<uint8_t> ip, uint16_t port,
                                                     const std::vector<uint8_t>& data) {
  // Gives the datagram's target twice, in the metadata for the dial and as the endpoint of the
  // write. The ip argument must hold at least four bytes, because the first four are read by
  // index.
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<common::Result<std::vector<uint8_t>>> {
    rule::Metadata md;
    md.Protocol = rule::IPProto::kUdp;
    md.DstType = rule::DstKind::kIPv4;
    md.DstIP = ip;
    md.DstPort = port;
    md.SrcIP = {10, 0, 0, 2};
    md.SrcPort = 40001;
    auto pc = co_await handler.DialUDP(common::async::CancelToken(), md);
    if (!pc) co_return common::Fail(pc.error());
    asio::ip::address_v4::bytes_type b{ip[0], ip[1], ip[2], ip[3]};
    const common::conn::Endpoint to(asio::ip::address_v4(b), port);
    auto w = co_await (*pc)->WriteTo(data, to);
    if (!w) co_return common::Fail(w.error());
    std::vector<uint8_t> buf(4096);
    (*pc)->SetReadDeadline(common::MonoTime::now() + 3s);
    // The 3 s deadline set just before turns a datagram that is dropped on the way into an error
    // here. It lies well inside the 30 s given to the loop below, so a blocked target shows up as
    // a failed read and not as a flow that did not end.
    auto got = co_await (*pc)->ReadFrom(buf);
    (*pc)->Close();
    if (!got) co_return common::Fail(got.error());
    // Cuts the 4096-byte buffer down to the datagram received, so that the caller can compare it
    // directly with what it sent.
    buf.resize(got->bytes);
    co_return buf;
  };
  auto f = asio::co_spawn(io, body(), asio::use_future);
  io.run_for(30s);
  if (f.wait_for(0s) != std::future_status::ready) return common::Fail("the flow did not end");
  return f.get();
}

// "-block-ip" and the three UDP batching options, as the daemon hands them to a child: after a
// start the relay framing holds them, and a private target's answers come back exactly when the
// switch is off.
TEST_F(TunChildGatewayTest, TheBlockSwitchAndTheUdpBatchingLimitsReachTheRelayFraming) {
  struct Case {
    const char* name;
    bool block;
    int maxDist, sndBuf, timeoutMs;
  };
  // The second row differs from the first in all four settings, so a setting that the child failed
  // to pass on would show in at least one of the rows.
  const std::vector<Case> cases = {
      {"the defaults", true, 8, 9000, 10},
      {"unblocked, other limits", false, 3, 1200, 25},
  };
  const std::vector<uint8_t> data = {'p', 'i', 'n', 'g'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch is process-wide, so it is first set to the opposite of what the row wants. For
    // the row with block true it is false before the launch, and reading true after the start
    // proves that the child set it.
    proxy::SetBlockPrivate(!c.block);
    proxy::SetUdpBatching({});
    config_.BlockPrivateAddr = c.block;
    config_.UDPMaxDist = c.maxDist;
    config_.UDPSendBufferSize = c.sndBuf;
    config_.UDPTimeOut = c.timeoutMs;
    Launch(dir_ + "/trusted/ca.pem");
    auto r = Start();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(proxy::BlockPrivate(), c.block);
    const auto limits = proxy::GetUdpBatching();
    EXPECT_EQ(limits.MaxDist, c.maxDist);
    EXPECT_EQ(limits.MaxSndBuffer, c.sndBuf);
    EXPECT_TRUE(limits.Timeout == common::Duration(std::chrono::milliseconds(c.timeoutMs)));
    // The handler belongs to the running child, so both datagrams have to be sent before End.
    tun::Handler* handler = stacks_.handler.load();
    ASSERT_NE(handler, nullptr);
    // A public target answers either way.
    auto open = DatagramThrough(*handler, {203, 0, 113, 7}, gateway_.UdpEchoPort(), data);
    ASSERT_TRUE(open.has_value()) << open.error().message();
    EXPECT_EQ(*open, data);
    // Goes to the same echo port as the public datagram, so the private address is the one thing
    // that can make the outcome differ.
    auto priv = DatagramThrough(*handler, {10, 0, 0, 7}, gateway_.UdpEchoPort(), data);
    EXPECT_EQ(priv.has_value(), !c.block) << (priv ? "answered" : priv.error().message());
    End();
    // The child that owned this handler is gone. Clearing the pointer makes the next pass fail its
    // null check instead of using a stale address if no stack is started.
    stacks_.handler = nullptr;
  }
  // Both settings outlive the fixture, so they are put back for tests that run later in the same
  // process.
  proxy::SetBlockPrivate(true);
  proxy::SetUdpBatching({});
}

TEST_F(TunChildGatewayTest, AStartReachesTheGatewayAndAFlowIsRelayedIntact) {
  Launch(dir_ + "/trusted/ca.pem");
  auto r = Start();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(child_->Running(), 1u);
  EXPECT_GE(gateway_.ControlStreams(), 1) << "the control channel did not reach the gateway";
  tun::Handler* handler = stacks_.handler.load();
  ASSERT_NE(handler, nullptr);

  // 48 KiB is six times the 8192-byte read buffer in EchoThrough, so the payload comes back over
  // at least six reads and a lost or swapped piece would show.
  std::vector<uint8_t> data(48 * 1024);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto got = EchoThrough(*handler, gateway_.EchoPort(), data);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two 48 KiB
  // vectors.
  EXPECT_TRUE(*got == data) << "relayed bytes differ";

  // The daemon's debug commands read the running client: its session, status and rule tables.
  auto sources = child_->DebugSources();
  const std::string cids = cmd::HandleDebugCommand("dumpCIDs", *sources, "");
  // rfind with position 0 looks only at the start of the string, so this is a prefix check.
  ASSERT_EQ(cids.rfind("Global", 0), 0u) << cids;
  // Takes the text between the first ": " and the first line end. For a first line "Global: ab12"
  // the separator is at 6 and the line end at 12, so 12 - 6 - 2 = 4 characters, "ab12", are taken
  // from position 8.
  const std::string cid = cids.substr(cids.find(": ") + 2, cids.find('\n') - cids.find(": ") - 2);
  // Its path table counts what the session did: the packets it received and its loop took, the
  // loop's passes, path 0's measured round trip.
  const std::string table = cmd::HandleDebugCommand("dumpPathStats " + cid, *sources, "");
  const std::string line = rodudo::testing::LineWith(table, "CID " + cid + " Scheduler:");
  EXPECT_GT(rodudo::testing::NumberAfter(line, "Receive(total:"), 0) << table;
  EXPECT_GT(rodudo::testing::NumberAfter(line, " rcv:"), 0) << table;
  EXPECT_GT(rodudo::testing::NumberAfter(line, "RunLoops:"), 0) << table;
  const std::string path0 = rodudo::testing::LineWith(table, "CID " + cid + " PathID 0 ");
  // A round trip that was never measured would print as "0s", so anything else shows that path 0
  // has a sample.
  EXPECT_NE(rodudo::testing::WordAfter(path0, " SmoothedRTT:"), "0s") << table;
  const std::string shown = cmd::HandleDebugCommand("showConfig", *sources, "");
  EXPECT_NE(shown.find("\"CID\": \"" + cid + "\""), std::string::npos) << shown;
  // An ID that matches no session gives empty output, not an error text.
  EXPECT_EQ(cmd::HandleDebugCommand("dumpCIDs zz", *sources, ""), "");
  EXPECT_EQ(cmd::HandleDebugCommand("dumpRules", *sources, ""), tables_.DumpRules());

  child_->Signal(SIGTERM);
  thread_.join();
  EXPECT_EQ(status_, 0);
  // Run has returned but the child object still exists, so its count of running clients can be
  // read and must have dropped to zero.
  EXPECT_EQ(child_->Running(), 0u);
}

// The gateway keeps the certificate from pki_ while the child is told to trust the other CA. The
// start must then fail during the handshake, before a capture stack is opened or a control stream
// reaches the gateway.
TEST_F(TunChildGatewayTest, AGatewayFromAnotherCaFailsTheStartWithACertificateError) {
  Launch(dir_ + "/other/ca.pem");
  auto r = Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_EQ(child_->Running(), 0u);
  EXPECT_EQ(stacks_.handler.load(), nullptr) << "a capture stack was opened";
  EXPECT_EQ(gateway_.ControlStreams(), 0) << "a control stream reached the gateway";
}

// The children here are built but never run: the debug sources call the stats function from the
// dependencies directly. An empty optional and an empty std::function both have to give empty
// output.
TEST(TunChildStackStatsTest, TheDebugCommandReadsTheStackCountersGiven) {
  testing::FakeInstanceStarter instances({});
  testing::FakeTunstackStarter stacks;
  testing::MemoryRuleTables rules;
  testing::RecordingSleeper sleeper;
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> stats;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"counters", [] { return std::optional<std::string>("{PacketsIn:3 PacketsOut:1}"); },
       "{PacketsIn:3 PacketsOut:1}"},
      {"no stack yet", [] { return std::optional<std::string>(); }, ""},
      {"none given", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildDeps d;
    d.instances = &instances;
    d.tunstacks = &stacks;
    d.rules = &rules;
    d.sleeper = &sleeper;
    d.stackStats = c.stats;
    TunChild child(cmd::ClientConfig{}, 0, d);
    auto sources = child.DebugSources();
    EXPECT_EQ(cmd::HandleDebugCommand("showStackStats", *sources, ""), c.want);
  }
}

// The session-report interval: the child hands its sample store to the client (none with 0),
// getPathFlowStatistics answers from that store, and the child takes the store back before it
// goes.
TEST(TunChildSampleStoreTest, TheClientFillsTheStoreTheControlServiceAnswersFrom) {
  for (const int interval : {0, 2}) {
    SCOPED_TRACE(interval);
    testing::FakeInstanceStarter instances({});
    testing::FakeTunstackStarter stacks;
    testing::MemoryRuleTables rules;
    testing::RecordingSleeper sleeper;
    ChildDeps d;
    d.instances = &instances;
    d.tunstacks = &stacks;
    d.rules = &rules;
    d.sleeper = &sleeper;
    cmd::ClientConfig config;
    config.MultiModeServicePort = -1;
    config.ReportSessionInterval = interval;
    auto child = std::make_unique<TunChild>(config, 0, d);
    int status = -1;
    std::thread run([&] { status = child->Run(); });
    // The control port stays 0 until the service listens. This polls for up to about 5 s, 500
    // times 10 ms.
    for (int i = 0; i < 500 && child->ControlPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(child->ControlPort(), 0);
    // Taken once the control port is known; the test relies on the store having been handed over
    // by then.
    auto handed = instances.sampleStores();
    auto stub = mpcore::MPCoreService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(child->ControlPort()), grpc::InsecureChannelCredentials()));
    if (interval == 0) {
      EXPECT_TRUE(handed.empty());
    } else {
      ASSERT_EQ(handed.size(), 1u);
      ASSERT_NE(handed[0].first, nullptr);
      EXPECT_EQ(handed[0].second, interval);
      // The fake client produces no samples of its own, so the test reports one through the store
      // that the child handed over, as a real client would.
      localgrpc::Sample sample;
      sample.SessionID = 0x51;
      sample.PathSamples[1] = {.Nic = "eth0", .TxPackets = 4, .TxBytes = 4000, .TotalTxBytes = 9000, .State = 100};
      handed[0].first->ReportSample(sample);
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    mpcore::PathsResponse paths;
    ASSERT_TRUE(stub->getPathFlowStatistics(&ctx, mpcore::EmptyParam(), &paths).ok());
    EXPECT_TRUE(paths.response().isok());
    if (interval == 0) {
      // Without a store the call still succeeds and simply lists no paths.
      EXPECT_TRUE(paths.pathsamples().empty());
    } else {
      ASSERT_EQ(paths.pathsamples().count("eth0"), 1u) << paths.DebugString();
      EXPECT_EQ(paths.pathsamples().at("eth0").totaltxbytes(), 9000u);
      // The rate is in bits per second over the report interval: 4000 bytes * 8 / 2 s = 16000. It
      // uses the bytes of the sample, not the running total of 9000.
      EXPECT_FLOAT_EQ(paths.pathsamples().at("eth0").txrate(), 4000 * 8 / 2.0f);
    }
    child->Signal(SIGTERM);
    run.join();
    EXPECT_EQ(status, 0);
    child.reset();
    // Read again after the child is destroyed. The first entry is the store itself and the second
    // a null pointer, which keeps the client from reporting into memory that has gone with the
    // child.
    handed = instances.sampleStores();
    if (interval != 0) {
      ASSERT_EQ(handed.size(), 2u);
      EXPECT_EQ(handed[1].first, nullptr) << "the store was not taken back";
    }
  }
}

TEST(ClientRuleTablesTest, EditsReachTheClientTables) {
  rule::RuleTables tables;
  ClientRuleTables rules(tables);
  localgrpc::NativeRule bonding;
  bonding.Key.Priority = 3;
  bonding.Key.DstIPCIDR = "203.0.113.0/24";
  bonding.Key.Proto = "TCP";
  bonding.Action = 2;
  localgrpc::NativeRule probe;
  probe.Type = 1;
  probe.Key.DstIPCIDR = "198.51.100.1";
  probe.Action = 3;

  struct Case {
    // Holds the ok flag, which is separate from the error: adding a rule that already exists is ok
    // and still carries the error "rule exists". A caller that looks at one of the two misses half
    // of the answer.
    const char* name;
    std::vector<localgrpc::NativeRule> add;
    bool ok;
    std::string error;  // empty: none
  };
  // Both faulty rules are copies of the valid one with a single field changed, so the refusal can
  // only come from that field.
  localgrpc::NativeRule unknown = bonding;
  unknown.Type = 7;
  localgrpc::NativeRule bad = bonding;
  bad.Key.DstIPCIDR = "not an address";
  // The rows run in order on the same tables, and the second is a duplicate only because the first
  // has added the rule. A "*" asks for some error without fixing its text.
  const std::vector<Case> cases = {
      {"new rules", {bonding, probe}, true, ""},
      {"the same again", {bonding}, true, "rule exists"},
      {"an unknown type", {unknown}, false, "unknown rule type 7"},
      {"a match that does not read", {bad}, false, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rules.AddRules(c.add);
    EXPECT_EQ(r.ok, c.ok);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error.has_value());
    } else {
      ASSERT_TRUE(r.error.has_value());
      if (c.error != "*") {
        EXPECT_EQ(r.error->message(), c.error);
      }
    }
  }

  // The client classifies by the same tables.
  rule::Metadata md;
  md.Protocol = rule::IPProto::kTcp;
  md.DstIP = {203, 0, 113, 7};
  md.DstPort = 443;
  auto m = tables.MatchRule(md);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Action, rule::NativeRuleAction::kBonding);
  EXPECT_EQ(m->Priority, 3u);

  // An empty filter returns all the rules. Two are left after the four rows, so neither the
  // duplicate nor the refused rules left anything behind.
  auto all = rules.GetRules({});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Key, bonding.Key);
  EXPECT_EQ((*all)[0].Action, 2);
  EXPECT_EQ((*all)[1].Type, 1);
  EXPECT_EQ((*all)[1].Action, 3);
  EXPECT_EQ(rules.GetSupportedModes(), std::vector<std::string>{"Bonding"});

  // An empty list deletes all the rules, as the empty result below shows. Code that passes on a
  // filtered list must not let it become empty by accident.
  EXPECT_TRUE(rules.DelRules({}).ok);
  auto none = rules.GetRules({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace mpcore::accstart
