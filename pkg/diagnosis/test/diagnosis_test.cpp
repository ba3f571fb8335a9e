/*
 * Checks the parts of the diagnosis package that need no network: validation and rewriting of the
 * log settings, the error codes of a report, and two system checks. Table rows run under
 * SCOPED_TRACE, so a failure names its row. Tests that need files create them in the temporary
 * directory under a name holding the process id and remove them at the end, so parallel runs don't
 * collide.
 */
#include "pkg/diagnosis/diagnosis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// g++ 12 at -O3 takes the string members of the table rows below for uninitialised.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace pkg::diagnosis {
namespace {

namespace fs = std::filesystem;

// An empty error string marks a row that must pass. The level match is case-sensitive, so "Info"
// is refused although "info" is in the set, and an interval of 1 is the smallest value accepted
// here.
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

// The seed file has another key order and no uploadInterval. The exact comparison therefore pins
// the written key order, the closing newline and the logDir carried over from the old file.
TEST(UpdateLogConfig, WritesOneLineAndKeepsLogDir) {
  fs::path f = fs::temp_directory_path() / ("pkg_logcfg_" + std::to_string(getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // UpdateLogConfig reads it.
  std::ofstream(f) << R"({"logLevel":"info","logDir":"/data/log","autoUpload":false})";
  ASSERT_TRUE(UpdateLogConfig(f.string(), {"warn", true, 1}));
  std::stringstream s;
  s << std::ifstream(f).rdbuf();
  EXPECT_EQ(s.str(),
            "{\"logLevel\":\"warn\",\"autoUpload\":true,\"uploadInterval\":1,\"logDir\":\"/data/log\"}\n");
  // An interval below 1 isn't refused here but raised: -3 is written as 1.
  ASSERT_TRUE(UpdateLogConfig(f.string(), {"info", false, -3}));
  std::stringstream t;
  t << std::ifstream(f).rdbuf();
  EXPECT_EQ(t.str(),
            "{\"logLevel\":\"info\",\"autoUpload\":false,\"uploadInterval\":1,\"logDir\":\"/data/log\"}\n");
  fs::remove(f);
}

TEST(Reporter, NoDataKeyHasItsCode) {
  // The upload callback is left empty. Calling it would throw std::bad_function_call, so this also
  // proves that an empty data key ends the report before the upload.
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
  // The callback's own code must come through Report unchanged, so callers can tell disabled
  // reporting from other failures.
  EXPECT_EQ(ok.Report("manual").error().code(), kReportingDisabled);
}

// The flag must stand as a word of its own on the flags or Features line: "vaes" contains "aes"
// but doesn't count, nor does "AES" in a model name. Case is ignored, and pmull alone is enough on
// ARM.
TEST(SystemCheck, CpuAesWholeWords) {
  struct Case {
    const char* name;
    const char* cpuinfo;
    bool aes;
  } cases[] = {
      {"x86 with aes", "processor\t: 0\nflags\t\t: fpu vme sse2 aes avx\n", true},
      {"x86 with vaes only", "flags\t\t: fpu vaes avx512f\n", false},
      {"aes only in the model name", "model name\t: AES-less chip\nflags\t\t: fpu sse2\n", false},
      {"upper case flag", "flags : FPU AES\n", true},
      {"arm with pmull", "Features\t: fp asimd evtstrm pmull sha1\n", true},
      {"arm with aes", "Features\t: fp asimd aes\n", true},
      {"arm without", "Features\t: fp asimd sha1 sha2 crc32\n", false},
      {"neither", "processor : 0\nBogoMIPS : 50.00\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CpuHasAes(c.cpuinfo), c.aes);
  }
}

TEST(SystemCheck, SocketBufferLines) {
  fs::path dir = fs::temp_directory_path() / ("pkg_sysctl_" + std::to_string(getpid()));
  fs::create_directories(dir / "net/core");
  struct Case {
    const char* value;  // nullptr: no file
    bool warning;
    std::string line;
  } cases[] = {
      {"524288\n", true, " Default send buffer (net.core.wmem_default): 524288 bytes"},
      {" 524287 ", true, " Default send buffer (net.core.wmem_default) Setting too low: 524287 bytes (suggestion ≥ 1048576)"},
      {"lots", false, "Unable to read Default send buffer (net.core.wmem_default): invalid number \"lots\""},
      {"", false, "Unable to read Default send buffer (net.core.wmem_default): invalid number \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Opening the stream truncates the file, so each row replaces the value of the row before.
    std::ofstream(dir / "net/core/wmem_default") << c.value;
    auto r = CheckSysctlParam(dir.string(), "net.core.wmem_default", "Default send buffer");
    EXPECT_EQ(r.warning, c.warning);
    EXPECT_EQ(r.line, c.line);
  }
  // No row writes rmem_max, so this is the case of an absent file. Only the start of the line is
  // compared, which leaves the wording of the read error open.
  auto missing = CheckSysctlParam(dir.string(), "net.core.rmem_max", "Maximum receive buffer size");
  EXPECT_FALSE(missing.warning);
  EXPECT_EQ(missing.line.rfind("Unable to read Maximum receive buffer size (net.core.rmem_max): ", 0), 0U);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pkg::diagnosis
