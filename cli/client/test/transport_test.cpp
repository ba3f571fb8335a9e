/*
 * Checks the helpers that the transport builds its requests and reads its replies with: URL paths,
 * scheme choice, media types, header names and the JSON body form. No server is involved; most
 * checks run a table of inputs against exact results, so a changed rule shows up as one failing
 * row.
 */
#include "cli/client/transport.h"

#include <gtest/gtest.h>

namespace cli::client {
namespace {

TEST(TransportTest, JoinUrlPath) {
  struct Case {
    const char* base;
    const char* pattern;
    const char* expected;
  };
  // The rows cover a missing leading slash, doubled slashes, dot segments, a ".." that would climb
  // above the root, a trailing slash that only the pattern can give, and a query that moves from
  // the base path to the end.
  const Case cases[] = {
      {"/", "/route/businessRoute", "/route/businessRoute"},
      {"/api/v2", "/route/businessRoute", "/api/v2/route/businessRoute"},
      {"api/v2", "/client/multi-mode", "/api/v2/client/multi-mode"},
      {"/api/v2/", "/client/multi-mode", "/api/v2/client/multi-mode"},
      {"//api//v2", "client", "/api/v2/client"},
      {"/api/./x/../v2", "/a", "/api/v2/a"},
      {"/../..", "/a", "/a"},
      {"/api", "/a/", "/api/a/"},
      {"/api?x=1", "/a", "/api/a?x=1"},
      {"", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.pattern);
    EXPECT_EQ(JoinUrlPath(c.base, c.pattern), c.expected);
  }
}

TEST(TransportTest, PickScheme) {
  struct Case {
    std::vector<std::string> transport;
    std::vector<std::string> operation;
    const char* expected;
  };
  // The transport's list wins over the operation's, https wins within a list of several, and
  // otherwise the first entry counts, even an unsupported one such as ftp.
  const Case cases[] = {
      {{"http"}, {"http"}, "http"},
      {{"https"}, {"http"}, "https"},
      {{"http", "https"}, {"http"}, "https"},
      {{"ftp", "gopher"}, {"http"}, "ftp"},
      {{}, {"http"}, "http"},
      {{}, {"http", "https"}, "https"},
      {{}, {}, "http"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickScheme(c.transport, c.operation), c.expected);
  }
}

TEST(TransportTest, ParseMediaType) {
  struct Case {
    const char* header;
    const char* expected;  // nullptr: error
  };
  // A type without a slash passes, but an empty half beside a slash, a parameter without a value
  // and text after the subtype are errors.
  const Case cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=UTF-8", "application/json"},
      {"text/plain; charset=\"utf-8\"; q=1", "text/plain"},
      {"*/*", "*/*"},
      {"application/", nullptr},
      {"application", "application"},
      {"/json", nullptr},
      {"application/json; charset", nullptr},
      {"application/json x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = ParseMediaType(c.header);
    if (c.expected == nullptr) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST(TransportTest, CanonicalHeaderNames) {
  EXPECT_EQ(CanonicalHeaderName("all"), "All");
  EXPECT_EQ(CanonicalHeaderName("enable"), "Enable");
  EXPECT_EQ(CanonicalHeaderName("content-TYPE"), "Content-Type");
  ClientRequest r;
  r.SetHeaderParam("all", "true");
  r.SetHeaderParam("ALL", "false");
  // Both spellings become "All", so the second call replaces the first value instead of adding a
  // header.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"All", "false"}));
}

TEST(TransportTest, JsonProducerEndsWithLineFeedAndKeepsHtmlCharacters) {
  common::OrderedJson v = {{"a", "<&>"}};
  EXPECT_EQ(JsonProducer()(v), "{\"a\":\"<&>\"}\n");
}

}  // namespace
}  // namespace cli::client
