/*
 * Checks how setting texts become options for the user-space stack, without starting a stack or
 * touching the network. Two tests run tables of inputs through a parser and compare either the
 * value or the exact error message. The last one fills a settings object, reads the options from
 * it and changes it step by step, so its later checks depend on fields set earlier.
 */
#include "mpcore/accstart/userspace_stack.h"

#include <gtest/gtest.h>

namespace mpcore::accstart {
namespace {

// Suffixes count in powers of 1024 and ignore case, with at most one space before them and an
// optional b or ib: "1.5m" is 1.5 * 1048576 = 1572864. Fractions of a byte are dropped, so "0.5"
// gives 0. A text without a leading unsigned number, or with one too large for the result, is an
// invalid size; an unknown rest after the number is an invalid suffix.
TEST(UserspaceStackTest, SizeTexts) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
    const char* error;
  } cases[] = {
      {"4k", 4096, nullptr},
      {"4kb", 4096, nullptr},
      {"4KiB", 4096, nullptr},
      {"4 K", 4096, nullptr},
      {"1.5m", 1572864, nullptr},
      {"1m", 1048576, nullptr},
      {"2g", 2147483648ULL, nullptr},
      {"1t", 1099511627776ULL, nullptr},
      {"1p", 1125899906842624ULL, nullptr},
      {"512", 512, nullptr},
      {"512b", 512, nullptr},
      {"0.5", 0, nullptr},
      {"1.", 1, nullptr},
      {".5k", 512, nullptr},
      {"0", 0, nullptr},
      {"1x", std::nullopt, "invalid suffix: '1x'"},
      {"4kbb", std::nullopt, "invalid suffix: '4kbb'"},
      {"4ki", std::nullopt, "invalid suffix: '4ki'"},
      {"4bk", std::nullopt, "invalid suffix: '4bk'"},
      {"4  k", std::nullopt, "invalid suffix: '4  k'"},
      {"4k ", std::nullopt, "invalid suffix: '4k '"},
      {"1.2.3", std::nullopt, "invalid suffix: '1.2.3'"},
      {"", std::nullopt, "invalid size: ''"},
      {"k", std::nullopt, "invalid size: 'k'"},
      {"-1k", std::nullopt, "invalid size: '-1k'"},
      {".", std::nullopt, "invalid size: '.'"},
      {" 4k", std::nullopt, "invalid size: ' 4k'"},
      {"99999999999999999999p", std::nullopt, "invalid size: '99999999999999999999p'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSizeText(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Names must match in exact case, and the error repeats the rejected name as given.
TEST(UserspaceStackTest, StackChoice) {
  struct Case {
    const char* name;
    std::optional<StackKind> want;
  } cases[] = {{"system", StackKind::kSystem},
               {"userspace", StackKind::kUserspace},
               {"System", std::nullopt},
               {"UserSpace", std::nullopt},
               {"", std::nullopt},
               {"kernel", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ChooseStack(c.name);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), std::string("unsupported stack ") + c.name);
    }
  }
}

TEST(UserspaceStackTest, OptionsFromSettings) {
  TunstackSettings s;
  auto none = ReadUserspaceStackOptions(s);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->moderate_receive_buffer);
  EXPECT_FALSE(none->send_buffer.has_value());
  EXPECT_FALSE(none->receive_buffer.has_value());

  s.TCPModerateReceiveBuffer = true;
  s.TCPSendBufferSize = "1m";
  s.TCPReceiveBufferSize = "4KiB";
  auto o = ReadUserspaceStackOptions(s);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->moderate_receive_buffer);
  // The configured size becomes the middle value, the default, between the limits 4096 and
  // 4194304.
  EXPECT_EQ(o->send_buffer, (TCPBufferSize{4096, 1048576, 4194304}));
  EXPECT_EQ(o->receive_buffer, (TCPBufferSize{4096, 4096, 4194304}));

  s.TCPSendBufferSize = "1x";
  auto bad = ReadUserspaceStackOptions(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid suffix: '1x'");
  // Replaces the bad send size, so the next message can only come from the receive size.
  s.TCPSendBufferSize = "";
  s.TCPReceiveBufferSize = "big";
  bad = ReadUserspaceStackOptions(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid size: 'big'");
}

}  // namespace
}  // namespace mpcore::accstart
