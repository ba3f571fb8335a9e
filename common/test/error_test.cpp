/*
 * Checks that wrapping an error puts the new context and a colon before the old message, while the
 * error's kind is kept and successful results pass through WrapResult with their value.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

Result<int> Inner() { return Fail("connection refused"); }
Result<int> Outer() {
  auto r = Inner();
  if (!r) return Fail(r.error().Wrap("dial gateway"));
  return r;
}

TEST(ErrorTest, WrapPutsContextFirstAndKeepsKind) {
  auto r = Outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial gateway: connection refused");
  EXPECT_TRUE(r.error().wrapped());

  // "EOF" is just text once wrapped, so callers must be able to test the kind.
  Error eof = Error::EndOfInput().Wrap("read frame");
  EXPECT_TRUE(eof.Is(ErrorKind::kEndOfInput));
  EXPECT_EQ(eof.message(), "read frame: EOF");
}

TEST(ErrorTest, WrapResultPassesSuccessThrough) {
  Result<int> ok = 7;
  EXPECT_EQ(WrapResult(ok, "ctx").value(), 7);
  Result<int> bad = Fail("x");
  EXPECT_EQ(WrapResult(bad, "ctx").error().message(), "ctx: x");
}

}  // namespace
}  // namespace common
