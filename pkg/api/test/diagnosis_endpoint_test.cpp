/*
 * Feeds JSON bodies to the ReportLog handler of a DiagnosisEndpoint and checks status, reply text
 * and the settings file left on disk. The Reporter behind it runs on two stub callbacks, so
 * nothing is uploaded. The calls share one endpoint, one file and one data key, so their order
 * matters: the file is read after the accepted settings, and the key is set last.
 */
#include "pkg/api/diagnosis_endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pkg::api {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosisEndpoint, SettingsAndReportTable) {
  // The process id keeps two test runs on one machine from sharing a settings file.
  fs::path f = fs::temp_directory_path() / ("pkg_diag_ep_" + std::to_string(getpid()) + ".json");
  // The first callback captures this by reference, so a later assignment changes what the reporter
  // sees without rebuilding it.
  std::string data_key;
  diagnosis::Reporter reporter(
      {.data_and_uuid =
           [&] {
             return common::Result<std::pair<std::string, std::string>>({data_key, "uuid"});
           },
       .sync_and_upload = [](const std::string&, const std::string&) -> common::Result<void> {
         return std::unexpected(common::Error("reporting is disabled", common::ErrorKind::kGeneric,
                                              diagnosis::kReportingDisabled));
       }});
  DiagnosisEndpoint ep(f.string(), reporter);
  HandlerSet h;
  ep.Register(h);
  auto call = [&](const std::string& body) {
    HttpRequest q;
    q.body = body;
    HttpResponse r;
    h.at("ReportLog")(q, r);
    // A status of 0 means that the handler set none, which counts as 200 here.
    if (r.status == 0) r.status = 200;
    return r;
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"empty object", "{}", 400, "{\"message\":\"payload is empty\"}\n"},
      {"bad level", R"({"logLevel":"error","uploadInterval":5})", 400, ""},
      {"not json", "{", 400, ""},
      {"no data key", "", 403,
       "{\"message\":\"operation denied: dataKey is empty,please set a dataKey first\"}\n"},
      {"good settings", R"({"logLevel":"warn","autoUpload":true,"uploadInterval":1})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // rfind from position 0 can match at the start alone, so a result of 0 means the reply has this
  // prefix. The call also follows the accepted settings, so the file check below shows that
  // refused values did not replace them.
  EXPECT_EQ(
      call(R"({"logLevel":"error","uploadInterval":5})").body.rfind("{\"message\":\"param invalid: ", 0), 0u);
  std::stringstream s;
  s << std::ifstream(f).rdbuf();
  EXPECT_EQ(s.str(), "{\"logLevel\":\"warn\",\"autoUpload\":true,\"uploadInterval\":1}\n");
  // With a key present the empty body gets past the dataKey refusal and ends in the stub's
  // kReportingDisabled error, which is also a 403 but with another message.
  data_key = "k";
  auto disabled = call("");
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.body, "{\"message\":\"operation denied: log reporting is disabled\"}\n");
  fs::remove(f);
}

}  // namespace
}  // namespace pkg::api
