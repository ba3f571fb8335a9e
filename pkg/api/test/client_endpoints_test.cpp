/*
 * Drives the client endpoints through a Router, ConfigStore and Supervisor, with a copied fake
 * program run as the core and fakes for the network interfaces and policy routing. Requests enter
 * through Call, so the route table is exercised along with the handlers. Each test starts with a
 * new temporary tree and checks the HTTP reply, and where state matters also the store, the
 * supervisor's processes or the recorded policy calls. Steps within a test build on the state left
 * by earlier ones.
 */
#include "pkg/api/client_endpoints.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/client/test/test_support.h"

namespace pkg::api {
namespace {

using namespace std::chrono_literals;

// tree_ and net_ are declared before store_ and callback_, which are built from them, because
// members are initialised in declaration order. The last three members are pointers, as the
// supervisor needs the program file and options that the constructor body prepares first.
class ClientEndpointsTest : public ::testing::Test {
 protected:
  ClientEndpointsTest() : store_(tree_.paths(), net_), callback_(tree_.paths().CallbackFile()) {
    // The remainder keeps the name to at most seven characters: process 1234567 gives fe34567.
    program_ = (tree_.root() / ("fe" + std::to_string(::getpid() % 100000))).string();
    std::filesystem::copy_file(PKG_FAKE_CORE, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    ::setenv("FAKE_CORE_DIR", (tree_.root() / "records").c_str(), 1);
    ::unsetenv("FAKE_CORE_EXIT");
    // The info tests expect lo to be left out of the reply. eth0 is not added here, yet
    // configurations that name it are still expected to be accepted.
    net_.ifs["lo"] = {"", {}};
    net_.ifs["wlan0"] = {"00:11:22:33:44:55", {}};
    client::SupervisorOptions o;
    o.program = program_;
    o.log_dir = (tree_.root() / "log").string();
    // No pause between restarts and a 20 ms minimum retry keep the lifecycle test short.
    o.restart_pause = 0ms;
    o.min_retry = 20ms;
    o.retry_interval = 0ms;
    sup_ = std::make_unique<client::Supervisor>(o, store_, callback_, routes_, wg_, rules_);
    endpoints_ = std::make_unique<ClientEndpoints>(store_, *sup_, net_, policy_);
    // The handlers in h work on *endpoints_, so that object must live as long as the router made
    // from them.
    HandlerSet h;
    endpoints_->Register(h);
    router_ = std::make_unique<Router>(NewEndpointTable(h));
  }
  ~ClientEndpointsTest() override {
    // Users go before what they use: the router, the endpoints, then the supervisor, while the
    // store, the fakes and the temporary tree still exist.
    router_.reset();
    endpoints_.reset();
    sup_.reset();
  }
  HttpResponse Call(std::string method, std::string path, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    // target and path get the same value, since the tests send no query strings.
    req.target = req.path = std::move(path);
    req.body = std::move(body);
    HttpResponse res;
    router_->Handle(req, res);
    return res;
  }

  client::testing::TempTree tree_;
  client::testing::FakeNetView net_;
  client::ConfigStore store_;
  client::FileCallback callback_;
  client::NullBizRoutes routes_;
  client::NullWireGuard wg_;
  client::NullRuleSource rules_;
  // Notes interface names instead of changing routes, and deletion always reports success. enabled
  // stays false until a test sets it.
  class RecordingPolicy final : public client::PolicyRouteService {
   public:
    bool enabled = false;
    std::vector<std::string> deleted, added;
    bool Enabled() override { return enabled; }
    common::Result<void> DeletePolicyRouteForIfs(const std::string& n) override {
      deleted.push_back(n);
      return {};
    }
    void AddIfRuleWithRetry(const std::string& n) override { added.push_back(n); }
  } policy_;
  std::string program_;
  std::unique_ptr<client::Supervisor> sup_;
  std::unique_ptr<ClientEndpoints> endpoints_;
  std::unique_ptr<Router> router_;
};

TEST_F(ClientEndpointsTest, UpdateAccConfigBadBodies) {
  struct Case {
    const char* name;
    const char* body;
    const char* message_part;
  };
  // message_part is searched for within the decoded message, so a case can pin just the part that
  // matters. An empty body fails in the JSON parser, while null parses and is then refused as an
  // empty payload.
  const Case cases[] = {
      {"broken json", "{\"serviceMode\":", "json: "},
      {"no body", "", "json: "},
      {"json null", "null", "payload is empty"},
      {"array", "[1]", "json: cannot decode array into Client"},
      {"wrong type", R"({"serviceMode":"0"})", "Client.serviceMode"},
      {"no credential", R"({"serviceMode":0,"interfaces":["eth0"],"scheduleMode":"bonding"})",
       "param invalid dataKey or Vendor+Sn, one of them must be specified"},
      {"empty object", "{}", "param invalid dataKey or Vendor+Sn, one of them must be specified"},
      {"injected option", R"({"dataKey":"k -c 203.0.113.9:443","scheduleMode":"bonding"})",
       "param invalid dataKey must not contain blanks or begin with \"-\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = Call("POST", "/api/v2/client/mp-strandway", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(*res.Header("Content-Type"), "application/json; charset=UTF-8");
    auto msg = model::Decode<model::UserError>(res.body);
    ASSERT_TRUE(msg) << res.body;
    EXPECT_NE(msg->Message.find(c.message_part), std::string::npos) << msg->Message;
  }
  // None of the refused bodies may leave a configuration file behind.
  EXPECT_FALSE(store_.ConfigFileExists());
  // One refused body is sent again to pin the complete reply, including the closing line feed.
  HttpResponse exact = Call("POST", "/api/v2/client/mp-strandway",
                            R"({"serviceMode":0,"interfaces":["eth0"],"scheduleMode":"bonding"})");
  EXPECT_EQ(exact.body,
            "{\"message\":\"param invalid dataKey or Vendor+Sn, one of them must be specified\"}\n");
}

TEST_F(ClientEndpointsTest, LifecycleThroughTheEndpoints) {
  // Nothing has been configured yet, so starting must fail and tell the user to set a
  // configuration first.
  HttpResponse early = Call("POST", "/api/v2/client/mp-strandway/start");
  EXPECT_EQ(early.status, 500);
  EXPECT_NE(early.body.find("acc config not exists,please set config firstly :"), std::string::npos)
      << early.body;

  // The request carries accRunning true, but an update must not change that flag; the start and
  // stop calls below do. The ":1" and ":2" are not part of the names that ManagedInterfaces
  // returns.
  HttpResponse update = Call(
      "POST", "/api/v2/client/mp-strandway",
      R"({"serviceMode":0,"dataKey":"k","interfaces":["eth0:1","wlan0:2"],"scheduleMode":"bonding","accRunning":true})");
  EXPECT_EQ(update.status, 200);
  EXPECT_EQ(update.body, "");
  EXPECT_FALSE(store_.GetClientConfig()->AccRunning);  // the stored value (none yet: false) is kept
  EXPECT_EQ(store_.ManagedInterfaces(), (std::vector<std::string>{"eth0", "wlan0"}));

  EXPECT_EQ(Call("POST", "/api/v2/client/mp-strandway/start").status, 200);
  EXPECT_TRUE(store_.GetClientConfig()->AccRunning);
  // The second start is refused with 500, and the refusal must not clear the flag set by the
  // first.
  HttpResponse again = Call("POST", "/api/v2/client/mp-strandway/start");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "{\"message\":\"mp-strandway is already running or retrying\"}\n");
  EXPECT_TRUE(store_.GetClientConfig()->AccRunning);

  HttpResponse info = Call("GET", "/api/v2/client/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"procRunning\":true"), std::string::npos) << info.body;
  EXPECT_EQ(info.body.find("\"lo\""), std::string::npos) << info.body;

