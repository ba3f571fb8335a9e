// Runs the real pathctl binary against a recording fake server and checks what it sends, what it
// prints and how it exits.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/test/fake_server.h"

namespace cli::test {
namespace {

using Args = std::vector<std::string>;

// Text without a line break comes back whole, because substr accepts npos as a length, and empty
// text gives "". That lets a table row expect "" when nothing was printed.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A closing line break adds no empty last line: "a\nb\n" gives two lines, so the size can be
// compared with the number of messages printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Drops the "YYYY/MM/DD HH:MM:SS " stamp of a debug line.
std::string Unstamped(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

// googletest builds a new fixture for each test, so every test starts with an empty request list,
// the default reply (status 200, JSON content type, empty body) and an empty home directory.
// Within one test all of these carry over from call to call.
class PathctlTest : public ::testing::Test {
 protected:
  // HOME is the only variable the program gets, so its search for a configuration file stays
  // inside the temporary directory and the settings of the user running the tests cannot change a
  // result.
  RunResult Run(const Args& args, const std::string& input = "") {
    return RunProgram(PATHCTL_BINARY, args, {{"HOME", home_.path()}}, input);
  }
  // The command with the flags that reach the fake daemon.
  RunResult Call(const Args& args, const std::string& input = "") {
    // The connection flags come before the command. When a case gives one of them again, its value
    // stands later on the command line and wins, which the cases with their own --base-path,
    // --hostname or --scheme rely on.
    Args all{"--hostname", server_.host(), "--base-path", "/api/v2"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all, input);
  }

  // Requests pile up here over all calls of a test. Tests therefore look at the last one, compare
  // counts, or expect the list to be empty at the end.
  FakeServer server_;
  TempDir home_;
};

// ---- What each command sends ----

struct RequestCase {
  const char* name;
  Args args;
  const char* method;
  // The full path, with the base path that Call passes: /api/v2 followed by the operation's own
  // path.
  const char* path;
  std::vector<std::pair<const char*, const char*>> headers;  // nullptr value: header absent
  const char* body;  // nullptr: no body and no Content-Type
};

// Runs the real program once per row and compares the request that reached the server. The
// server's default empty 200 reply is enough for each command to exit with 0, so a failure here is
// about sending and not about reading the reply.
TEST_F(PathctlTest, EveryCommandSendsItsRequest) {
  // Rules and routes treat --body and field flags differently. For a rule, flags overwrite single
  // fields of the body: {"dstIP":"a","speedMode":1} with dstIP b is sent as one object with b and
  // 1. For a route, the body and the flags each make a route of their own, sent as a list with the
  // body's first. The All header also differs: rule commands send it only when --all was given,
  // route commands that use it send false by default. Bodies end with a line break, which belongs
  // to the expected text.
  const RequestCase cases[] = {
      {"add rules from flags",
       {"mpclient", "AddSpeedModeRules", "--speedModeRule.dstIP", "10.0.0.0/8",
        "--speedModeRule.speedMode", "2", "--speedModeRule.protocol", "TCP"},
       "POST", "/api/v2/client/multi-mode", {{"All", nullptr}},
       "{\"dstIP\":\"10.0.0.0/8\",\"protocol\":\"TCP\",\"speedMode\":2}\n"},
      {"add rules: flags win over body",
       {"mpclient", "AddSpeedModeRules", "--body", R"({"dstIP":"a","speedMode":1})",
        "--speedModeRule.dstIP", "b"},
       "POST", "/api/v2/client/multi-mode", {}, "{\"dstIP\":\"b\",\"speedMode\":1}\n"},
      {"add rules without body", {"mpclient", "AddSpeedModeRules"}, "POST",
       "/api/v2/client/multi-mode", {}, nullptr},
      {"priority 0 left out, speed mode 0 kept",
       {"mpclient", "AddSpeedModeRules", "--speedModeRule.priority", "0",
        "--speedModeRule.speedMode", "0"},
       "POST", "/api/v2/client/multi-mode", {}, "{\"speedMode\":0}\n"},
      {"speed mode null when not set", {"mpclient", "AddSpeedModeRules", "--speedModeRule.dstIP", "x"},
       "POST", "/api/v2/client/multi-mode", {}, "{\"dstIP\":\"x\",\"speedMode\":null}\n"},
      {"unknown body keys dropped, keys match any case",
       {"mpclient", "AddSpeedModeRules", "--body", R"({"dstIP":"a","bogus":1,"SPEEDMODE":3})"},
       "POST", "/api/v2/client/multi-mode", {}, "{\"dstIP\":\"a\",\"speedMode\":3}\n"},
      {"request body keeps <, > and &",
       {"mpclient", "AddSpeedModeRules", "--body", R"({"dstIP":"<a&b>"})"}, "POST",
       "/api/v2/client/multi-mode", {}, "{\"dstIP\":\"<a&b>\",\"speedMode\":null}\n"},
      {"delete rules without all", {"mpclient", "DeleteSpeedModeRules"}, "DELETE",
       "/api/v2/client/multi-mode", {{"All", nullptr}}, nullptr},
      {"delete rules --all", {"mpclient", "DeleteSpeedModeRules", "--all"}, "DELETE",
       "/api/v2/client/multi-mode", {{"All", "true"}}, nullptr},
      {"delete rules --all=false", {"mpclient", "DeleteSpeedModeRules", "--all=false"}, "DELETE",
       "/api/v2/client/multi-mode", {{"All", "false"}}, nullptr},
      {"get rules with a body",
       {"mpclient", "GetSpeedModeRules", "--all", "--body", R"({"speedMode":4})"}, "GET",
       "/api/v2/client/multi-mode", {{"All", "true"}}, "{\"speedMode\":4}\n"},
      {"get status", {"mpclient", "GetMPStatus"}, "GET", "/api/v2/client/mp-strandway", {}, nullptr},
      {"start client from flags",
       {"mpclient", "StartMPClient", "--client.interfaces", "eth0, wlan0", "--client.scheduleMode",
        "bonding", "--client.dataKey", "K1"},
       "POST", "/api/v2/client/mp-strandway", {},
       "{\"dataKey\":\"K1\",\"interfaces\":[\"eth0\",\"wlan0\"],\"scheduleMode\":\"bonding\"}\n"},
      {"start client: empty interfaces value", {"mpclient", "StartMPClient", "--client.interfaces", ""},
       "POST", "/api/v2/client/mp-strandway", {},
       "{\"interfaces\":[\"\"],\"scheduleMode\":null}\n"},
      {"start client: empty middle interface",
       {"mpclient", "StartMPClient", "--client.interfaces", "a,,b"}, "POST",
       "/api/v2/client/mp-strandway", {},
       "{\"interfaces\":[\"a\",\"\",\"b\"],\"scheduleMode\":null}\n"},
      {"start client from body",
       {"mpclient", "StartMPClient", "--body", R"({"UUID":"u","registerEnv":-2})"}, "POST",
       "/api/v2/client/mp-strandway", {},
       "{\"UUID\":\"u\",\"interfaces\":null,\"registerEnv\":-2,\"scheduleMode\":null}\n"},
      {"stop client", {"mpclient", "StopMPClient"}, "DELETE", "/api/v2/client/mp-strandway", {},
       nullptr},
      {"add route from a flag", {"route", "AddMPRoute", "--route.protocol", "tcp"}, "POST",
       "/api/v2/route/businessRoute", {{"All", "false"}}, "[{\"protocol\":\"tcp\"}]\n"},
      {"add route: body first, then flags, isBlack dropped",
       {"route", "AddMPRoute", "--all", "--body", R"({"dstIP":"1.2.3.4","isBlack":true})",
        "--route.srcIP", "10.0.0.1"},
       "POST", "/api/v2/route/businessRoute", {{"All", "true"}},
       "[{\"dstIP\":\"1.2.3.4\"},{\"srcIP\":\"10.0.0.1\"}]\n"},
      {"add route without routes", {"route", "AddMPRoute"}, "POST", "/api/v2/route/businessRoute",
       {{"All", "false"}}, nullptr},
      {"delete routes", {"route", "DeleteMPRoute"}, "DELETE", "/api/v2/route/businessRoute",
       {{"All", "false"}}, nullptr},
      {"delete all routes", {"route", "DeleteMPRoute", "--all"}, "DELETE",
       "/api/v2/route/businessRoute", {{"All", "true"}}, nullptr},
      {"policy routing off by default", {"route", "EnablePolicyRouting"}, "POST",
       "/api/v2/route/policyRouteManagment", {{"Enable", "false"}}, nullptr},
      {"policy routing on", {"route", "EnablePolicyRouting", "--enable"}, "POST",
       "/api/v2/route/policyRouteManagment", {{"Enable", "true"}}, nullptr},
      {"get routes, positional arguments ignored", {"route", "GetMPRoute", "extra"}, "GET",
       "/api/v2/route/businessRoute", {}, nullptr},
      {"positional words naming other commands are ignored too",
       {"route", "GetMPRoute", "AddMPRoute", "mpclient", "GetMPStatus", "--debug=false"}, "GET",
       "/api/v2/route/businessRoute", {}, nullptr},
      {"a positional word naming a group", {"mpclient", "StopMPClient", "route"}, "DELETE",
       "/api/v2/client/mp-strandway", {}, nullptr},
      {"flags after the command, last value wins",
       {"route", "GetMPRoute", "--base-path", "api/v2/", "--base-path", "api/v3/"}, "GET",
       "/api/v3/route/businessRoute", {}, nullptr},
  };
  // Number of requests before the current row. Each run must add exactly one, so the first row
  // expects 1 and the second 2; a repeated or a missing request is caught in the row that caused
  // it.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto requests = server_.Requests();
    // This must stop the test on failure: with no request at all, back() below would have nothing
    // to return.
    ASSERT_EQ(requests.size(), seen + 1);
    // Refers into the local copy that Requests() returned, so it stays valid for the rest of this
    // pass even though the server's own list can grow.
    const RecordedRequest& req = requests.back();
    seen = requests.size();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.Header("Accept"), "application/json");
    for (const auto& [name, value] : c.headers) {
      if (value == nullptr) {
        EXPECT_EQ(req.HeaderCount(name), 0u) << name;
      } else {
        EXPECT_EQ(req.Header(name), std::optional<std::string>(value)) << name;
        // Header() yields just one value, so the count is needed to show that the header was not
        // sent twice.
        EXPECT_EQ(req.HeaderCount(name), 1u) << name;
      }
    }
    // This branch has to come first, because a GET with a body would otherwise fall through to the
    // body comparison at the end. The expected length includes the closing line break:
    // {"speedMode":4} is 15 characters, so the header must say 16.
    if (req.method == "GET" && c.body != nullptr) {
      // The fake server does not read GET bodies; the length shows that one was sent.
      EXPECT_EQ(req.Header("Content-Length"), std::to_string(std::string(c.body).size()));
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
    } else if (c.body == nullptr) {
      EXPECT_EQ(req.body, "");
      // A request without a body must not name a content type either, which sets it apart from one
      // that sends an empty or null body.
      EXPECT_EQ(req.HeaderCount("Content-Type"), 0u);
    } else {
      // The text is compared byte for byte, so key order, the closing line break and unescaped <,
      // > and & all count.
      EXPECT_EQ(req.body, c.body);
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
    }
  }
}

// ---- What each command prints, and its exit status, for 200, 400, 404 and 500 ----

struct ReplyCase {
  // The group followed by the operation, such as route and GetMPRoute, with no flags of its own.
  // The loop uses the second word to label failures.
  Args command;
  int status;
  const char* reply;
  const char* out;   // whole standard output
  int exit_code;
  const char* err;   // first line of standard error ("" for none)
};

// Takes ten commands through four statuses. A failure shows up in one of three forms. Where the
// operation knows the status and reads a message, the error ends in &{Message:...} and the message
// is printed as JSON. Where it knows the status but reads no payload, the error has only the
// status name. Where it does not know the status, the error reads "(status 400): {}". In the last
// two forms the reply's text goes to standard output unchanged.
TEST_F(PathctlTest, EveryCommandHandlesEveryReplyStatus) {
  const std::string bad = R"({"message":"bad <x>"})";
  const char* kBadOut = "{\"message\":\"bad \\u003cx\\u003e\"}\n";
  const char* kBoom = R"({"message":"boom"})";
  // A failure reply the operation's reply type holds nothing of is printed as the daemon sent it.
  const char* kBadRaw = "{\"message\":\"bad <x>\"}\n";
  // "boom" contains nothing to escape, so this equals the re-encoded text. The 500 rows thus tell
  // the two ways apart by the error line alone.
  const char* kBoomRaw = "{\"message\":\"boom\"}\n";
  // A 200 reply is decoded into the model and printed from it, so keys the model lacks, such as
  // extra, GatewayList or isBlack, vanish, and the rest come out in the model's key order.
  // Commands that read no payload print just a line break, even when the daemon sent a message.
  // The space after names such as getMPStatusNotFound is part of the expected line.
  const ReplyCase cases[] = {
      {{"mpclient", "AddSpeedModeRules"}, 200, R"({"message":"done"})", "{\"message\":\"done\"}\n", 0, ""},
      {{"mpclient", "AddSpeedModeRules"}, 400, bad.c_str(), kBadOut, 1,
       "Error: [POST /client/multi-mode][400] addSpeedModeRulesBadRequest  &{Message:bad <x>}"},
      {{"mpclient", "AddSpeedModeRules"}, 404, "", "", 1,
       "Error: [POST /client/multi-mode][404] addSpeedModeRulesNotFound "},
      {{"mpclient", "AddSpeedModeRules"}, 500, kBoom, "{\"message\":\"boom\"}\n", 1,
       "Error: [POST /client/multi-mode][500] addSpeedModeRulesInternalServerError  &{Message:boom}"},

      {{"mpclient", "DeleteSpeedModeRules"}, 200, R"({"message":"OK"})", "{\"message\":\"OK\"}\n", 0, ""},
      {{"mpclient", "DeleteSpeedModeRules"}, 400, bad.c_str(), kBadOut, 1,
       "Error: [DELETE /client/multi-mode][400] deleteSpeedModeRulesBadRequest  &{Message:bad <x>}"},
      {{"mpclient", "DeleteSpeedModeRules"}, 404, "", "", 1,
       "Error: [DELETE /client/multi-mode][404] deleteSpeedModeRulesNotFound "},
      {{"mpclient", "DeleteSpeedModeRules"}, 500, kBoom, "{\"message\":\"boom\"}\n", 1,
       "Error: [DELETE /client/multi-mode][500] deleteSpeedModeRulesInternalServerError  &{Message:boom}"},

      {{"mpclient", "GetSpeedModeRules"}, 200,
       R"([{"srcIP":"10.0.0.0/8","speedMode":2,"priority":64,"extra":true}])",
       "[{\"priority\":64,\"speedMode\":2,\"srcIP\":\"10.0.0.0/8\"}]\n", 0, ""},
      {{"mpclient", "GetSpeedModeRules"}, 400, bad.c_str(), kBadOut, 1,
       "Error: [GET /client/multi-mode][400] getSpeedModeRulesBadRequest  &{Message:bad <x>}"},
      {{"mpclient", "GetSpeedModeRules"}, 404, "", "", 1,
       "Error: [GET /client/multi-mode][404] getSpeedModeRulesNotFound "},
      {{"mpclient", "GetSpeedModeRules"}, 500, kBoom, "{\"message\":\"boom\"}\n", 1,
       "Error: [GET /client/multi-mode][500] getSpeedModeRulesInternalServerError  &{Message:boom}"},

      {{"mpclient", "GetMPStatus"}, 200,
       R"({"ready":true,"interfaces":["eth0"],"swVersion":"1.2","GatewayList":"x","autoUpload":false})",
       "{\"interfaces\":[\"eth0\"],\"ready\":true,\"swVersion\":\"1.2\"}\n", 0, ""},
      {{"mpclient", "GetMPStatus"}, 400, bad.c_str(), kBadRaw, 1,
       "Error: [GET /client/mp-strandway] GetMPStatus (status 400): {}"},
      {{"mpclient", "GetMPStatus"}, 404, "404 page not found", "404 page not found\n", 1,
       "Error: [GET /client/mp-strandway][404] getMPStatusNotFound "},
      {{"mpclient", "GetMPStatus"}, 500, kBoom, kBoomRaw, 1,
       "Error: [GET /client/mp-strandway][500] getMPStatusInternalServerError "},

      {{"mpclient", "StartMPClient"}, 200, R"({"message":"OK"})", "\n", 0, ""},
      {{"mpclient", "StartMPClient"}, 400, bad.c_str(), kBadRaw, 1,
       "Error: [POST /client/mp-strandway] StartMPClient (status 400): {}"},
      {{"mpclient", "StartMPClient"}, 404, "", "", 1,
       "Error: [POST /client/mp-strandway] StartMPClient (status 404): {}"},
      {{"mpclient", "StartMPClient"}, 500, kBoom, kBoomRaw, 1,
       "Error: [POST /client/mp-strandway] StartMPClient (status 500): {}"},

      {{"mpclient", "StopMPClient"}, 200, "", "\n", 0, ""},
      {{"mpclient", "StopMPClient"}, 400, bad.c_str(), kBadRaw, 1,
       "Error: [DELETE /client/mp-strandway] StopMPClient (status 400): {}"},
      {{"mpclient", "StopMPClient"}, 404, "", "", 1,
       "Error: [DELETE /client/mp-strandway] StopMPClient (status 404): {}"},
      {{"mpclient", "StopMPClient"}, 500, kBoom, kBoomRaw, 1,
       "Error: [DELETE /client/mp-strandway][500] stopMPClientInternalServerError "},

      {{"route", "AddMPRoute"}, 200, R"({"message":"OK"})", "\n", 0, ""},
      {{"route", "AddMPRoute"}, 400, bad.c_str(), kBadRaw, 1,
       "Error: [POST /route/businessRoute] AddMPRoute (status 400): {}"},
      {{"route", "AddMPRoute"}, 404, "", "", 1,
       "Error: [POST /route/businessRoute] AddMPRoute (status 404): {}"},
      {{"route", "AddMPRoute"}, 500, kBoom, kBoomRaw, 1,
       "Error: [POST /route/businessRoute] AddMPRoute (status 500): {}"},

      {{"route", "DeleteMPRoute"}, 200, "", "\n", 0, ""},
      {{"route", "DeleteMPRoute"}, 400, R"({"message":"invalid param"})", "{\"message\":\"invalid param\"}\n", 1,
       "Error: [DELETE /route/businessRoute] DeleteMPRoute (status 400): {}"},
      {{"route", "DeleteMPRoute"}, 404, "", "", 1,
       "Error: [DELETE /route/businessRoute] DeleteMPRoute (status 404): {}"},
      {{"route", "DeleteMPRoute"}, 500, kBoom, kBoomRaw, 1,
       "Error: [DELETE /route/businessRoute][500] deleteMPRouteInternalServerError "},

      {{"route", "EnablePolicyRouting"}, 200, "", "\n", 0, ""},
      {{"route", "EnablePolicyRouting"}, 400, bad.c_str(), kBadRaw, 1,
       "Error: [POST /route/policyRouteManagment] EnablePolicyRouting (status 400): {}"},
      {{"route", "EnablePolicyRouting"}, 404, "", "", 1,
       "Error: [POST /route/policyRouteManagment] EnablePolicyRouting (status 404): {}"},
      {{"route", "EnablePolicyRouting"}, 500, kBoom, kBoomRaw, 1,
       "Error: [POST /route/policyRouteManagment][500] enablePolicyRoutingInternalServerError "},

      {{"route", "GetMPRoute"}, 200, R"([{"dstIP":"1.1.1.1","isBlack":true,"protocol":"udp"}])",
       "[{\"dstIP\":\"1.1.1.1\",\"protocol\":\"udp\"}]\n", 0, ""},
      {{"route", "GetMPRoute"}, 400, bad.c_str(), kBadRaw, 1,
       "Error: [GET /route/businessRoute] GetMPRoute (status 400): {}"},
      {{"route", "GetMPRoute"}, 404, "", "", 1,
       "Error: [GET /route/businessRoute][404] getMPRouteNotFound "},
      {{"route", "GetMPRoute"}, 500, kBoom, kBoomRaw, 1,
       "Error: [GET /route/businessRoute][500] getMPRouteInternalServerError "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[1] + " " + std::to_string(c.status));
    // Replaces the whole reply, so the content type returns to JSON each time. Even "404 page not
    // found" is sent as JSON here, and it still prints unchanged because no payload is read for
    // that status.
    server_.SetReply({.status = c.status, .body = c.reply});
    auto r = Call(c.command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Standard output must match in full, but only the first line of the error output is compared,
    // since the usage text follows it.
    EXPECT_EQ(FirstLine(r.err), c.err);
    if (c.exit_code != 0) {
      // Each failure in the table also prints the usage text, including those where the command
      // line was right and the daemon refused.
      EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
  }
}

// Covers replies at the edge of what the commands accept: empty or null bodies, success codes
// other than 200, broken JSON, and odd content types.
TEST_F(PathctlTest, PayloadEdgeCases) {
  struct Case {
    const char* name;
    Args command;
    CannedReply reply;
    const char* out;
    int exit_code;
    const char* err;
  };
  // Rows set only what differs from the default reply. An empty list prints [], but a null list or
  // an empty body prints just a line break, while a message reply with an empty or blank body
  // prints {}. Only 200 counts as success: 201 fails even with a body that would parse. Status 405
  // has a name for StartMPClient but not for StopMPClient, so the same status gives two forms of
  // error. In "{oops" the reported column 2 is the letter o, counted from 1.
  const Case cases[] = {
      {"status from an empty object", {"mpclient", "GetMPStatus"}, {.body = "{}"},
       "{\"interfaces\":null,\"ready\":null}\n", 0, ""},
      {"empty rule list", {"mpclient", "GetSpeedModeRules"}, {.body = "[]"}, "[]\n", 0, ""},
      {"null rule list", {"mpclient", "GetSpeedModeRules"}, {.body = "null"}, "\n", 0, ""},
      {"empty body on a list reply", {"route", "GetMPRoute"}, {.body = ""}, "\n", 0, ""},
      {"empty body on a message reply", {"mpclient", "AddSpeedModeRules"}, {.body = " \n"}, "{}\n", 0, ""},
      {"empty reply without content type", {"mpclient", "AddSpeedModeRules"},
       {.content_type = std::nullopt}, "{}\n", 0, ""},
      {"201 is no success", {"mpclient", "AddSpeedModeRules"}, {.status = 201, .body = "{}"}, "", 1,
       "Error: [POST /client/multi-mode] AddSpeedModeRules (status 201): {}"},
      {"204 is no success", {"route", "GetMPRoute"}, {.status = 204}, "", 1,
       "Error: [GET /route/businessRoute] GetMPRoute (status 204): {}"},
      {"405 to stop", {"mpclient", "StopMPClient"}, {.status = 405}, "", 1,
       "Error: [DELETE /client/mp-strandway] StopMPClient (status 405): {}"},
      {"405 to start", {"mpclient", "StartMPClient"}, {.status = 405}, "", 1,
       "Error: [POST /client/mp-strandway][405] startMPClientMethodNotAllowed "},
      {"400 that is no JSON", {"mpclient", "AddSpeedModeRules"}, {.status = 400, .body = "{oops"}, "", 1,
       "Error: parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{o'; expected string literal"},
      {"wrong JSON type in reply", {"mpclient", "GetMPStatus"}, {.body = R"({"ready":"yes"})"}, "", 1,
       "Error: json: cannot unmarshal string into field Status.ready of type bool"},
      {"malformed content type", {"route", "GetMPRoute"}, {.content_type = "application/", .body = "[]"}, "", 1,
       "Error: parse content type: mime: expected token after slash"},
      {"content type without consumer", {"route", "GetMPRoute"}, {.content_type = "application/foo"}, "", 1,
       "Error: no consumer: \"application/foo\""},
      {"text reply where no payload is read", {"mpclient", "GetMPStatus"},
       {.status = 404, .content_type = "text/plain; charset=utf-8", .body = "404 page not found"},
       "404 page not found\n", 1,
       "Error: [GET /client/mp-strandway][404] getMPStatusNotFound "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full reply is replaced, so a missing or malformed content type from one row does not
    // reach the next.
    server_.SetReply(c.reply);
    auto r = Call(c.command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // For the rows that succeed, the expected text is empty, so this also shows that no error line
    // was printed.
    EXPECT_EQ(FirstLine(r.err), c.err);
  }
}

// ---- Dry run and debug ----

TEST_F(PathctlTest, DryRunWithDebugShowsTheMergedBodyAndSendsNothing) {
  // The body and the flag both give dstIP, so the payload line shows whether they were merged
  // before the dry run stopped: the flag's b must replace a, and the body's speedMode 1 must
  // remain.
  auto r = Call({"mpclient", "AddSpeedModeRules", "--body", R"({"dstIP":"a","speedMode":1})",
                 "--speedModeRule.dstIP", "b", "--dry-run", "--debug"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The server is running and its address was given, so an empty list shows that the flag held the
  // request back.
  EXPECT_TRUE(server_.Requests().empty());
  auto lines = Lines(r.err);
  // The count is exact so that an extra debug line is noticed, and it must be an ASSERT because
  // the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u) << r.err;
  // rfind with position 0 tests for a prefix, since the rest of this line is left open. The home
  // directory is empty, so no configuration file is found; that is only logged, and the run still
  // ends with 0.
  EXPECT_EQ(Unstamped(lines[0]).rfind("Error: loading config file: Config File \"config\" Not Found", 0), 0u)
      << lines[0];
  // The whole line is compared, which shows that the logged address leaves out the base path
  // /api/v2.
  EXPECT_EQ(Unstamped(lines[1]), "Server url: http://" + server_.host());
  EXPECT_EQ(Unstamped(lines[2]), "Body dry-run payload: {\"dstIP\":\"b\",\"speedMode\":1}");
  EXPECT_EQ(Unstamped(lines[3]), "dry-run flag specified. Skip sending request.");
}

// Shows what the payload line contains for each kind of body. A command that can take a body but
// was given none logs null, a single route is wrapped in a list, and a client object carries its
// required keys as null until they are set.
TEST_F(PathctlTest, DryRunPayloadForEachBodyKind) {
  struct Case {
    Args command;
    const char* payload;
  };
  const Case cases[] = {
      {{"mpclient", "GetSpeedModeRules"}, "null"},
      {{"route", "AddMPRoute"}, "null"},
      {{"route", "AddMPRoute", "--route.dstPorts", "80"}, "[{\"dstPorts\":\"80\"}]"},
      {{"mpclient", "StartMPClient", "--client.vendor", "rk-tm520"},
       "{\"interfaces\":null,\"scheduleMode\":null,\"vendor\":\"rk-tm520\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[1]);
    Args args = c.command;
    // Added at the end, behind the command's own flags, so this also covers global flags given
    // after the command.
    args.insert(args.end(), {"--dry-run", "--debug"});
    auto r = Call(args);
    EXPECT_EQ(r.exit_code, 0);
    // The line break in the searched text marks the end of the payload; without it, a longer
    // payload with the same beginning would pass.
    EXPECT_NE(r.err.find(std::string("Body dry-run payload: ") + c.payload + "\n"), std::string::npos)
        << r.err;
  }
  // GetMPRoute takes no body, so the payload line must be missing altogether rather than say null.
  auto no_body = Call({"route", "GetMPRoute", "--dry-run", "--debug"});
  EXPECT_EQ(no_body.err.find("Body dry-run payload"), std::string::npos);
  // The list covers every call in this test, so one check at the end is enough for all of them.
  EXPECT_TRUE(server_.Requests().empty());
}

// Without --debug the run is silent, which includes the note about the configuration file that was
// not found.
TEST_F(PathctlTest, DryRunWithoutDebugPrintsNothing) {
  auto r = Call({"route", "AddMPRoute", "--route.protocol", "tcp", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server_.Requests().empty());
}

// A data key can appear in three places in debug output: the dumped request, the dumped reply and
// the dry-run payload. Each gets its own marker word, so a failing check tells which of them
// printed it.
TEST_F(PathctlTest, DebugDumpsTheExchangeWithSecretsMaskedAndPrintsNothingOnStdout) {
  server_.SetReply({.body = R"({"ready":true,"dataKey":"REPLYSECRET"})"});
  auto r = Call({"mpclient", "StartMPClient", "--client.dataKey", "FLAGSECRET", "--debug"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Masking belongs to the dump only; the daemon must still receive the real key.
  EXPECT_EQ(server_.Requests().back().body,
            "{\"dataKey\":\"FLAGSECRET\",\"interfaces\":null,\"scheduleMode\":null}\n");
  EXPECT_NE(r.err.find("POST /api/v2/client/mp-strandway HTTP/1.1"), std::string::npos) << r.err;
  // Shows that the field is printed with stars in place of its value. The check that the secret is
  // missing would also pass if the body were not dumped at all.
  EXPECT_NE(r.err.find("\"dataKey\":\"******\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("FLAGSECRET"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("REPLYSECRET"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Server url: http://" + server_.host() + "\n"), std::string::npos);

  // This command normally prints its result, unlike StartMPClient, so it shows that --debug
  // silences standard output even when there is a payload. The reply set above is still in force,
  // so its data key must stay hidden here too.
  auto status = Call({"mpclient", "GetMPStatus", "--debug"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "");
  EXPECT_NE(status.err.find("HTTP/1.1 200 OK"), std::string::npos) << status.err;
  EXPECT_EQ(status.err.find("REPLYSECRET"), std::string::npos) << status.err;

  // Nothing is sent in a dry run, so only the payload line could show the key that came in through
  // --body.
  auto dry = Call({"mpclient", "StartMPClient", "--body", R"({"dataKey":"BODYSECRET"})", "--dry-run",
                   "--debug"});
  EXPECT_EQ(dry.err.find("BODYSECRET"), std::string::npos) << dry.err;
}

TEST_F(PathctlTest, SecretsCanComeFromStandardInputOrAFile) {
  // A single "-" makes the program read the value from standard input. The line break that ends
  // the typed line is not part of the key, so "KEYFROMSTDIN\n" is sent as KEYFROMSTDIN.
  auto from_stdin = Call({"mpclient", "StartMPClient", "--client.dataKey", "-"}, "KEYFROMSTDIN\n");
  EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
  EXPECT_EQ(server_.Requests().back().body,
            "{\"dataKey\":\"KEYFROMSTDIN\",\"interfaces\":null,\"scheduleMode\":null}\n");

  // The same sign works for the whole body, which is decoded and encoded again: the absent
  // interfaces and scheduleMode appear as null, and sn comes last by key order.
  auto body_stdin = Call({"mpclient", "StartMPClient", "--body", "-"}, R"({"dataKey":"B1","sn":"s"})");
  EXPECT_EQ(body_stdin.exit_code, 0) << body_stdin.err;
  EXPECT_EQ(server_.Requests().back().body,
            "{\"dataKey\":\"B1\",\"interfaces\":null,\"scheduleMode\":null,\"sn\":\"s\"}\n");

  std::string file = home_.Write("body.json", R"({"dataKey":"B2"})");
  // A leading @ names a file to read the body from. The path is absolute because the program is
  // not started in the home directory.
  auto body_file = Call({"mpclient", "StartMPClient", "--body", "@" + file});
  EXPECT_EQ(body_file.exit_code, 0) << body_file.err;
  EXPECT_EQ(server_.Requests().back().body,
            "{\"dataKey\":\"B2\",\"interfaces\":null,\"scheduleMode\":null}\n");
}

// ---- Bad input ----

TEST_F(PathctlTest, BadInputFailsWithAClearError) {
  struct Case {
    const char* name;
    Args args;
    // Only the beginning of the error output is compared, so the parser's own wording and the
    // usage text after it may vary.
    const char* err_prefix;
  };
  // Malformed text and a wrong type share the same opening words, and the type error then names
  // the field. Two rows guard limits: 100000 opening brackets must stop at nesting depth 64, and
  // /dev/zero never ends, so reading must give up at 1 MiB. 4294967296 is 2 to the power of 32,
  // beyond the int32 maximum of 2147483647. The last two rows get as far as building the request,
  // so their errors start with Get and the address.
  const Case cases[] = {
      {"rule body not JSON", {"mpclient", "AddSpeedModeRules", "--body", "{nope", "--dry-run"},
       "Error: cannot unmarshal body string in models.SpeedModeRule: "},
      {"rule body of wrong type", {"mpclient", "DeleteSpeedModeRules", "--body", R"({"speedMode":"2"})"},
       "Error: cannot unmarshal body string in models.SpeedModeRule: json: cannot unmarshal string into field SpeedModeRule.speedMode of type int32"},
      {"rule body with a fraction", {"mpclient", "GetSpeedModeRules", "--body", R"({"priority":1.5})"},
       "Error: cannot unmarshal body string in models.SpeedModeRule: json: cannot unmarshal number 1.5 into field SpeedModeRule.priority of type int32"},
      {"client body not JSON", {"mpclient", "StartMPClient", "--body", "[1,"},
       "Error: cannot unmarshal body string in models.Client: "},
      {"route body is a list", {"route", "AddMPRoute", "--body", R"([{"dstIP":"a"}])"},
       "Error: cannot unmarshal body string in models.BusinessRoute: json: cannot unmarshal array into value of type models.BusinessRoute"},
      {"deeply nested body", {"route", "AddMPRoute", "--body", std::string(100000, '[')},
       "Error: cannot unmarshal body string in models.BusinessRoute: JSON nesting deeper than 64"},
      {"unreadable body file", {"route", "AddMPRoute", "--body", "@/nonexistent/body.json"},
       "Error: cannot read body file /nonexistent/body.json"},
      {"endless body file", {"route", "AddMPRoute", "--body", "@/dev/zero"},
       "Error: body larger than 1 MiB"},
      {"unknown flag", {"route", "GetMPRoute", "--bogus"}, "Error: unknown flag: --bogus"},
      {"unknown command", {"nosuch"}, "Error: unknown command \"nosuch\" for \"pathctl\""},
      {"unknown sub-command", {"route", "Nosuch"}, "Error: unknown command \"Nosuch\" for \"pathctl route\""},
      {"command names are case-sensitive", {"route", "getmproute"}, "Error: unknown command \"getmproute\""},
      {"bad boolean", {"route", "AddMPRoute", "--all=maybe"},
       "Error: invalid argument \"maybe\" for \"--all\" flag"},
      {"bad integer", {"mpclient", "AddSpeedModeRules", "--speedModeRule.priority", "high"},
       "Error: invalid argument \"high\" for \"--speedModeRule.priority\" flag"},
      {"integer out of range", {"mpclient", "StartMPClient", "--client.registerEnv", "4294967296"},
       "Error: invalid argument \"4294967296\" for \"--client.registerEnv\" flag"},
      {"missing flag value", {"route", "GetMPRoute", "--scheme"}, "Error: "},
      {"unsupported scheme", {"route", "GetMPRoute", "--scheme", "ftp"},
       "Error: Get \"ftp://127.0.0.1:"},
      {"bad host", {"--hostname", "a b", "route", "GetMPRoute"}, "Error: Get \"http://a b/api/v2/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Call supplies a working address first, so rows without their own --hostname or --scheme
    // could reach the server if the bad input were let through.
    auto r = Call(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  // Checked once after the whole table: none of the bad inputs led to a request, not even one with
  // a partly read body.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PathctlTest, UnreachableServerFails) {
  std::string host;
  {
    // The server takes a free port and gives it up at the end of this block. The address then has
    // the right form but nobody listens there, so the connection is refused at once instead of
    // running into a timeout.
    FakeServer gone;
    host = gone.host();
  }
  // Run is used rather than Call, because Call would put the address of the live fixture server on
  // the command line. The base path therefore stays at its default, and the expected address has
  // no /api/v2.
  auto r = Run({"--hostname", host, "route", "GetMPRoute"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FirstLine(r.err),
            "Error: Get \"http://" + host + "/route/businessRoute\": could not establish connection")
      << r.err;
}

TEST_F(PathctlTest, DefaultsGoToLocalhostWithTheRootBasePath) {
  auto r = Run({"route", "GetMPRoute", "--dry-run", "--debug"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Server url: http://localhost\n"), std::string::npos) << r.err;
}

// ---- Configuration file ----

TEST_F(PathctlTest, ConfigurationFileInEveryReadableFormat) {
  // The address contains a colon before the port. Formats that also use a colon between key and
  // value, such as YAML and properties, must split at the first one and keep the rest as the
  // value.
  const std::string host = server_.host();
  struct Case {
    const char* file;
    std::string text;
  };
  // Besides its syntax, each text tests a detail of its format. The nested hostname "x" in the
  // TOML and HCL files must not replace the one at the top level. Hostname and HOSTNAME show that
  // key case does not matter. The .props file separates one key with a colon and the other with a
  // space, and its backslash joins two lines without the leading blanks, so "/api/" and "v2"
  // become /api/v2.
  const Case cases[] = {
      {"config.json", R"({"hostname":")" + host + R"(","base_path":"/api/v2","other":{"x":1}})"},
      {"config.yaml", "hostname: \"" + host + "\"\nbase_path: /api/v2\n"},
      {"config.yml", "# comment\nHostname: " + host + "\nbase_path: /api/v2\n"},
      {"config.toml", "hostname = \"" + host + "\"\nbase_path = '/api/v2'\n[other]\nhostname = \"x\"\n"},
      {"config.ini", "; comment\nhostname=" + host + "\nbase_path=/api/v2\n"},
      {"config.properties", "# comment\nhostname=" + host + "\nbase_path=/api/v2\n"},
      {"config.props", "! comment\nhostname: " + host + "\nbase_path /api/\\\n    v2\n"},
      {"config.env", "HOSTNAME=" + host + "\nBASE_PATH=/api/v2\n"},
      {"config.hcl", "// comment\n/* more\n */ hostname = \"" + host +
                         "\"\nother \"label\" {\n  hostname = \"x\"\n  list = [1, {a = 2}]\n}\n"
                         "# last\nbase_path = \"/api/v2\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Found by the search in ~/.config/pathctl/ ...
    TempDir home;
    // A new home for every row means the search finds exactly one file; with a shared home, files
    // from earlier rows would compete with it.
    home.Write(std::string(".config/pathctl/") + c.file, c.text);
    // Neither --hostname nor --base-path is given. A request that arrives under /api/v2 therefore
    // proves that both values came from the file.
    auto r = RunProgram(PATHCTL_BINARY, {"route", "GetMPRoute", "--debug"}, {{"HOME", home.path()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The logged path confirms which file was read, as the request alone would not show where its
    // settings came from.
    EXPECT_NE(r.err.find("Using config file: " + home.path() + "/.config/pathctl/" + c.file),
              std::string::npos)
        << r.err;
    // Guards back() on the next line, which needs at least one request.
    ASSERT_FALSE(server_.Requests().empty());
    EXPECT_EQ(server_.Requests().back().path, "/api/v2/route/businessRoute");
    // ... and named with --config.
    std::string named = home_.Write(std::string("named/") + c.file, c.text);
    // Counted after the searched run, so the increase of one below belongs to the --config run
    // alone. The named file lies outside .config/pathctl, so the search could not have found it.
    size_t before = server_.Requests().size();
    auto n = Run({"--config", named, "route", "GetMPRoute"});
    EXPECT_EQ(n.exit_code, 0) << n.err;
    EXPECT_EQ(server_.Requests().size(), before + 1);
  }
}

TEST_F(PathctlTest, FlagsWinOverTheFileWhichWinsOverDefaults) {
  // Port 1 in the file is not the fake server's, so the request arrives only if the flag wins. The
  // base path is given in the file alone and must beat the default "/".
  home_.Write(".config/pathctl/config.json",
              R"({"hostname":"127.0.0.1:1","base_path":"/from-file","scheme":"http"})");
  // Run is needed here, since Call would also pass --base-path and hide the value from the file.
  auto r = Run({"--hostname", server_.host(), "route", "GetMPRoute"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests().back().path, "/from-file/route/businessRoute");
}

// A missing file is tolerated only when the program looks for it itself. One named with --config
// must exist, and a file that is found must be readable and well formed, or the run ends before
// any request.
TEST_F(PathctlTest, UnusableConfigurationFileStopsTheRun) {
  struct Case {
    const char* name;
    std::string file;  // relative to HOME; named with --config when `named`
    std::string text;
    bool named;
    // The word after the common beginning tells which step failed: open for a missing file, parse
    // for bad content, read for a directory.
    const char* err_prefix;
  };
  // In the row with the open HCL block the hostname line is correct on its own, yet the run must
  // fail: a broken file is rejected as a whole, not used up to the error.
  const Case cases[] = {
      {"named file missing", "missing.json", "", true, "Error: loading config file: open "},
      {"broken JSON", ".config/pathctl/config.json", "{\"hostname\":", false,
       "Error: loading config file: parse "},
      {"broken YAML", ".config/pathctl/config.yaml", "hostname: [unclosed\n", false,
       "Error: loading config file: parse "},
      {"INI line without value", ".config/pathctl/config.ini", "hostname\n", false,
       "Error: loading config file: parse "},
      {"broken HCL", ".config/pathctl/config.hcl", "hostname = \"x\n", false,
       "Error: loading config file: parse "},
      {"HCL block left open", ".config/pathctl/config.hcl", "hostname = \"x\"\nother {\n", false,
       "Error: loading config file: parse "},
      {"unknown extension", "conf.xyz", "x", true,
       "Error: loading config file: Unsupported Config Type \"xyz\""},
      {"a directory", "adir.json/", "", true, "Error: loading config file: read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per row keeps the broken file of an earlier row from being found first.
    TempDir home;
    std::string path = home.path() + "/" + c.file;
    // A closing slash in the table asks for a directory. It is removed again after creation, so
    // --config receives adir.json, whose extension is known, and the failure comes from reading
    // and not from the file type.
    if (c.file.back() == '/') {
      std::filesystem::create_directories(path);
      path.pop_back();
    } else if (!c.text.empty() || !c.named) {
      // Skipped only for a named file without text, which is how missing.json stays missing.
      home.Write(c.file, c.text);
    }
    // The address is valid, so if the program went on without its configuration, the request would
    // arrive and the check after the loop would fail.
    Args args{"--hostname", server_.host(), "route", "GetMPRoute"};
    // Inserted at the front, because --config has to come with its path and before the command
    // words.
    if (c.named) args.insert(args.begin(), {"--config", path});
    auto r = RunProgram(PATHCTL_BINARY, args, {{"HOME", home.path()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  EXPECT_TRUE(server_.Requests().empty());
  // Help does not read the configuration.
  auto help = Run({"--config", "/nonexistent.json", "route", "GetMPRoute", "--help"});
  EXPECT_EQ(help.exit_code, 0);
}

// The name is the last part of argv[0]. It is used in the help text and also as the folder name
// under .config.
TEST_F(PathctlTest, ProgramTakesItsNameFromHowItWasStarted) {
  TempDir home;
  home.Write(".config/mpctl/config.yaml", "hostname: " + server_.host() + "\n");
  // /opt/x/mpctl need not exist, because the file that runs is still the built binary; this is
  // only the name passed to it. The help must show mpctl without the folders.
  auto help = RunProgram(PATHCTL_BINARY, {"--help"}, {{"HOME", home.path()}}, "", "/opt/x/mpctl");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("  mpctl [command]\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("help for mpctl"), std::string::npos);
  // No address is given on the command line, so the run succeeds only if the file under
  // .config/mpctl was found. It also covers a name without any folder part.
  auto r = RunProgram(PATHCTL_BINARY, {"route", "GetMPRoute"}, {{"HOME", home.path()}}, "", "mpctl");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// ---- Help and completion ----

TEST_F(PathctlTest, HelpAsAUserExpects) {
  struct Case {
    const char* name;
    Args args;
    // Fragments that must each occur somewhere in the output, in no set order.
    std::vector<std::string> expected;
  };
  // The fragments include the column spacing, so a longer flag or command name that moves the
  // columns means new text here. Asking for help is never an error: even an unknown topic goes to
  // standard output and exits with 0. Words are matched letter by letter, so a change to the
  // program's help wording needs the same change in this table.
  const Case cases[] = {
      {"root alone", {}, {"Usage:\n  pathctl [command]\n", "  completion  Generate completion script\n",
                          "  mpclient\n", "  route\n", "      --hostname string    hostname of the service (default \"localhost\")\n",
                          "      --scheme string      Choose from: [http] (default \"http\")\n",
                          "      --base-path string   For example: / (default \"/\")\n"}},
      {"root --help", {"--help"}, {"Available Commands:"}},
      {"help command", {"help", "route"}, {"  pathctl route [command]\n", "  AddMPRoute          Add business routes"}},
      {"group alone", {"mpclient"}, {"  GetMPStatus          Get the current multipath status\n"}},
      {"help on an operation does not run it", {"help", "mpclient", "GetMPStatus"},
       {"Get the current multipath status\n\nUsage:\n  pathctl mpclient GetMPStatus [flags]\n"}},
      {"help after root flags", {"--hostname", "x", "help", "route", "AddMPRoute"},
       {"  pathctl route AddMPRoute [flags]\n"}},
      {"help on an unknown topic", {"help", "nosuch"}, {"Unknown help topic [`nosuch`]\nUsage:\n"}},
      {"command -h", {"route", "AddMPRoute", "-h"},
       {"Add business routes, which controle traffic go to strandway\n\nUsage:\n  pathctl route AddMPRoute [flags]\n",
        "      --all                     Required. Add all traffic to be speeded or not\n",
        "      --route.protocol string   Enum: [\"tcp\",\"udp\"].\n", "Global Flags:\n", "      --dry-run"}},
      {"rule flags", {"mpclient", "AddSpeedModeRules", "--help"},
       {"--speedModeRule.priority int32", "--speedModeRule.speedMode int32",
        "Enum: [\"TCP\",\"UDP\",\"ANY\"]. IP protocol"}},
      {"completion help", {"completion", "--help"},
       {"To load completions:", "pathctl completion [bash|zsh|fish|powershell]\n",
        "source <(yourprogram completion bash)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run adds no flags, so the first row really starts the program without a single argument.
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(server_.Requests().empty());
    for (const auto& e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
  }
}

// Complements the previous test by checking the layout of each operation's help: short text, blank
// line, usage line, then its flags and the global ones.
TEST_F(PathctlTest, EveryCommandHasItsHelp) {
  struct Case {
    Args command;
    const char* short_help;
    // Fragments of the flag list. The blank after "--all " and "--enable " makes sure the full
    // flag name is matched and not the start of a longer one. An empty list leaves only the
    // heading and the global flags to check.
    std::vector<const char*> flags;
  };
  const Case cases[] = {
      {{"mpclient", "AddSpeedModeRules"},
       "Add the multi-mode rules. Thus used different flows can use theire specified speed mode",
       {"--body string", "--speedModeRule.dstIP string", "--speedModeRule.srcPorts string"}},
      {{"mpclient", "DeleteSpeedModeRules"},
       "Delete the multi-mode rules which used to distinguish different flows with different specified speed mode",
       {"--all ", "Delete all multi-mode rules", "--speedModeRule.speedMode int32"}},
      {{"mpclient", "GetMPStatus"}, "Get the current multipath status", {"-h, --help"}},
      {{"mpclient", "GetSpeedModeRules"},
       "Get the multi-mode rules, ie, different flows with different specified speed mode",
       {"Get all multi-mode rules"}},
      {{"mpclient", "StartMPClient"}, "Start the multipath client instance",
       {"--client.UUID string", "--client.dataKey string", "--client.interfaces string",
        "--client.registerEnv int32", "Enum: [\"rk-tm520\",\"po-lw3300\"]. cpe vendor name"}},
      {{"mpclient", "StopMPClient"}, "This stop the current instance of multipath strandway", {}},
      {{"route", "AddMPRoute"}, "Add business routes, which controle traffic go to strandway",
       {"--route.srcPorts string"}},
      {{"route", "DeleteMPRoute"}, "Delete business routes, which controle traffic go to strandway",
       {"Required. Delete all traffic to be speeded or not"}},
      {{"route", "EnablePolicyRouting"}, "Enable or Disable the policy rotuing managment by the sdk",
       {"--enable ", "Required. true means enable, false means disable"}},
      {{"route", "GetMPRoute"}, "Get the current business route, that is traffic go to strandway", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[1]);
    Args args = c.command;
    args.push_back("--help");
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    // Must stand at the very start of the output. For StopMPClient that is its short text, a blank
    // line, "Usage:" and "  pathctl mpclient StopMPClient [flags]".
    EXPECT_EQ(r.out.rfind(std::string(c.short_help) + "\n\nUsage:\n  pathctl " + c.command[0] + " " +
                              c.command[1] + " [flags]\n",
                          0),
              0u)
        << r.out;
    for (const char* f : c.flags) EXPECT_NE(r.out.find(f), std::string::npos) << f;
    // The heading and the first flag are searched as one piece, which fixes --base-path as the
    // first global flag.
    EXPECT_NE(r.out.find("Global Flags:\n      --base-path string"), std::string::npos);
  }
}

TEST_F(PathctlTest, CompletionCommandChecksItsArgument) {
  struct Case {
    Args args;
    int exit_code;
    // An empty text is found in any output, so rows that expect a failure leave standard output
    // unchecked. The same holds for an empty err_prefix in the rows that succeed.
    const char* out_has;
    const char* err_prefix;
  };
  // Exactly one argument is allowed, and it must be one of the four shells; route is a valid
  // command word but is refused here. In the last row "--" ends the flags, and zsh after it still
  // counts as the one argument, even with a global flag in front.
  const Case cases[] = {
      {{"completion", "bash"}, 0, "complete -F __pathctl_complete pathctl", ""},
      {{"completion", "zsh"}, 0, "#compdef pathctl", ""},
      {{"completion", "fish"}, 0, "complete -c pathctl", ""},
      {{"completion", "powershell"}, 0, "Register-ArgumentCompleter", ""},
      {{"completion"}, 1, "", "Error: accepts 1 arg(s), received 0"},
      {{"completion", "bash", "zsh"}, 1, "", "Error: accepts 1 arg(s), received 2"},
      {{"completion", "tcsh"}, 1, "", "Error: invalid argument \"tcsh\" for \"pathctl completion\""},
      {{"completion", "route"}, 1, "", "Error: invalid argument \"route\" for \"pathctl completion\""},
      {{"--debug", "completion", "--", "zsh"}, 0, "#compdef pathctl", ""},
  };
  for (const auto& c : cases) {
    // The row with "completion" alone has no second word, so the size is checked before it is
    // read.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos);
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
}

TEST_F(PathctlTest, CompletionRequestOffersCommandsFlagsAndValues) {
  struct Case {
    // The last word is the one being completed and may be empty; the words before it give the
    // context.
    Args words;
    std::string out;
  };
  // Each candidate stands on its own line, commands and flags with a tab and a description that
  // may be empty, and a line with a colon and a number closes the list. In these rows the number
  // is 4 for commands, flag names and shells, and 0 for flag values. Commands are narrowed by the
  // typed start ("ro" gives route), but flag values are not: "3" still brings 0 to 4. With the
  // --flag=value form, each candidate repeats the flag. A flag without known values yields the
  // closing line alone.
  const Case cases[] = {
      {{""}, "mpclient\t\nroute\t\ncompletion\tGenerate completion script\nhelp\tHelp about any command\n:4\n"},
      {{"ro"}, "route\t\n:4\n"},
      {{"completion", ""}, "bash\nzsh\nfish\npowershell\n:4\n"},
      {{"mpclient", "AddSpeedModeRules", "--speedModeRule.speedMode", "3"}, "0\n1\n2\n3\n4\n:0\n"},
      {{"mpclient", "StartMPClient", "--client.vendor", ""}, "rk-tm520\npo-lw3300\n:0\n"},
      {{"route", "AddMPRoute", "--route.protocol="}, "--route.protocol=tcp\n--route.protocol=udp\n:0\n"},
      {{"route", "AddMPRoute", "--route.src"}, "--route.srcIP\t\n--route.srcPorts\t\n:4\n"},
      {{"route", "GetMPRoute", "--hostname", ""}, ":0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    Args args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is compared, so the order of the candidates and the closing line are fixed
    // too.
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(PathctlTest, BashCompletionScriptCompletesInBash) {
  // The script comes from the program itself and is then loaded by a real bash, so this test
  // covers both the script's syntax and the way it asks the program for candidates.
  auto script = Run({"completion", "bash"});
  ASSERT_EQ(script.exit_code, 0);
  std::string file = home_.Write("pathctl.bash", script.out);
  struct Case {
    std::string words;  // bash array text of COMP_WORDS after the program
    const char* expected;
  };
  // The two quotes in the first row form an empty word, as when the cursor stands after a blank.
  // Without them the flag name would be the last word, and the flag itself would be completed
  // instead of its value.
  const Case cases[] = {
      {"mpclient AddSpeedModeRules --speedModeRule.speedMode ''", "0 1 2 3 4"},
      {"route Add", "AddMPRoute"},
      {"mpclient Get", "GetMPStatus GetSpeedModeRules"},
      {"completion f", "fish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Sets by hand the variables that bash fills when Tab is pressed, so the function can run
    // without a terminal. COMP_WORDS starts with the program, and COMP_CWORD is the index of the
    // last word: "route Add" makes three entries and index 2. The candidates left in COMPREPLY are
    // then printed on one line, separated by blanks.
    std::string program = std::string("source ") + file + "; COMP_WORDS=('" + PATHCTL_BINARY +
                          "' " + c.words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                          "__pathctl_complete; echo \"${COMPREPLY[*]}\"";
    // --norc keeps bash from reading a personal startup file, so only the generated script defines
    // completions.
    auto r = RunProgram("/bin/bash", {"--norc", "-c", program}, {{"HOME", home_.path()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // echo adds the closing line break. The error output is shown on failure because bash reports
    // script errors there.
    EXPECT_EQ(r.out, std::string(c.expected) + "\n") << r.err;
  }
}

}  // namespace
}  // namespace cli::test
