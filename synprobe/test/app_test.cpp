/*
 * Checks which words FormatCustomerLogger accepts by reading the global log level back after each
 * call.
 */
#include "synprobe/app.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace synprobe {
namespace {

using common::log::Level;

TEST(FormatCustomerLoggerTest, OnlyFourWordsChangeTheLevel) {
  struct Case {
    const char* text;
    Level want;
  };
  const Case cases[] = {{"info", Level::kInfo},   {"warn", Level::kWarning}, {"debug", Level::kDebug},
                        {"fatal", Level::kFatal}, {"error", Level::kInfo},   {"warning", Level::kInfo},
                        {"", Level::kInfo},       {"DEBUG", Level::kInfo},   {"trace", Level::kInfo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects kTrace, so a call that left the level untouched would fail.
    common::log::SetLevel(Level::kTrace);
    FormatCustomerLogger(c.text);
    EXPECT_EQ(common::log::GetLevel(), c.want);
  }
  // The level is shared by the whole process and would otherwise leak into later tests.
  common::log::SetLevel(Level::kInfo);
}

}  // namespace
}  // namespace synprobe