  // Updating while running keeps the running flag and the running core.
  auto pids = sup_->CorePids();
  EXPECT_EQ(Call("POST", "/api/v2/client/mp-strandway",
                 R"({"dataKey":"k2","interfaces":["wlan0"],"scheduleMode":"rtc"})")
                .status,
            200);
  EXPECT_TRUE(store_.GetClientConfig()->AccRunning);
  // Process ids are the witness here: they stay equal after an update and differ after a restart.
  // The changed scheduleMode is looked for in the core's arguments once the restart has happened.
  EXPECT_EQ(sup_->CorePids(), pids);

  EXPECT_EQ(Call("POST", "/api/v2/client/mp-strandway/restart").status, 200);
  EXPECT_NE(sup_->CorePids(), pids);
  auto args = sup_->LastCommand().Args();
  EXPECT_NE(std::find(args.begin(), args.end(), "6"), args.end());  // rtc: -enhancedMode 6

  EXPECT_EQ(Call("POST", "/api/v2/client/mp-strandway/stop").status, 200);
  EXPECT_FALSE(store_.GetClientConfig()->AccRunning);
  EXPECT_TRUE(sup_->CorePids().empty());
  // The same query that showed procRunning true earlier must now show false, so the value follows
  // the process.
  HttpResponse idle = Call("GET", "/api/v2/client/info");
  EXPECT_NE(idle.body.find("\"procRunning\":false"), std::string::npos) << idle.body;
}

TEST_F(ClientEndpointsTest, InterfaceChangesFollowPolicyRouting) {
  policy_.enabled = true;
  ASSERT_EQ(Call("POST", "/api/v2/client/mp-strandway",
                 R"({"dataKey":"k","interfaces":["eth0","usb0"],"scheduleMode":"bonding"})")
                .status,
            200);
  // Records from the first update are dropped, so the lists below hold only the change from eth0
  // and usb0 to eth0 and wlan0.
  policy_.deleted.clear();
  policy_.added.clear();
  ASSERT_EQ(Call("POST", "/api/v2/client/mp-strandway",
                 R"({"dataKey":"k","interfaces":["eth0:10","wlan0"],"scheduleMode":"bonding"})")
                .status,
            200);
  // eth0 is in both configurations, the second time as "eth0:10", and is neither deleted nor
  // added, so the suffix must not count as a change of interface.
  EXPECT_EQ(policy_.deleted, std::vector<std::string>{"usb0"});
  EXPECT_EQ(policy_.added, std::vector<std::string>{"wlan0"});
}

TEST_F(ClientEndpointsTest, SystemInfoWithLoopbackOnly) {
  // Only lo remains, and since it is not reported the list must be null rather than an empty
  // array.
  net_.ifs.erase("wlan0");
  HttpResponse info = Call("GET", "/api/v2/client/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"interfaces":null,"procRunning":false})");
}

TEST_F(ClientEndpointsTest, StatusAndIndex) {
  // The fresh tree holds no client configuration, so the status query fails, while the index page
  // needs none.
  HttpResponse status = Call("GET", "/api/v2/client/mp-strandway");
  EXPECT_EQ(status.status, 500);
  EXPECT_NE(status.body.find("failed to open client config"), std::string::npos) << status.body;
  HttpResponse index = Call("GET", "/api/v2/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "Hello World!");
  // Header gives a null pointer for a header that was not set: the index reply carries no content
  // type.
  EXPECT_EQ(index.Header("Content-Type"), nullptr);
  // Stopping with nothing configured still answers 200.
  EXPECT_EQ(Call("POST", "/api/v2/client/mp-strandway/stop").status, 200);
}

}  // namespace
}  // namespace pkg::api
