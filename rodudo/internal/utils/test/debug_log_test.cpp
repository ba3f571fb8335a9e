/*
 * Checks how the log level is read from the environment, which levels let each log call through,
 * and the text of a finished line. The level and the variable outlive a single test, so the tests
 * set what they need and the fixture resets both. Log lines and warnings go to standard error,
 * where gtest captures them; a capture has to be ended before the next one starts.
 */
#include "rodudo/internal/utils/debug_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <string>

namespace rodudo::utils {
namespace {

// Sets TESSARA_LOG_LEVEL for one test and restores the level afterwards.
class DebugLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TESSARA_LOG_LEVEL");
    SetLogLevel(LogLevel::kNothing);
  }
  // Re-reads the variable; returns the level and what went to standard error.
  LogLevel ReadWith(const char* value, std::string* err) {
    // Null stands for an unset variable, a separate case from one set to an empty value.
    if (value == nullptr) {
      unsetenv("TESSARA_LOG_LEVEL");
    } else {
      // The 1 lets setenv replace a value left by the row before.
      setenv("TESSARA_LOG_LEVEL", value, 1);
    }
    testing::internal::CaptureStderr();
    const LogLevel level = ReadLogLevelFromEnv();
    *err = testing::internal::GetCapturedStderr();
    return level;
  }
};

TEST_F(DebugLogTest, LevelFromEnvironment) {
  struct Case {
    const char* value;
    LogLevel want;
    bool warns;
  } const cases[] = {
      {nullptr, LogLevel::kNothing, false},  {"", LogLevel::kNothing, false},
      {"error", LogLevel::kError, false},    {"warn", LogLevel::kWarn, false},
      {"info", LogLevel::kInfo, false},      {"debug1", LogLevel::kDebug1, false},
      {"DEBUG2", LogLevel::kDebug2, false},  {"Debug", LogLevel::kDebug, false},
      {"verbose", LogLevel::kNothing, true}, {"warning", LogLevel::kNothing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    SetLogLevel(LogLevel::kDebug);  // must be replaced, also by an invalid value
    std::string err;
    EXPECT_EQ(ReadWith(c.value, &err), c.want);
    EXPECT_EQ(GetLogLevel(), c.want);
    if (c.warns) {
      // A search from the back limited to position 0 can only match at the start, so this is a
      // prefix test that leaves the rest of the warning open.
      EXPECT_EQ(err.rfind("invalid tessara log level, see ", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(DebugLogTest, LevelTests) {
  struct Case {
    LogLevel level;
    // debug covers both Debug() and Debugf, f1 and f2 cover Debugf1 and Debugf2. The levels build
    // up: kDebug2 lets Debugf1 and Debugf2 through but not Debugf.
    bool debug, f1, f2;
  } const cases[] = {
      {LogLevel::kNothing, false, false, false}, {LogLevel::kInfo, false, false, false},
      {LogLevel::kDebug1, false, true, false},   {LogLevel::kDebug2, false, true, true},
      {LogLevel::kDebug, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    SetLogLevel(c.level);
    EXPECT_EQ(Debug(), c.debug);
    testing::internal::CaptureStderr();
    Debugf1("one {}", 1);
    std::string out1 = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    Debugf2("two {}", 2);
    std::string out2 = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    Debugf("all {}", 3);
    std::string out3 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!out1.empty(), c.f1);
    EXPECT_EQ(!out2.empty(), c.f2);
    EXPECT_EQ(!out3.empty(), c.debug);
  }
}

TEST_F(DebugLogTest, LineCarriesDateCallerAndMessage) {
  SetLogLevel(LogLevel::kDebug2);
  testing::internal::CaptureStderr();
  // The logged line number is that of the call itself, so the call must stay directly below this
  // line.
  const int line = __LINE__ + 1;
  Debugf2("path {} lost {} packets", 3, 17);
  const std::string out = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD hh:mm:ss " then the caller and the message.
  const std::string date_shape = "dddd/dd/dd dd:dd:dd ";
  // Fatal, because the loop indexes the first 20 characters of out and substr throws when it
  // starts past the end.
  ASSERT_GT(out.size(), date_shape.size()) << out;
  for (size_t i = 0; i < date_shape.size(); ++i) {
    if (date_shape[i] == 'd') {
      // isdigit is undefined for negative values, which a plain char may hold.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[i]))) << out;
    } else {
      EXPECT_EQ(out[i], date_shape[i]) << out;
    }
  }
  // The date changes from run to run, so only its shape was checked; from here on the text must
  // match exactly, newline included.
  EXPECT_EQ(out.substr(date_shape.size()),
            "debug_log_test.cpp:" + std::to_string(line) + " path 3 lost 17 packets\n");
}

}  // namespace
}  // namespace rodudo::utils
