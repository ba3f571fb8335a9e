#include "pkg/diagnosis/diagnosis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pkg::diagnosis {
namespace {

namespace fs = std::filesystem;

TEST(ValidateClientParam, Table) {
  struct Case {
    const char* name;
    model::ReportLogConfig c;
    std::string error;
  } cases[] = {
      {"warn 1", {"warn", true, 1}, ""},
      {"debug", {"debug", false, 30}, ""},
      {"Info capital", {"Info", true, 1}, R"(log level must in {"info", "debug", "warn"})"},
      {"error level", {"error", true, 5}, R"(log level must in {"info", "debug", "warn"})"},
      {"interval 0", {"info", true, 0}, "upload interval must be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateClientParam(c.c);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(UpdateLogConfig, WritesOneLineAndKeepsLogDir) {
  fs::path f = fs::temp_directory_path() / ("pkg_logcfg_" + std::to_string(getpid()) + ".json");
  std::ofstream(f) << R"({"logLevel":"info","logDir":"/data/log","autoUpload":false})";
  ASSERT_TRUE(UpdateLogConfig(f.string(), {"warn", true, 1}));
  std::stringstream s;
  s << std::ifstream(f).rdbuf();
  EXPECT_EQ(s.str(),
            "{\"logLevel\":\"warn\",\"autoUpload\":true,\"uploadInterval\":1,\"logDir\":\"/data/log\"}\n");
  ASSERT_TRUE(UpdateLogConfig(f.string(), {"info", false, -3}));
  std::stringstream t;
  t << std::ifstream(f).rdbuf();
  EXPECT_EQ(t.str(),
            "{\"logLevel\":\"info\",\"autoUpload\":false,\"uploadInterval\":1,\"logDir\":\"/data/log\"}\n");
  fs::remove(f);
}

TEST(Reporter, NoDataKeyHasItsCode) {
  Reporter r({.data_and_uuid =
                  [] {
                    return common::Result<std::pair<std::string, std::string>>({"", "u"});
                  },
              .sync_and_upload = {}});
  auto e = r.Report("manual");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), kNoDataKey);
  Reporter ok({.data_and_uuid =
                   [] {
                     return common::Result<std::pair<std::string, std::string>>({"k", "u"});
                   },
               .sync_and_upload = [](const std::string&, const std::string&) -> common::Result<void> {
                 return std::unexpected(
                     common::Error("reporting is disabled", common::ErrorKind::kGeneric, kReportingDisabled));
               }});
  EXPECT_EQ(ok.Report("manual").error().code(), kReportingDisabled);
}

}  // namespace
}  // namespace pkg::diagnosis
