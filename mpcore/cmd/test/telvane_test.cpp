// The monitoring log sender: the record arrives intact at a recording HTTPS sink whose
// certificate is checked; refusals and transport failures are errors.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "mpcore/utils/telvane.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace mpcore::utils {
namespace {

namespace fs = std::filesystem;

// A throw-away CA and two leaves: one for localhost, one for another name only.
class TestPki {
 public:
  // The CA must exist before either leaf, because Leaf signs with ca.key and ca.pem from the same
  // directory. The process id in the directory name keeps test processes running at the same time
  // apart.
  TestPki() {
    dir_ = fs::temp_directory_path() / ("telvane-pki-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // With -nodes the key has no passphrase, so the later signing runs without a prompt.
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
        "-keyout " +
        d + "/ca.key -out " + d + "/ca.pem");
    // Sink::Url names the server by address, so this leaf needs the IP entry. The other one chains
    // to the same CA but lacks that entry, which leaves the name check as its only reason to fail.
    Leaf("good", "DNS:localhost,IP:127.0.0.1");
    Leaf("wrong", "DNS:other.example");
  }
  ~TestPki() { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  void Leaf(const std::string& name, const std::string& san) {
    const std::string d = dir_.string();
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d +
        "/" + name + ".key -out " + d + "/" + name + ".csr");
    // The temporary stream is closed at the end of this statement, so the extension file is
    // complete on disk before the signing command reads it.
    std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
    Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name +
        ".pem");
  }
  // ASSERT_EQ needs a function that returns void and cannot stand in a constructor, hence this
  // helper. The output of openssl is discarded, so a failure shows just the command.
  static void Run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  fs::path dir_;
};

// Records every POST and answers with a set status.
class Sink {
 public:
  // The handler runs on the server's threads while the test reads the records, so both sides take
  // mu_. Binding comes before the thread starts, so Url() has the real port once the constructor
  // returns.
  Sink(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Post("/collect", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      types_.push_back(req.get_header_value("Content-Type"));
      res.status = status_;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Sink() {
    // Stopping makes listen_after_bind return, without which the join would block. The join also
    // keeps the handler from touching the mutex and vectors after they are destroyed.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/collect"; }
  void SetStatus(int s) { status_ = s; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_, types_;
};

class TelvaneTest : public ::testing::Test {
 protected:
  // The suite shares one PKI, since building it takes five openssl runs.
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() { delete pki_; }
  TelvaneOptions Options() {
    TelvaneOptions o;
    o.caFile = pki_->Path("ca.pem");
    // A fixed clock lets a test compare the timestamp in the record exactly.
    o.nowMillis = [] { return int64_t{1700000000123}; };
    return o;
  }
  static TestPki* pki_;
};
TestPki* TelvaneTest::pki_ = nullptr;

TEST_F(TelvaneTest, RecordArrivesIntact) {
  Sink sink(pki_->Path("good.pem"), pki_->Path("good.key"));
  // The quotes, newline and tab must be escaped in JSON, so the comparison after parsing shows
  // that they survive the round trip.
  const std::string line = "path \"eth0\" state 30\nsecond line\twith tab";
  auto r = SendMessageWith(Options(), "", sink.Url(), line);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(sink.Bodies().size(), 1u);
  EXPECT_EQ(sink.Types()[0], "application/json;charset=utf-8");
  // Key order is checked on the raw text, because nlohmann::json sorts object keys when it parses.
  const std::string body = sink.Bodies()[0];
  EXPECT_EQ(body.find("{\"topic\":"), 0u);  // keys in order: topic, host, data
  EXPECT_LT(body.find("\"host\""), body.find("\"data\""));
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["topic"], "sdk-d41e7a0f6c93b25e");
  EXPECT_EQ(j["host"], "");
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["timestamp"], 1700000000123);
  EXPECT_EQ(j["data"][0]["message"], line);
}

TEST_F(TelvaneTest, RefusalsAndFailuresAreErrors) {
  Sink good(pki_->Path("good.pem"), pki_->Path("good.key"));
  Sink wrongName(pki_->Path("wrong.pem"), pki_->Path("wrong.key"));
  good.SetStatus(500);
  // The cases fail at different stages: the URL itself (port 99999 is above 65535), the
  // connection, the TLS check, and the HTTP status. Default options leave out the test CA, so the
  // good leaf has no known issuer there.
  struct Case {
    const char* name;
    TelvaneOptions options;
    std::string address;
    const char* error;  // part of the error text
  } cases[] = {
      {"status 500", Options(), good.Url(), "status 500"},
      {"untrusted chain (system roots)", TelvaneOptions{}, good.Url(), "local issuer certificate"},
      {"name mismatch", Options(), wrongName.Url(), "IP address mismatch"},
      {"plain http", Options(), "http://127.0.0.1:1/collect", "is not https"},
      {"no host", Options(), "https:///collect", "has no host"},
      {"bad port", Options(), "https://127.0.0.1:99999/collect", "invalid port"},
      {"nothing listening", Options(), "https://127.0.0.1:1/collect", "Connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SendMessageWith(c.options, "topic", c.address, "line");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // The handler stores the body before it answers 500, so that post counts. The untrusted chain
  // ends in the TLS handshake, before a request is sent.
  EXPECT_EQ(good.Bodies().size(), 1u);  // only the refused post reached the sink
}

TEST(TelvaneRecord, SameMillisecondSameTimestamp) {
  // The whole text is compared, so a change in key order, spacing or number format fails here.
  EXPECT_EQ(TelvaneRecord("t", 5, "a"), R"({"topic":"t","host":"","data":[{"timestamp":5,"message":"a"}]})");
  EXPECT_EQ(TelvaneRecord("t", 5, "a"), TelvaneRecord("t", 5, "a"));
}

}  // namespace
}  // namespace mpcore::utils
