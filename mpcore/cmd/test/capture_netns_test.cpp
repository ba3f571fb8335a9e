// Downloads through the real mp-strandway: this host's own TCP flows to the target are steered
// into the daemon's TUN, captured by the kernel-socket stack and relayed over the session to the
// real mpgateway in a second namespace, which fetches them from the target in a third. Every byte
// of a large download arrives, in order, also with several downloads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/pki.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"

namespace {

using namespace std::chrono_literals;
using tools::netns::Namespace;
using tools::netns::Process;

constexpr char kGateway[] = "10.88.0.2";
// The target, in a namespace of its own behind the gateway's (the gateway never relays to its
// own addresses).
constexpr char kTarget[] = "10.89.0.2";
constexpr int kTargetPort = 9000;
constexpr int kTable = 200;

// The target: for every connection, a request line "N SEED" is answered with N seeded random
// bytes and the connection closed; the server prints each reply's digest.
constexpr char kServer[] = R"(
import hashlib, random, socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(16)
print("ready", flush=True)
def serve(c):
    n, seed = (int(x) for x in c.makefile().readline().split())
    data = random.Random(seed).randbytes(n)
    c.sendall(data); c.close()
    print("sent seed=%d sha=%s" % (seed, hashlib.sha256(data).hexdigest()), flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// The device side: K downloads of N bytes at once, seeds FIRST..FIRST+K-1; one line per download
// with its length and digest.
constexpr char kClient[] = R"(
import hashlib, socket, sys, threading
host, port, n, k, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
out = {}
def get(seed):
    c = socket.create_connection((host, port), timeout=60)
    c.sendall(b"%d %d\n" % (n, seed))
    h, got = hashlib.sha256(), 0
    while True:
        b = c.recv(1 << 16)
        if not b: break
        h.update(b); got += len(b)
    out[seed] = "got seed=%d len=%d sha=%s" % (seed, got, h.hexdigest())
ts = [threading.Thread(target=get, args=(i,)) for i in range(first, first + k)]
for t in ts: t.start()
for t in ts: t.join()
for seed in sorted(out): print(out[seed], flush=True)
)";

class CaptureDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Namespace::Create("capdev");
    auto g = Namespace::Create("capgw");
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE(g) << g.error().message();
    dev_.emplace(std::move(*d));
    gw_.emplace(std::move(*g));
    auto veth = tools::netns::AddVethPair(*dev_, "eth0", "10.88.0.1/24", *gw_, "gw0", "10.88.0.2/24");
    ASSERT_TRUE(veth) << veth.error().message();
    auto t = Namespace::Create("captgt");
    ASSERT_TRUE(t) << t.error().message();
    tgt_.emplace(std::move(*t));
    auto back = tools::netns::AddVethPair(*gw_, "gwtgt", "10.89.0.1/24", *tgt_, "tgt0", std::string(kTarget) + "/24");
    ASSERT_TRUE(back) << back.error().message();
    dir_ = std::filesystem::temp_directory_path() / ("capdl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto pki = common::testing::WriteGatewayTestFiles(dir_.string(), "capture-test-token",
                                                      {.dns_names = {"gateway.test"}, .ip_addresses = {kGateway}});
    ASSERT_TRUE(pki) << pki.error().message();

    auto srv = Process::Start({"python3", "-c", kServer, kTarget, std::to_string(kTargetPort)}, tgt_->name());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    ASSERT_TRUE(server_->WaitForOutput("ready", 10s)) << server_->Output();
    // The target is private: the gateway relays to it only when private targets are allowed.
    auto gw = Process::Start({MPGATEWAY_BIN, "-listen", std::string(kGateway) + ":4433", "-chain",
                              (dir_ / "chain.pem").string(), "-key", (dir_ / "leaf.key").string(), "-tokens",
                              (dir_ / "tokens").string(), "-cmd-port", "-1", "-block-private=false"},
                             gw_->name());
    ASSERT_TRUE(gw) << gw.error().message();
    gateway_ = std::move(*gw);
    ASSERT_TRUE(gateway_->WaitForOutput("gateway ready", 30s)) << gateway_->Output();

