// The log upload against a fake registration service (HTTPS with the test CA) and a fake object
// store taking the PUT.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "pkg/diagnosis/log_upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/testing/pki.h"
#include "pkg/diagnosis/diagnosis.h"
#include "pkg/model/json_codec.h"
#include "pkg/utils/utils.h"

namespace pkg::diagnosis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened gives the same empty string as an empty file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error column decides the branch: empty means key and UUID are compared, otherwise message
// and code. Rows that leave out the code expect 0.
TEST(GetDataAndUUID, Table) {
  struct Case {
    const char* name;
    common::Result<model::Client> config;
    common::Result<std::string> uuid_file;
    std::string key, uuid, error;
    uint32_t code = 0;
  };
  // This configuration is paired with a failing UUID file, so its row passes only if the
  // configuration's UUID wins without the file's error surfacing.
  model::Client with_uuid;
  with_uuid.DataKey = "DK";
  with_uuid.UUID = "U-CONF";
  model::Client no_uuid;
  no_uuid.DataKey = "DK";
  const Case cases[] = {
      {"unreadable configuration", common::Fail("bad file"), std::string("U"), "", "", "bad file"},
      {"no data key", model::Client{}, std::string("U"), "", "", "datakey is empty", kNoDataKey},
      {"UUID of the configuration", with_uuid, common::Fail("not read"), "DK", "U-CONF", ""},
      {"UUID of the file", no_uuid, std::string("U-FILE"), "DK", "U-FILE", ""},
      {"UUID file unreadable", no_uuid, common::Fail("open uuid"), "", "", "open uuid"},
      {"empty UUID", no_uuid, std::string(""), "", "", "diagnosis task canceled:uuid is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetDataAndUUID(
        {.get_client_config = [&] { return c.config; }, .read_client_uuid = [&] { return c.uuid_file; }});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, c.key);
      EXPECT_EQ(r->second, c.uuid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().code(), c.code);
    }
  }
}

