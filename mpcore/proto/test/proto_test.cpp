// The generated contract: file registration, method paths and the wire forms the edge cases
// depend on.
#include <gtest/gtest.h>

#include <string>

#include "proto/mpcore.grpc.pb.h"
#include "proto/mpcore.pb.h"

namespace {

// Clients call a method by a path made of the package, service and method names, so a changed name
// breaks them even if the messages stay the same.
TEST(MpcoreProto, RegistersUnderItsPathWithLowerCamelMethods) {
  const auto* file = mpcore::Rule::descriptor()->file();
  EXPECT_EQ(file->name(), "proto/mpcore.proto");
  EXPECT_EQ(file->package(), "mpcore");
  const auto* service = file->FindServiceByName("MPCoreService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "mpcore.MPCoreService");
  const char* const kMethods[] = {"heartbeat",
                                  "addRules",
                                  "delRules",
                                  "getRules",
                                  "startAcc",
                                  "stopAcc",
                                  "getMetricResult",
                                  "setMetricPhyEvent",
                                  "setMetricAccEvent",
                                  "setMetricProbeAddrs",
                                  "setT2MetricProbeAddrs",
                                  "reportEnableAccEvent",
                                  "reportDisableAccEvent",
                                  "getPathFlowStatistics"};
  // Stops the test here on a mismatch, since the loop indexes both the table and the service up to
  // 13.
  ASSERT_EQ(service->method_count(), 14);
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(kMethods[i]);
    EXPECT_EQ(service->method(i)->name(), kMethods[i]);
    // Entries 11 and 12 are reportEnableAccEvent and reportDisableAccEvent, the two that answer
    // with a stream.
    const bool stream = i == 11 || i == 12;
    EXPECT_EQ(service->method(i)->server_streaming(), stream);
    EXPECT_FALSE(service->method(i)->client_streaming());
  }
}

// A negative enum value is sign-extended to 64 bits before encoding. Nine groups of 7 bits cover
// 63 of them, each 0xff with its continuation bit, and the last bit gives the closing 0x01.
TEST(MpcoreProto, AnyRuleTypeTravelsAsTenByteVarint) {
  mpcore::Rule rule;
  rule.set_type(mpcore::ANY);
  const std::string wire = rule.SerializeAsString();
  // Tag of field 1 (varint), then -1 as a ten-byte varint.
  ASSERT_EQ(wire.size(), 11u);
  // The tag is field number 1 shifted left by 3, plus wire type 0.
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x08);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(static_cast<uint8_t>(wire[i]), 0xff) << i;
  EXPECT_EQ(static_cast<uint8_t>(wire[10]), 0x01);

  mpcore::Rule back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.type(), mpcore::ANY);
  // The round trip alone would pass for another value of ANY; this pins the number.
  EXPECT_EQ(static_cast<int>(back.type()), -1);
}

TEST(MpcoreProto, RuleWithoutKeyReadsAsEmptyMatch) {
  mpcore::Rule rule;
  rule.set_action(mpcore::Bonding);
  mpcore::Rule back;
  ASSERT_TRUE(back.ParseFromString(rule.SerializeAsString()));
  // Only has_key() tells an absent key from one whose fields are all at their defaults; key()
  // returns the default message in both cases.
  EXPECT_FALSE(back.has_key());
  EXPECT_EQ(back.key().priority(), 0u);
  EXPECT_EQ(back.key().srcipcidr(), "");
}

// A repeated field has no presence on the wire: an empty list adds no bytes, so a receiver cannot
// tell "no rules" from "list not given".
TEST(MpcoreProto, EmptyAndAbsentRuleListsAreTheSameRequest) {
  mpcore::Rules empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  mpcore::Rules back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.rules_size(), 0);
}

}  // namespace
