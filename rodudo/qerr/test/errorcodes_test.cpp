/*
 * Checks the error-code names, the time-out test and the conversions between QuicError and
 * common::Error. The cases pin exact texts, including those for unnamed numbers, and follow a
 * record through AsError and ToQuicError to show what survives the trip.
 */
#include "rodudo/qerr/errorcodes.h"

#include <gtest/gtest.h>

namespace rodudo::qerr {
namespace {

TEST(ErrorCodeTest, Names) {
  // Mixes named codes with 0 and the gaps at 15, 47 and 89, so an enumerator shifted by one next
  // to a gap is noticed.
  struct Case {
    uint32_t code;
    const char* name;
  } const cases[] = {
      {14, "PacketTooLarge"},
      {15, "ErrorCode(15)"},
      {16, "PeerGoingAway"},
      {47, "ErrorCode(47)"},
      {88, "AttemptToSendUnencryptedStreamData"},
      {89, "ErrorCode(89)"},
      {97, "HeadersStreamDataDecompressFailure"},
      {0, "ErrorCode(0)"},
      {59, "FlowControlReceivedTooMuchData"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(ErrorCode(c.code)), c.name);
  EXPECT_EQ(CodeError(PacketTooLarge).message(), "PacketTooLarge");
}

TEST(QuicErrorTest, TextAndTimeout) {
  EXPECT_EQ(Error(InvalidStreamData, "data overflows maximum offset")->Error(),
            "InvalidStreamData: data overflows maximum offset");
  // The separator stays even when the message is empty.
  EXPECT_EQ(Error(PeerGoingAway, "")->Error(), "PeerGoingAway: ");
  // The range covers each named code, up to 97, as well as the gaps between them.
  for (uint32_t c = 0; c < 100; ++c) {
    const bool want = c == 25 || c == 67 || c == 74;
    EXPECT_EQ(QuicError(ErrorCode(c), "").Timeout(), want) << c;
  }
}

TEST(ToQuicErrorTest, ConvertsEveryKindOfError) {
  // A QuicError stays as it is.
  QuicError q = ToQuicError(QuicError(InvalidAckData, "bad ranges").AsError());
  EXPECT_EQ(q.Code(), InvalidAckData);
  EXPECT_EQ(q.Message(), "bad ranges");

  // A bare code gets an empty message.
  QuicError idle = ToQuicError(CodeError(NetworkIdleTimeout));
  EXPECT_TRUE(idle.Timeout());
  EXPECT_EQ(idle.Error(), "NetworkIdleTimeout: ");

  // Anything else becomes an internal error, after an error-level log line.
  testing::internal::CaptureStderr();
  QuicError x = ToQuicError(common::Error("x"));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[error] "), std::string::npos) << logged;
  EXPECT_NE(logged.find(" Internal error: x\n"), std::string::npos) << logged;
  EXPECT_EQ(x.Code(), InternalError);
  EXPECT_EQ(x.Message(), "x");
  EXPECT_EQ(x.Error(), "InternalError: x");

  // A wrapped protocol error is no longer the record itself.
  QuicError wrapped = ToQuicError(CodeError(DecryptionFailure).Wrap("open"));
  EXPECT_EQ(wrapped.Code(), InternalError);
  EXPECT_EQ(wrapped.Message(), "open: DecryptionFailure");
}

TEST(QuicErrorTest, FailHelperCarriesCode) {
  common::Result<int> r = Fail(FlowControlReceivedTooMuchData, "too much");
  ASSERT_FALSE(r);
  // The number survives in the error value itself, without a conversion back to QuicError.
  EXPECT_EQ(r.error().code(), 59u);
  EXPECT_EQ(r.error().message(), "FlowControlReceivedTooMuchData: too much");
}

}  // namespace
}  // namespace rodudo::qerr
