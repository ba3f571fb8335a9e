/*
 * Checks that tokens from a source decode to their input, and that damaged, short or foreign
 * tokens are refused.
 */
#include "rodudo/internal/crypto/stk_source.h"

#include <gtest/gtest.h>

#include "rodudo/internal/crypto/test/hex.h"

namespace rodudo::crypto {
namespace {

using namespace testing;

TEST(StkSourceTest, RoundTripAndTampering) {
  auto src = NewStkSource();
  ASSERT_TRUE(src.has_value());
  auto token = (*src)->NewToken(Str("address"));
  ASSERT_TRUE(token.has_value());
  // "address" is 7 bytes, so the token is 39 bytes, 32 more than its payload.
  EXPECT_EQ(token->size(), 16u + 7u + 16u);
  EXPECT_EQ(*(*src)->DecodeToken(*token), Str("address"));
  EXPECT_NE(*(*src)->NewToken(Str("address")), *token);  // fresh nonce each time

  // Flipping one bit keeps the length valid, so only authentication can reject this copy.
  Bytes bad = *token;
  bad[20] ^= 1;
  EXPECT_EQ((*src)->DecodeToken(bad).error().message(), "cipher: message authentication failed");
  EXPECT_EQ((*src)->DecodeToken(Bytes(15)).error().message(), "STK too short: 15");
  EXPECT_FALSE((*src)->DecodeToken(Bytes(20)).has_value());
  // A second source must not accept the first one's tokens.
  auto other = NewStkSource();
  EXPECT_FALSE((*other)->DecodeToken(*token).has_value());
  auto empty = (*src)->NewToken({});
  EXPECT_TRUE((*src)->DecodeToken(*empty)->empty());
}

}  // namespace
}  // namespace rodudo::crypto
