#include "common/build_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace common {
namespace {

// `text` has the shape: 'd' a decimal digit, 'h' a lower-case hex digit, others themselves.
bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (shape[i] == 'd' ? !std::isdigit(c)
        : shape[i] == 'h' ? !(std::isdigit(c) || (c >= 'a' && c <= 'f'))
                          : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

TEST(BuildInfoTest, StampsAndVersionLines) {
  EXPECT_STREQ(kProductVersion, "V0.1");
  // "git:" and the first 12 hex digits of the source revision.
  EXPECT_TRUE(HasShape(kRepoVersion, "git:hhhhhhhhhhhh") || std::string(kRepoVersion) == "git:unknown")
      << kRepoVersion;
  // The build time in UTC.
  EXPECT_TRUE(HasShape(kBuildTime, "dddd-dd-ddTdd:dd:ddZ")) << kBuildTime;
  const std::string p = kProductVersion, r = kRepoVersion, t = kBuildTime;
  EXPECT_EQ(DaemonVersionLine(), p + " [" + r + "; " + t + "]");  // "%s [%s; %s]"
  EXPECT_EQ(ToolVersionLine(), p + "; " + r + "; " + t);          // "%s; %s; %s"
}

}  // namespace
}  // namespace common
