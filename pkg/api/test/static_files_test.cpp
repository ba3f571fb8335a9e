/*
 * Sends requests through a router whose fallback serves files from a temporary web folder.
 * Registered endpoints are answered first and other paths reach the file handler. The fixture
 * writes the files before each test and removes them after it, so a test may add files of its own.
 */
#include "pkg/api/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/router.h"

namespace pkg::api {
namespace {

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pw-web-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "web/sub");
    std::ofstream(dir_ / "web/a.txt") << "file a";
    std::ofstream(dir_ / "web/sub/b.css") << "b{}";
    // Lies beside the web folder, so a path that climbed out would answer 200 with this text
    // instead of 404.
    std::ofstream(dir_ / "secret") << "outside";
    HandlerSet h;
    // Only Index gets a handler, so the multi-mode row below expects 404.
    h["Index"] = [](const HttpRequest&, HttpResponse& res) { res.Write("Hello World!"); };
    router_ = std::make_unique<Router>(NewEndpointTable(h));
    router_->SetFallback(NewStaticHandler((dir_ / "web").string()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  HttpResponse Get(const std::string& path, const std::string& method = "GET") {
    HttpRequest req;
    req.method = method;
    // The path is passed on still percent-encoded; decoding is left to the code under test.
    req.target = req.path = path;
    HttpResponse res;
    router_->Handle(req, res);
    return res;
  }
  std::filesystem::path dir_;
  std::unique_ptr<Router> router_;
};

// %61 decodes to the letter a, %2e%2e to the parent folder and %00 to a NUL byte, which would end
// a C string early. The method makes no difference for a file.
TEST_F(StaticFilesTest, ServesFilesNeverListsSubFolders) {
  struct Case {
    const char* path;
    const char* method;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/a.txt", "GET", 200, "file a"},
      {"/a.txt", "POST", 200, "file a"},
      {"/sub/b.css", "GET", 200, "b{}"},
      {"/%61.txt", "GET", 200, "file a"},
      {"/sub", "GET", 404, "404 page not found\n"},
      {"/sub/", "GET", 404, "404 page not found\n"},
      {"/missing", "GET", 404, "404 page not found\n"},
      {"/%2e%2e/secret", "GET", 404, "404 page not found\n"},
      {"/a%00.txt", "GET", 404, "404 page not found\n"},
      {"/api/v2/", "GET", 200, "Hello World!"},
      {"/api/v2/client/multi-mode", "PUT", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpResponse res = Get(c.path, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(*Get("/sub/b.css").Header("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(StaticFilesTest, RootListsOrServesIndex) {
  HttpResponse list = Get("/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << list.body;
  // The temporary stream closes at the end of this statement, so the next request sees the full
  // file and must prefer it to the listing.
  std::ofstream(dir_ / "web/index.html") << "<h1>test</h1>";
  EXPECT_EQ(Get("/").body, "<h1>test</h1>");
}

}  // namespace
}  // namespace pkg::api
