/*
 * Tests the callback endpoints by calling the handlers straight from the HandlerSet, with no
 * router in between. Each test gets a fresh fixture with its own folder, a CallbackStore whose
 * file lies there, and a recording function in place of the metric service. The tests compare
 * status codes and reply bodies, and one also reads the stored file and the store itself.
 */
#include "pkg/api/callback_endpoints.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <filesystem>

namespace pkg::api {
namespace {

namespace fs = std::filesystem;

// Member order matters: dir_ must exist before store_ builds its file path from it, and ep_ is
// built on store_. The lambda reaches probe_ok_ through this, so a test can change the outcome
// between calls.
class CallbackEndpointsTest : public ::testing::Test {
 protected:
  static fs::path MakeDir() {
    // The process id and test name keep parallel runs apart; leftovers under the same name are
    // removed first.
    fs::path d =
        fs::temp_directory_path() / ("pkg_cb_ep_" + std::to_string(getpid()) + "_" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }
  void SetUp() override { ep_.Register(handlers_); }
  void TearDown() override { fs::remove_all(dir_); }
  HttpResponse Call(const std::string& name, std::string body) {
    HttpRequest req;
    req.body = std::move(body);
    HttpResponse res;
    handlers_.at(name)(req, res);
    // A handler may finish without setting a status, which leaves 0; that counts as 200 here.
    if (res.status == 0) res.status = 200;
    return res;
  }

  fs::path dir_ = MakeDir();
  std::vector<std::vector<std::string>> probe_calls_;
  bool probe_ok_ = true;
  callback::CallbackStore store_{callback::CallbackStoreOptions{
      .file = (dir_ / "mp_callback.json").string(),
      .set_probe_addrs = [this](const std::vector<std::string>& a) -> common::Result<void> {
        probe_calls_.push_back(a);
        if (!probe_ok_) return common::Fail("metric service maybe not running");
        return {};
      },
      .probe_tries = 3,
      .probe_retry = std::chrono::milliseconds(0)}};
  CallbackEndpoints ep_{store_};
  HandlerSet handlers_;
};

TEST_F(CallbackEndpointsTest, RegistrationTable) {
  EXPECT_EQ(Call("GetCallBack", "").body, "null\n");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"bad url", R"({"callback_url":"hook"})", 400,
       "{\"message\":\"param invalid invalid callback url: hook\"}\n"},
      {"empty url", R"({})", 400, "{\"message\":\"param invalid callback url is empty\"}\n"},
      {"not json", "{", 400, ""},
      {"good", R"({"callback_url":"http://127.0.0.1:9/cb"})", 200, ""},
  };
  // The valid body comes last because the checks after the loop expect its URL to be stored. An
  // empty reply in a case means that the body is not compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call("SetCallBack", c.body);
    EXPECT_EQ(res.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  EXPECT_EQ(Call("GetCallBack", "").body, "{\"callback_url\":\"http://127.0.0.1:9/cb\"}\n");
  {
    std::ifstream in(dir_ / "mp_callback.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"callback_url\":\"http://127.0.0.1:9/cb\"}\n");
  }
  // An explicitly empty URL removes it (any letter case of the key); again is fine.
  for (int i = 0; i < 2; ++i) {
    // An empty value is accepted as removal, while the case above that lacks the key gets 400. The
    // second round removes when nothing is registered.
    auto res = Call("SetCallBack", R"({"Callback_URL":""})");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Call("GetCallBack", "").body, "null\n");
    auto cb = store_.GetCallback();
    ASSERT_TRUE(cb);
    EXPECT_TRUE(cb->CallbackURL.empty());
  }
}

TEST_F(CallbackEndpointsTest, ProbeAddressesAndMock) {
  // These three bodies must be refused before the probe function runs, or the count of 4 below
  // would be higher.
  EXPECT_EQ(Call("SetProbeAddress", "[]").status, 400);
  EXPECT_EQ(Call("SetProbeAddress", "null").body, "{\"message\":\"metric probe addrs is empty\"}\n");
  EXPECT_EQ(Call("SetProbeAddress", "[1]").status, 400);
  EXPECT_EQ(Call("SetProbeAddress", R"(["1.1.1.1:80"])").status, 200);
  probe_ok_ = false;
  auto failed = Call("SetProbeAddress", R"(["1.1.1.1:80"])");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"message\":\"set metric probe addrs fail\"}\n");
  EXPECT_EQ(probe_calls_.size(), 4u);  // one, then three tries
  // The mock returns the raw body as one JSON string: the quote and the line feed inside come back
  // escaped, and a real line feed ends the reply.
  EXPECT_EQ(Call("CallBackMock", "a\"b\n").body, "\"a\\\"b\\n\"\n");
}

TEST_F(CallbackEndpointsTest, MasterInterface) {
  EXPECT_EQ(Call("GetMasterInterface", "").body, "{\"message\":\"No master interface configured\"}\n");
  EXPECT_EQ(Call("SetMasterInterface", R"({"interface":""})").body,
            "{\"message\":\"interface name cannot be empty\"}\n");
  EXPECT_EQ(Call("SetMasterInterface", R"({"interface":5})").status, 400);
  auto ok = Call("SetMasterInterface", R"({"interface":"eth1"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Call("GetMasterInterface", "").body, "{\"interface\":\"eth1\"}\n");
}

}  // namespace
}  // namespace pkg::api
