/*
 * Checks the loaders that turn two JSON files into settings: a daemon configuration, and a log
 * configuration that also depends on the daemon one. The fixture gives a test its own scratch
 * folder, Write puts a JSON text there, and the returned path goes straight to a loader. The file
 * cases expect bad or missing input to end in usable defaults, not in an error. The last two tests
 * call the folder and level-name checks directly and need no scratch files.
 */
#include "pkg/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pkg::settings {
namespace {

// Scratch folder for one test. Process id and test name are both part of the path, so tests
// running in parallel processes do not touch each other's files.
class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pw-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, so that a name such as
    // none.json really is absent.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path, so a call can stand directly in a loader's argument. The unnamed stream
  // is destroyed at the end of its statement, which flushes and closes the file before the path is
  // handed back. A second call with the same name truncates the old text.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsFiles, DefaultsWithoutFiles) {
  SdkConfig sdk = LoadSdkConfig((dir_ / "none.json").string());
  EXPECT_EQ(sdk, SdkConfig{});
  EXPECT_EQ(sdk.IP, "127.0.0.1");
  EXPECT_EQ(sdk.Port, "9801");
  EXPECT_EQ(sdk.ProgRetryInterval, 5);
  EXPECT_EQ(sdk.StopDrainSeconds, 10);
  EXPECT_EQ(sdk.CoreProgram, "/usr/local/bin/mp-strandway/mp-strandway");
  // The daemon settings passed here come from the same absent file, so this also covers a first
  // start with no configuration at all.
  LogConfig log = LoadLogConfig((dir_ / "none.json").string(), sdk);
  EXPECT_EQ(log.LogLevel, "info");
  EXPECT_FALSE(log.AutoUpload);
  EXPECT_EQ(log.UploadInterval, 10);
  EXPECT_EQ(log.LogDir, "/var/log");
  EXPECT_EQ(log.RegCenterUrl, "");
}

TEST_F(SettingsFiles, DaemonSettingsTable) {
  struct Case {
    const char* name;
    const char* text;
    SdkConfig want;
  };
  // The untouched defaults. A row that expects d states that its text changes nothing.
  SdkConfig d;
  // Builds an expected value by editing a copy of the defaults. A row therefore names just the
  // fields that should differ, and the comparison of whole structs catches a key that leaks into
  // another field.
  auto with = [&](auto fn) {
    SdkConfig c = d;
    fn(c);
    return c;
  };
  // Blank and padded text differ: port " " leaves the default 9801, while " 8080" is kept with its
  // leading space. Numbers differ too: a retry interval of 0 becomes 5, but -3 stays -3. In the
  // wrong-type row the env key is valid, yet the whole result must still equal the defaults.
  const Case cases[] = {
      {"blank port keeps default", R"({"port": " "})", d},
      {"port kept as written", R"({"port": " 8080"})", with([](SdkConfig& c) { c.Port = " 8080"; })},
      {"retry interval 0 becomes 5", R"({"PROG_RETRY_INTERVAL": 0})", d},
      {"negative retry interval stays", R"({"PROG_RETRY_INTERVAL": -3})",
       with([](SdkConfig& c) { c.ProgRetryInterval = -3; })},
      {"keys in any letter case", R"({"IP":"0.0.0.0","enable_mock_routes":true})", with([](SdkConfig& c) {
         c.IP = "0.0.0.0";
         c.EnableMockRoutes = true;
       })},
      {"new keys",
       R"({"apiTokenFile":"/t","coreProgram":"/bin/x","testProbeAddr":"h:1","caFile":"/ca","stopDrainSeconds":3,"regHostProd":"p"})",
       with([](SdkConfig& c) {
         c.ApiTokenFile = "/t";
         c.CoreProgram = "/bin/x";
         c.TestProbeAddr = "h:1";
         c.CaFile = "/ca";
         c.StopDrainSeconds = 3;
         c.RegHostProd = "p";
       })},
      {"controller and WireGuard keys",
       R"({"controllerProd":"ctl.example:9300","controllerPre":"pre.example:9300","controllerHeartbeatSeconds":5,"wgProgram":"/usr/bin/wg","wgQuickProgram":" "})",
       with([](SdkConfig& c) {
         c.ControllerProd = "ctl.example:9300";
         c.ControllerPre = "pre.example:9300";
         c.ControllerHeartbeatSeconds = 5;
         c.WgProgram = "/usr/bin/wg";
       })},
      {"heartbeat limit below 1 gives the default", R"({"controllerHeartbeatSeconds":0})", d},
      {"malformed json gives defaults", R"({"port": )", d},
      {"wrong type gives defaults", R"({"port": 8080, "env":"pre"})", d},
      {"array gives defaults", R"([1])", d},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the rows share one assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadSdkConfig(Write("sdk.json", c.text)), c.want);
  }
}