// Runs both servers in threads of their own next to the test body. A test sets the canned replies,
// runs the uploader built from Options(), then looks at the recorded requests and at the files
// below dir_.
class LogUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the directories of parallel tests apart; leftovers of an
    // earlier run with the same name are removed first.
    dir_ = fs::temp_directory_path() / ("pkg_logup." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "pki");
    common::testing::TestPkiOptions po;
    po.dns_names = {"localhost"};
    po.ip_addresses = {"127.0.0.1"};
    auto pki = common::testing::MakeTestPki(po);
    ASSERT_TRUE(pki.has_value());
    std::ofstream(dir_ / "pki/ca.pem") << pki->root.cert_pem;
    // The leaf comes first and the intermediate after it, as a PEM chain file requires. The client
    // is given only the root, so it needs the intermediate from the server to build the chain.
    std::ofstream(dir_ / "pki/leaf.pem") << pki->leaf.cert_pem << pki->intermediate.cert_pem;
    std::ofstream(dir_ / "pki/leaf.key") << pki->leaf.key_pem;

    reg_ = std::make_unique<httplib::SSLServer>((dir_ / "pki/leaf.pem").c_str(),
                                                (dir_ / "pki/leaf.key").c_str());
    ASSERT_TRUE(reg_->is_valid());
    reg_->Post("/mp/getLogConfig", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      reg_requests_.push_back(req.body);
      res.status = reg_status_;
      res.set_content(reg_reply_, "application/json");
    });
    // Binding before the thread starts makes the port known to Options() and lets the system pick
    // a free one.
    reg_port_ = reg_->bind_to_any_port("127.0.0.1");
    reg_thread_ = std::thread([this] { reg_->listen_after_bind(); });
    // A stop before the listen loop runs would be lost and the join would hang.
    while (!reg_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    StartStore();
  }
  void TearDown() override {
    reg_->stop();
    reg_thread_.join();
    // The flag is set before the shutdown that wakes the blocked accept, so the store thread finds
    // it set or sees accept fail, and ends either way.
    store_stop_ = true;
    ::shutdown(store_fd_, SHUT_RDWR);
    // The join comes before the close, so the thread can't call accept on a descriptor number that
    // has already been reused.
    store_thread_.join();
    ::close(store_fd_);
    fs::remove_all(dir_);
  }

  // The object store: a bare HTTP/1.1 server (object stores take a PUT whose multipart type has
  // no boundary, which a form-parsing server would refuse). One request per connection.
  void StartStore() {
    // Close-on-exec keeps the listening socket out of child processes such as the tar run by a
    // test.
    store_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(store_fd_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system chooses one; getsockname below reads it back.
    ASSERT_EQ(::bind(store_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(store_fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(store_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    store_port_ = ntohs(a.sin_port);
    store_thread_ = std::thread([this] {
      while (!store_stop_) {
        int c = ::accept(store_fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string in;
        char buf[4096];
        size_t head_end = std::string::npos;
        size_t want = 0;
        // A request may arrive in several reads, so bytes are gathered until the header and the
        // announced body are complete or the peer closes.
        while (true) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
            std::string head = in.substr(0, head_end);
            // Only the copy is lower-cased, to find header names in any case. Its length stays the
            // same, so offsets found in it also hold for the raw text.
            for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            size_t cl = head.find("content-length:");
            // 15 is the length of "content-length:"; stoul skips the blank after it. Without the
            // header the body counts as empty.
            want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
            size_t ct = head.find("content-type:");
            std::lock_guard l(mu_);
            // 14 covers "content-type:" and one blank. The value is cut from the raw text, so its
            // letter case is kept.
            put_type_ = ct == std::string::npos ? "" : in.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
          }
          // The 4 is the blank line that ends the header: with head_end 200 and a body of 50
          // bytes, the request is complete at 254.
          if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
        }
        int status = 0;
        {
          std::lock_guard l(mu_);
          // Only a PUT to the expected path with a query string is recorded. Anything else still
          // gets the status but leaves puts_ unchanged, which the tests notice by its size.
          if (head_end != std::string::npos && in.rfind("PUT /bucket/obj?", 0) == 0) {
            puts_.push_back(in.substr(head_end + 4, want));
          }
          status = put_status_;
        }
        // The zero length and the close tell the client that no body follows and that the
        // connection won't be reused.
        const std::string reply =
            "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }

  // Valid only after SetUp, since it needs the bound port and the CA file. The fixed clock makes
  // the archive name predictable.
  LogUploadOptions Options() {
    LogUploadOptions o;
    o.log_dir = (dir_ / "log").string();
    o.reg_center_url = "https://127.0.0.1:" + std::to_string(reg_port_);
    o.ca_file = (dir_ / "pki/ca.pem").string();
    o.request_timeout = 10s;
    o.upload_timeout = 10s;
    o.unix_now = [] { return int64_t{1700000000}; };
    return o;
  }
  std::string PutUrl() {
    return "http://127.0.0.1:" + std::to_string(store_port_) + "/bucket/obj?X-Sig=secret";
  }
  // The tail closes the URL string and then log_config, data and the outer object. The log level 1
  // and expiry 9 are the values the tests expect to find in Current().
  std::string Reply(bool report, const std::string& url) {
    return std::string(R"({"code":0,"message":"ok","data":{"data_key":"x","log_config":{"report_log":)") +
           (report ? "true" : "false") + R"(,"log_level":1,"presigned_url":")" + url +
           R"(","expire_time":9}}})";
  }
  // Rewrites the files from scratch, so a table loop can call it for each row. The backups aren't
  // real gzip data, and other.log is there to show that foreign files are neither packed nor
  // removed.
  void WriteLogs() {
    std::ofstream(dir_ / "log/pathwarden.log") << "daemon line\n";
    std::ofstream(dir_ / "log/mp-strandway.log") << "core line\n";
    std::ofstream(dir_ / "log/pathwarden-2026-01-01.log.gz") << "old";
    std::ofstream(dir_ / "log/mp-strandway-2026-01-01.log.gz") << "old";
    std::ofstream(dir_ / "log/other.log") << "not ours";
  }

  fs::path dir_;
  // Held by the server threads while they read the canned replies or record a request.
  std::mutex mu_;
  std::unique_ptr<httplib::SSLServer> reg_;
  int store_fd_ = -1;
  // Atomic because the store thread polls it without taking mu_.
  std::atomic<bool> store_stop_{false};
  int reg_port_ = 0, store_port_ = 0;
  std::thread reg_thread_, store_thread_;
  int reg_status_ = 200;
  std::string reg_reply_;
  std::vector<std::string> reg_requests_;
  int put_status_ = 200;
  std::vector<std::string> puts_;
  std::string put_type_;
};

// Goes through Reporter instead of calling the uploader directly, so the hand-over of key and UUID
// is covered too.
TEST_F(LogUploadTest, ReportPacksBothLogsPutsThemAndEmptiesThem) {
  WriteLogs();
  reg_reply_ = Reply(true, PutUrl());
  LogUploader up(Options());
  Reporter reporter(
      {.data_and_uuid =
           [] {
             return common::Result<std::pair<std::string, std::string>>({"0123456789abc", "U1"});
           },
       .sync_and_upload = [&up](const std::string& k,
                                const std::string& u) { return up.SyncAndUpload(k, u); }});
  auto r = reporter.Report("manual");
  ASSERT_TRUE(r) << r.error().message();

  ASSERT_EQ(reg_requests_.size(), 1U);
  auto req = model::ParseJson(reg_requests_[0]);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["data_key"], "0123456789abc");
  EXPECT_EQ((*req)["uuid"], "U1");
  // The key has 13 characters, of which the name keeps the first ten.
  EXPECT_EQ((*req)["file_name"], "fernwell_0123456789_1700000000.log.tar.gz");
  ASSERT_TRUE(up.Current());
  EXPECT_EQ(*up.Current(), (LogUploadConfig{true, 1, PutUrl(), 9}));

  ASSERT_EQ(puts_.size(), 1U);
  EXPECT_EQ(put_type_, "multipart/form-data");
  EXPECT_EQ(puts_[0], ReadAll(up.Archive()));  // the archive stays on disk
  auto listing = utils::RunCommand({"tar", "-tzf", up.Archive()});
  ASSERT_TRUE(listing);
  std::string names = listing->out;
  EXPECT_NE(names.find("pathwarden.log\n"), std::string::npos) << names;
  EXPECT_NE(names.find("mp-strandway.log\n"), std::string::npos) << names;
  EXPECT_EQ(names.find("other.log"), std::string::npos) << names;
  // The archive lies in tmp below the log folder, so this makes sure it doesn't pack itself.
  EXPECT_EQ(names.find("fernwell"), std::string::npos) << names;

  EXPECT_EQ(ReadAll(dir_ / "log/pathwarden.log"), "");
  EXPECT_EQ(ReadAll(dir_ / "log/mp-strandway.log"), "");
  EXPECT_FALSE(fs::exists(dir_ / "log/pathwarden-2026-01-01.log.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "log/mp-strandway-2026-01-01.log.gz"));
  EXPECT_EQ(ReadAll(dir_ / "log/other.log"), "not ours");
}

// Whichever step fails, the logs must keep their content and their backups, or lines that were
// never delivered would be lost. The puts column shows how far a row gets: only the refused upload
// reaches the store.
TEST_F(LogUploadTest, FailuresLeaveTheLogsAlone) {
  struct Case {
    const char* name;
    int reg_status;
    std::string reply;  // "@put" is replaced by the store's URL
    int put_status;
    bool no_base_url;
    std::string error;
    uint32_t code;
    int puts;
  };
  const Case cases[] = {
      {"service answers 500", 500, "{}", 200, false, "sync log config from RegCenter failed", 0, 0},
      {"reply is not JSON", 200, "<html>", 200, false, "sync log config from RegCenter failed", 0, 0},
      {"data of the wrong type", 200, R"({"code":0,"data":[1]})", 200, false,
       "sync log config from RegCenter failed", 0, 0},
      {"code not 0", 200, R"({"code":3,"message":"no"})", 200, false, "sync log config from RegCenter failed",
       0, 0},
      {"no base URL", 200, "", 200, true, "sync log config from RegCenter failed", 0, 0},
      {"reporting off", 200, "off", 200, false, "reporting is disabled", kReportingDisabled, 0},
      {"store refuses", 200, "@put", 403, false, "upload log file failed", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLogs();
    {
      // The server threads are already running, so the replies are changed under their lock.
      std::lock_guard l(mu_);
      reg_status_ = c.reg_status;
      reg_reply_ = c.reply == "@put"  ? Reply(true, PutUrl())
                   : c.reply == "off" ? Reply(false, PutUrl())
                                      : c.reply;
      put_status_ = c.put_status;
      puts_.clear();
    }
    LogUploadOptions o = Options();
    if (c.no_base_url) o.reg_center_url.clear();
    // A new uploader for each row keeps a configuration fetched earlier from hiding a failed sync.
    LogUploader up(o);
    auto r = up.SyncAndUpload("DK", "U");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(static_cast<int>(puts_.size()), c.puts);
    EXPECT_EQ(ReadAll(dir_ / "log/pathwarden.log"), "daemon line\n");
    EXPECT_TRUE(fs::exists(dir_ / "log/mp-strandway-2026-01-01.log.gz"));
  }
}

TEST_F(LogUploadTest, DevEnvironmentSendsNothingAndFailsAtTheEmptyUrl) {
  WriteLogs();
  LogUploadOptions o = Options();
  o.env = "dev";
  // Outside "dev" an empty base URL fails the sync. Failing at the upload instead shows that the
  // canned reply was taken and parsed.
  o.reg_center_url.clear();
  LogUploader up(o);
  auto r = up.SyncAndUpload("DK", "U");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upload log file failed");
  EXPECT_TRUE(reg_requests_.empty());
  ASSERT_TRUE(up.Current());
  // Were this false, the run would have ended with "reporting is disabled" before the upload.
  EXPECT_TRUE(up.Current()->ReportLog);
  // Pins the length of the canned reply, so an accidental edit of its text is noticed.
  EXPECT_EQ(std::string(kDevLogConfigReply).size(), 172U);
}

TEST(LogUploadNames, ShortKeyIsUsedWhole) {
  // Only the clock is set, so log_dir keeps its default; the calls below just build strings and
  // touch no disk.
  LogUploader up({.unix_now = [] { return int64_t{42}; }});
  EXPECT_EQ(up.TargetFileName("abc"), "fernwell_abc_42.log.tar.gz");
  EXPECT_EQ(up.TargetFileName("0123456789XYZ"), "fernwell_0123456789_42.log.tar.gz");
  EXPECT_EQ(up.Archive(), "/var/log/tmp/fernwell.log.tar.gz");
}

TEST(AutoUploader, StartsOnlyWhenAskedAndStopWakesTheWait) {
  // Zero and negative minutes are raised to one, which keeps the loop from spinning without a
  // pause.
  EXPECT_EQ(UploadPeriod(0), 1min);
  EXPECT_EQ(UploadPeriod(-5), 1min);
  EXPECT_EQ(UploadPeriod(7), 7min);

  std::atomic<int> reports{0};
  {
    // Neither loop starts, so leaving the block also runs the destructor's Stop on an uploader
    // without a thread.
    AutoUploader off(1ms, [&] { ++reports; });
    EXPECT_FALSE(off.Start(false, "https://reg"));
    AutoUploader no_url(1ms, [&] { ++reports; });
    EXPECT_FALSE(no_url.Start(true, ""));
  }
  EXPECT_EQ(reports.load(), 0);

  std::mutex m;
  std::condition_variable cv;
  // Declared after the mutex and the condition variable its callback uses, so it is destroyed
  // before them.
  AutoUploader fast(1ms, [&] {
    // Counting under the lock keeps a notification from slipping in between the waiter's check and
    // its sleep.
    std::lock_guard l(m);
    ++reports;
    cv.notify_all();
  });
  ASSERT_TRUE(fast.Start(true, "https://reg"));
  {
    std::unique_lock l(m);
    // Two reports prove that the loop repeats; the 20 seconds are only an upper bound for slow
    // machines.
    EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return reports.load() >= 2; }));
  }
  fast.Stop();

  // A loop waiting an hour ends at once when stopped (the test would hang otherwise).
  AutoUploader slow(1h, [&] { ADD_FAILURE() << "no report before the first interval"; });
  ASSERT_TRUE(slow.Start(true, "https://reg"));
  slow.Stop();
}

}  // namespace
}  // namespace pkg::diagnosis