    ::setenv("LOG_DIR", dir_.c_str(), 1);
    ::setenv("MPS_TOKEN", "capture-test-token", 1);
    ::setenv("MPS_GATEWAY_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
    ::setenv("MPS_REGISTER_SERVER", "127.0.0.1:1", 1);
    ::setenv("MPS_TELVANE_URL", "https://127.0.0.1:1/collect", 1);
    auto p = Process::Start({MPS_STRANDWAY_BIN, "-acc", "-c", std::string(kGateway) + ":4433", "-gatewayDomain",
                             "gateway.test", "-I", "eth0", "-enhancedMode", "4", "-stack", "system", "-tunRtTable",
                             std::to_string(kTable), "-logLevel", "info"},
                            dev_->name());
    ASSERT_TRUE(p) << p.error().message();
    daemon_ = std::move(*p);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!dev_->Ip({"route", "show", "table", std::to_string(kTable), "dev", "mp_tun0"})) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no TUN route: " << daemon_->Output();
      std::this_thread::sleep_for(200ms);
    }
    // TCP to the target goes into the TUN; the session's datagrams to the gateway take eth0.
    auto rule = dev_->Ip({"rule", "add", "to", std::string(kTarget) + "/32", "ipproto", "tcp", "lookup",
                          std::to_string(kTable), "pref", "90"});
    ASSERT_TRUE(rule) << rule.error().message();
  }

  void TearDown() override {
    daemon_.reset();
    gateway_.reset();
    server_.reset();
    for (const char* v : {"LOG_DIR", "MPS_TOKEN", "MPS_GATEWAY_CA_FILE", "MPS_REGISTER_SERVER", "MPS_TELVANE_URL"})
      ::unsetenv(v);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::optional<Namespace> dev_, gw_, tgt_;
  std::filesystem::path dir_;
  std::unique_ptr<Process> server_, gateway_, daemon_;
};

TEST_F(CaptureDownloads, EveryByteArrivesInOrder) {
  struct Case {
    const char* name;
    int bytes;
    int flows;
  };
  const std::vector<Case> cases = {
      {"one large download", 24 << 20, 1},
      {"four downloads at once", 4 << 20, 4},
      {"a download smaller than one packet", 700, 1},
  };
  int first = 1;  // every download has a seed of its own
  size_t flows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start({"python3", "-c", kClient, kTarget, std::to_string(kTargetPort),
                             std::to_string(c.bytes), std::to_string(c.flows), std::to_string(first)},
                            dev_->name());
    ASSERT_TRUE(p) << p.error().message();
    auto rc = (*p)->Wait(120s);
    ASSERT_TRUE(rc) << (*p)->Output();
    ASSERT_EQ(*rc, 0) << (*p)->Output();
    const std::string got = (*p)->Output();
    for (int seed = first; seed < first + c.flows; ++seed) {
      const std::string mark = "sent seed=" + std::to_string(seed) + " sha=";
      ASSERT_TRUE(server_->WaitForOutput(mark, 10s)) << server_->Output() << got;
      const std::string sent = server_->Output();
      const std::string sha = sent.substr(sent.find(mark) + mark.size(), 64);
      EXPECT_NE(got.find("got seed=" + std::to_string(seed) + " len=" + std::to_string(c.bytes) + " sha=" + sha),
                std::string::npos)
          << "download " << seed << " of " << c.bytes << " bytes differs: " << got;
    }
    first += c.flows;
    // Each download was captured by the stack and relayed, not sent to the target directly.
    flows += static_cast<size_t>(c.flows);
    EXPECT_GE(daemon_->CountOutput(std::string("<--> ") + kTarget + ":" + std::to_string(kTargetPort)), flows)
        << daemon_->Output();
  }
  EXPECT_EQ(daemon_->Output().find("AddressSanitizer"), std::string::npos) << daemon_->Output();
}

}  // namespace