TEST_F(SettingsFiles, LogSettingsTable) {
  // Three different hosts, so the resulting address shows which environment was chosen.
  SdkConfig sdk;
  sdk.RegHostProd = "reg.example";
  sdk.RegHostPre = "pre.example";
  sdk.RegHostTest = "test.example";
  // Neither this folder nor its parent exists yet, so the loader has to create two levels. The
  // path is pasted into the JSON unescaped, which works as long as the temporary path holds no
  // quote or backslash.
  auto missing = (dir_ / "missing" / "logs").string();
  // An absolute path that exists but is a regular file, for the row where logDir cannot be used as
  // a folder.
  auto file = Write("plain-file", "x");
  // Uses std::string where the daemon table uses const char*, because two texts and one expected
  // folder are built at run time and the row has to own them.
  struct Case {
    const char* name;
    std::string env;
    std::string text;
    std::string level, dir, url;
    int32_t interval;
  };
  // An accepted level keeps its spelling: "WARNING" comes back in capitals. An upload interval of
  // -2 is passed through unchanged. The malformed row has a host for pre configured and still
  // expects an empty address, so a file that does not parse also stops the address from being
  // built.
  const Case cases[] = {
      {"no level gives info", "prod", R"({})", "info", "/var/log", "https://reg.example", 10},
      {"level case does not matter", "prod", R"({"logLevel":"WARNING"})", "WARNING", "/var/log",
       "https://reg.example", 10},
      {"bad level", "prod", R"({"logLevel":"loud"})", "info", "/var/log", "https://reg.example", 10},
      {"relative dir falls back", "prod", R"({"logLevel":"info","logDir":"var/log"})", "info", "/var/log",
       "https://reg.example", 10},
      {"missing dir is created", "prod", R"({"logLevel":"info","logDir":")" + missing + R"("})", "info",
       missing, "https://reg.example", 10},
      {"file as dir falls back", "prod", R"({"logLevel":"info","logDir":")" + file + R"("})", "info",
       "/var/log", "https://reg.example", 10},
      {"unknown env is prod", "staging", R"({"logLevel":"info"})", "info", "/var/log", "https://reg.example",
       10},
      {"pre env", "pre", R"({"logLevel":"info","uploadInterval":-2})", "info", "/var/log",
       "https://pre.example", -2},
      {"test env", "test", R"({"logLevel":"info"})", "info", "/var/log", "https://test.example", 10},
      {"malformed leaves url empty", "pre", R"({"logLevel":)", "info", "/var/log", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row, so the environment of one row does not carry over to the next.
    SdkConfig s = sdk;
    s.Env = c.env;
    LogConfig log = LoadLogConfig(Write("log.json", c.text), s);
    EXPECT_EQ(log.LogLevel, c.level);
    EXPECT_EQ(log.LogDir, c.dir);
    EXPECT_EQ(log.RegCenterUrl, c.url);
    EXPECT_EQ(log.UploadInterval, c.interval);
  }
  // Runs after the loop because the row "missing dir is created" makes this folder. The mask 0777
  // drops the file type bits and leaves the permissions to compare.
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SettingsFiles, EmptyRegistrationHostGivesNoBaseUrl) {
  SdkConfig sdk;  // no hosts configured
  LogConfig log = LoadLogConfig(Write("log.json", R"({"logLevel":"info"})"), sdk);
  EXPECT_EQ(log.RegCenterUrl, "");
}

TEST(ValidateLogDir, Errors) {
  // Reading error() is valid only on a failed result, so these lines rely on the call failing. The
  // status file under /proc serves as an absolute path to something that exists and is not a
  // folder, without creating one.
  EXPECT_EQ(ValidateLogDir("").error().message(), "must be an absolute path");
  EXPECT_EQ(ValidateLogDir("rel").error().message(), "must be an absolute path");
  EXPECT_EQ(ValidateLogDir("/proc/self/status").error().message(), "not a directory");
  EXPECT_TRUE(ValidateLogDir(std::filesystem::temp_directory_path().string()));
}

TEST(LogLevelNames, Accepted) {
  // Mixed letter case in the list shows that the comparison ignores case. Both "warn" and
  // "warning" are accepted.
  for (const char* n : {"panic", "FATAL", "error", "Warn", "warning", "info", "debug", "trace"}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(IsLogLevelName(n));
  }
  EXPECT_FALSE(IsLogLevelName(""));
  EXPECT_FALSE(IsLogLevelName("verbose"));
}

}  // namespace
}  // namespace pkg::settings
