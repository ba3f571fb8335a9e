/*
 * Posts one body to a sink on a system-chosen port and checks that the scripted status 500 comes
 * back and the body is stored unchanged.
 */
#include "tools/monitorsink/monitorsink.h"

#include <httplib.h>
#include <gtest/gtest.h>

TEST(MonitorSink, RecordsPostedBodies) {
  auto sink = tools::monitorsink::StartMonitorSink({.status = 500});
  ASSERT_TRUE(sink) << sink.error().message();
  httplib::Client client("127.0.0.1", (*sink)->port());
  auto res = client.Post("/collect", R"({"a":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  ASSERT_TRUE((*sink)->WaitBodies(1, std::chrono::milliseconds(5000)));
  EXPECT_EQ((*sink)->Bodies(), std::vector<std::string>{R"({"a":1})"});
}
