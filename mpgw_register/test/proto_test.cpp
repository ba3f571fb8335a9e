// The generated registration contract: file registration, method paths and the wire forms the
// control stream depends on.
#include <gtest/gtest.h>

#include <string>

#include "device/device-mpgw/src/main/resources/proto/mpgw_register.grpc.pb.h"
#include "device/device-mpgw/src/main/resources/proto/mpgw_register.pb.h"

namespace {

TEST(MpgwRegisterProto, RegistersUnderItsPathWithTheMethodPaths) {
  // Any message of the file leads to its file descriptor; RpcError is only the way in.
  const auto* file = mpgw_register::RpcError::descriptor()->file();
  EXPECT_EQ(file->name(), "device/device-mpgw/src/main/resources/proto/mpgw_register.proto");
  EXPECT_EQ(file->package(), "mpgw_register");
  const auto* service = file->FindServiceByName("MpRegisterService");
  ASSERT_NE(service, nullptr);
  struct Case {
    const char* name;
    bool streaming;
  };
  const Case kMethods[] = {{"SdkRegister", false}, {"GetSlaConfig", false}, {"ActivateCpe", false},
                           {"ControlChannel", true}};
  ASSERT_EQ(service->method_count(), 4);
  // Comparing by index fixes the order in which the methods are declared as well as their names,
  // so a reordering in the proto file fails here too.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kMethods[i].name);
    EXPECT_EQ(service->method(i)->name(), kMethods[i].name);
    EXPECT_EQ(service->method(i)->client_streaming(), kMethods[i].streaming);
    EXPECT_EQ(service->method(i)->server_streaming(), kMethods[i].streaming);
  }
  const auto* control = service->FindMethodByName("ControlChannel");
  // The message names run against the direction of the call: the client opens the stream and sends
  // ControlChannelResponse messages, while the server sends ControlChannelRequest. The server thus
  // asks and the client answers.
  EXPECT_EQ(control->input_type()->name(), "ControlChannelResponse");
  EXPECT_EQ(control->output_type()->name(), "ControlChannelRequest");
  EXPECT_NE(file->FindServiceByName("MpgwRegisterService"), nullptr);
}

// Only reqid is set, so after a round trip the oneof must still read as not set, rather than as a
// configuration with default values.
TEST(MpgwRegisterProto, RequestWithoutConfigHasAnEmptyOneOf) {
  mpgw_register::ControlChannelRequest req;
  req.set_reqid("r1");
  std::string wire;
  ASSERT_TRUE(req.SerializeToString(&wire));
  mpgw_register::ControlChannelRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_FALSE(back.has_wireguardconfig());
  EXPECT_EQ(back.param_case(), mpgw_register::ControlChannelRequest::PARAM_NOT_SET);
  EXPECT_EQ(back.reqid(), "r1");
}

TEST(MpgwRegisterProto, UnknownCommandNumbersSurviveAndMinusOneIsTenBytes) {
  // Command 7 is not listed: it decodes and keeps its number.
  const std::string seven("\x08\x07", 2);
  mpgw_register::ControlChannelRequest req;
  // The tag 0x08 means field 1 as a varint (1 << 3 | 0), and the next byte is the value 7.
  ASSERT_TRUE(req.ParseFromString(seven));
  EXPECT_EQ(static_cast<int>(req.command()), 7);

  req.set_command(mpgw_register::ControlChannelRequest::UNKNOWN);
  std::string wire;
  ASSERT_TRUE(req.SerializeToString(&wire));
  // A negative enum value is sign-extended to 64 bits before encoding. At seven bits a byte that
  // takes ten bytes, and the tag adds one. The new command replaces the 7, so no other field is in
  // the output.
  EXPECT_EQ(wire.size(), 11U);  // tag + ten-byte varint of -1
}

}  // namespace
