/*
 * Tests log output on two levels: the rotating file writer driven directly, and the process-wide
 * logger driven through the LOG macros. Writer tests with the fixture take the time from now_, so
 * that backup names and ages are predictable, and they wait for the clean-up before listing the
 * folder. Logger tests call Init, log, flush and then read the file back. Because the logger is
 * shared by the whole process, its fixture resets it after each test.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log_file.h"

namespace common::log {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of our own;
    // path_ then copies the result.
    std::string tmpl = (fs::temp_directory_path() / "mps-log-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports file system errors there instead of throwing them out
    // of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unpacks a whole file in pieces of up to 4096 bytes. An open failure is recorded and gives an
// empty string.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  if (gz == nullptr) return "";
  std::string out;
  char buf[4096];
  // Declared outside the loop because its last value is checked afterwards: gzread gives 0 at the
  // end of the data and a negative number on an error.
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "gzip stream of " << path << " is broken";
  gzclose(gz);
  return out;
}

// Directory iteration has no fixed order, so the names are sorted to be comparable with a literal
// list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// 2026-12-17T20:48:18.123Z and later instants, in nanoseconds since the epoch.
constexpr int64_t kStart = 1797540498123000000;
constexpr int64_t kMilli = 1'000'000;
// The LL suffix makes the product 64 bits wide; 86,400,000,000,000 does not fit in 32.
constexpr int64_t kDay = 86400LL * 1'000'000'000;

// ---- the rotating file ----

class RotatingFileTest : public ::testing::Test {
 protected:
  // Opens app.log in the test's folder with compression on. The clock reads now_ through `this`
  // whenever it is called, so a test moves time by changing now_, and the writer must be gone
  // before the fixture is. With age_days at 0, backups are not dropped for their age.
  std::unique_ptr<RotatingFileWriter> Open(uint64_t max_size, int backups, int age_days = 0) {
    auto w = RotatingFileWriter::Open(RotatingFileOptions{
        .path = dir_ / "app.log",
        .max_size_bytes = max_size,
        .max_backups = backups,
        .max_age_days = age_days,
        .compress = true,
        .now_nanos = [this] { return now_; },
    });
    EXPECT_TRUE(w.has_value()) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }

  TempDir dir_;
  int64_t now_ = kStart;
};

TEST_F(RotatingFileTest, RotatesIntoGzipBackupsNamedByTime) {
  auto w = Open(20, 5);
  ASSERT_TRUE(w->Write("0123456789\n"));  // 11 bytes
  ASSERT_TRUE(w->Write("abcdefgh\n"));    // 20: still fits
  // The backup takes its name from the moment of rotation, so the 5 ms turn 18.123 into 18.128.
  now_ += 5 * kMilli;
  ASSERT_TRUE(w->Write("next\n"));  // would pass 20: rotates first
  // Without this wait the folder could be listed before the backup is compressed.
  w->WaitForCleanup();

  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"app-2026-12-17T20-48-18.128.log.gz", "app.log"}));
  EXPECT_EQ(Gunzip(dir_ / "app-2026-12-17T20-48-18.128.log.gz"), "0123456789\nabcdefgh\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "next\n");
  // The size counts the current file alone, so it restarts at the 5 bytes of "next\n".
  EXPECT_EQ(w->size_bytes(), 5u);
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
  // The limit is exactly one line, so each write after the first rotates.
  auto w = Open(10, 2);
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    lines.push_back("line " + std::to_string(i) + "...\n");  // 10 bytes: one per file
    ASSERT_TRUE(w->Write(lines.back()));
    now_ += 1000 * kMilli;
  }
  w->WaitForCleanup();
  // Files hold lines 0..4; the current one line 4, the two kept backups lines 2 and 3.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"app-2026-12-17T20-48-21.123.log.gz",
                                                          "app-2026-12-17T20-48-22.123.log.gz",
                                                          "app.log"}));
  EXPECT_EQ(Gunzip(dir_ / "app-2026-12-17T20-48-21.123.log.gz"), lines[2]);
  EXPECT_EQ(Gunzip(dir_ / "app-2026-12-17T20-48-22.123.log.gz"), lines[3]);
  EXPECT_EQ(ReadFile(dir_ / "app.log"), lines[4]);
}

// The daemon's processes each write the same file through their own writer. When one rotates it,
// the others' lines must go to the new file, not into the backup being compressed and removed.
TEST_F(RotatingFileTest, WritersSharingAFileFollowEachOthersRotation) {
  // The limits differ so that a alone rotates: its two lines make 28 bytes, over 20, while b stays
  // far below 1000. Any change of file that b sees is then a's doing.
  auto a = Open(20, 5);
  auto b = Open(1000, 5);
  ASSERT_TRUE(a->Write("a1 0123456789\n"));  // 14 bytes
  ASSERT_TRUE(b->Write("b1\n"));
  ASSERT_TRUE(a->Write("a2 0123456789\n"));  // a rotates
  ASSERT_TRUE(b->Write("b2\n"));             // lands in the new file
  a->WaitForCleanup();
  b->WaitForCleanup();
  const auto names = Names(dir_.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  // The backup sorts first because '-' comes before '.' in "app-" and "app.log".
  EXPECT_EQ(Gunzip(dir_ / names[0]), "a1 0123456789\nb1\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "a2 0123456789\nb2\n");
  // These are the 14 bytes of a's second line and the 3 of b's. Counting on from the old file
  // would give another number.
  EXPECT_EQ(b->size_bytes(), 17u);  // b now counts the new file
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  // Each write fills the 4-byte limit and the clock stands still, so three rotations want the same
  // time stamp. The backups still need distinct names, or one would overwrite another.
  auto w = Open(4, 0);  // 0: keep all
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->Write("abc" + std::to_string(i)));
  w->WaitForCleanup();
  const auto names = Names(dir_.path());
  ASSERT_EQ(names.size(), 4u);
  std::string all;
  // Joins the contents in name order; each of the three backups holds 4 bytes, which gives the 12
  // compared below.
  for (const auto& n : names) all += n == "app.log" ? ReadFile(dir_ / n) : Gunzip(dir_ / n);
  // Backups sort by time, so old content comes first.
  EXPECT_EQ(all.substr(0, 12), "abc0abc1abc2");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "abc3");
}

TEST_F(RotatingFileTest, OldBackupsExpireAndLeftoversAreCompressedOnOpen) {
  // Left behind by an earlier run: one backup ten days old, one plain backup of yesterday,
  // and unrelated files that must stay.
  std::ofstream(dir_ / "app-2026-12-07T00-00-00.000.log.gz") << "old";
  std::ofstream(dir_ / "app-2026-12-16T12-00-00.000.log") << "yesterday\n";
  // "notatime" does not parse as a time stamp, so the file is not taken for a backup although its
  // prefix and ending fit.
  std::ofstream(dir_ / "app-notatime.log") << "x";
  std::ofstream(dir_ / "other.log") << "y";
  // Opening alone starts a clean-up. With a limit of 7 days and the clock at 17 December, the
  // backup of the 7th is removed, and the one of the 16th is kept and compressed.
  auto w = Open(1000, 10, 7);
  w->WaitForCleanup();
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"app-2026-12-16T12-00-00.000.log.gz", "app-notatime.log",
                                      "app.log", "other.log"}));
  EXPECT_EQ(Gunzip(dir_ / "app-2026-12-16T12-00-00.000.log.gz"), "yesterday\n");
  // The clock now stands at 25 December, which makes the backup of the 16th more than nine days
  // old.
  now_ += 8 * kDay;  // the next clean-up ages out yesterday's backup as well
  // Two writes of 600 bytes pass the limit of 1000, so the second one rotates and thereby starts
  // the clean-up.
  ASSERT_TRUE(w->Write(std::string(600, 'a')));
  ASSERT_TRUE(w->Write(std::string(600, 'b')));
  w->WaitForCleanup();
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"app-2026-12-25T20-48-18.123.log.gz",
                                                          "app-notatime.log", "app.log", "other.log"}));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndRotatesWhenFull) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the writer opens it.
  std::ofstream(dir_ / "app.log") << "previous run\n";
  auto w = Open(20, 3);
  // The 13 bytes already there count towards the limit: 13 + 5 = 18 fits, and 11 more would make
  // 29, so the last write rotates.
  EXPECT_EQ(w->size_bytes(), 13u);
  ASSERT_TRUE(w->Write("more\n"));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "previous run\nmore\n");
  ASSERT_TRUE(w->Write("0123456789\n"));
  w->WaitForCleanup();
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "0123456789\n");
}

TEST_F(RotatingFileTest, OversizedWriteGoesWholeIntoAFreshFile) {
  auto w = Open(8, 3);
  ASSERT_TRUE(w->Write("ab\n"));
  // A write is not split between files. These 35 bytes exceed the limit of 8 on their own, so
  // "ab\n" is rotated away and the line goes whole into an empty file, which the next write
  // rotates in turn.
  ASSERT_TRUE(w->Write("this line is longer than the limit\n"));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "this line is longer than the limit\n");
  ASSERT_TRUE(w->Write("x\n"));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "x\n");
}

TEST(RotatingFileErrorsTest, UnusableFolderOrFileIsAnError) {
  TempDir dir;
  // A regular file cannot serve as a folder and a folder cannot be opened as a log file, so the
  // two entries make different steps of opening fail.
  std::ofstream(dir / "plain") << "a regular file";
  fs::create_directory(dir / "adir");
  struct Case {
    std::string path;
    std::string error_start;
  } const cases[] = {
      {dir / "plain/logs/app.log", "create log folder " + (dir / "plain/logs") + ": "},
      {dir / "plain/app.log", "create log folder " + (dir / "plain") + ": "},
      {dir / "adir", "open log file " + (dir / "adir") + ": "},
      {"/proc/version/app.log", "create log folder /proc/version: "},
      {"", "log file: no path given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = RotatingFileWriter::Open(RotatingFileOptions{.path = c.path});
    ASSERT_FALSE(w.has_value());
    // rfind with position 0 tests for a prefix. What follows is the system's own reason, which the
    // test leaves open.
    EXPECT_EQ(w.error().message().rfind(c.error_start, 0), 0u) << w.error().message();
  }
}

// ---- the process logger ----

class LoggerTest : public ::testing::Test {
 protected:
  // TearDown runs before the fixture's members are destroyed, so the logger lets go of its file
  // while dir_ still exists.
  void TearDown() override {
    ASSERT_TRUE(Init(Options{}));  // back to standard error before the folder goes
  }
  TempDir dir_;
};

// Checks "YYYY-MM-DD hh:mm:ss.uuuuuu " at the start and returns the rest.
std::string AfterTimestamp(const std::string& line) {
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd ";
  EXPECT_GT(line.size(), shape.size()) << line;
  // EXPECT_GT does not stop the function, so this return keeps the loop from reading past the end
  // of a short line.
  if (line.size() <= shape.size()) return "";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    } else {
      EXPECT_EQ(line[i], shape[i]) << line;
    }
  }
  return line.substr(shape.size());
}

// A line break at the end of the text does not add an empty last entry, so the size equals the
// number of log lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(LoggerTest, LinesHaveTheLayoutAndHonourTheLevel) {
  // The "logs" folder does not exist yet; Init has to create it.
  ASSERT_TRUE(Init(Options{.file_path = dir_ / "logs/mp.log", .level = Level::kInfo}));
  // Holds the line number of the LOG_INFO call, so that call must stay directly below.
  const int line = __LINE__ + 1;
  LOG_INFO("[MainProcess] started {} tunnels", 2);
  LOG_DEBUG("[MainProcess] hidden");
  LOG_WARN("[Metric] slow");
  LOG_ERROR("[DNS] failed: {}", "timeout");
  LOG_FATAL("[MainProcess] giving up");
  // Takes effect at once on the running logger, so the trace line appears, whereas the debug line
  // above was dropped. That makes five lines from six calls. The fatal line is written like the
  // others and the process goes on.
  SetLevel(Level::kTrace);
  LOG_TRACE("[MpCore] detail");
  Flush();

  const auto lines = Lines(ReadFile(dir_ / "logs/mp.log"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(AfterTimestamp(lines[0]),
            "[info] log_test.cpp:" + std::to_string(line) + " [MainProcess] started 2 tunnels");
  EXPECT_EQ(AfterTimestamp(lines[1]).substr(0, 10), "[warning] ");
  EXPECT_EQ(AfterTimestamp(lines[2]).substr(0, 8), "[error] ");
  EXPECT_EQ(AfterTimestamp(lines[3]).substr(0, 8), "[fatal] ");
  EXPECT_EQ(AfterTimestamp(lines[4]).substr(0, 8), "[trace] ");
  EXPECT_NE(lines[4].find("[MpCore] detail"), std::string::npos);
}

// Checks `time="YYYY-MM-DD hh:mm:ss.uuuuuu" ` at the start and returns the rest.
std::string AfterKeyValueTime(const std::string& line) {
  const std::string shape = "time=\"dddd-dd-dd dd:dd:dd.dddddd\" ";
  EXPECT_GT(line.size(), shape.size()) << line;
  // Keeps the loop within a short line after the failed check above.
  if (line.size() <= shape.size()) return "";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    } else {
      EXPECT_EQ(line[i], shape[i]) << line;
    }
  }
  return line.substr(shape.size());
}

// The name=value layouts: the probe tools' (time, level, msg) and pathwarden's (time, level,
// msg, file). Values are bare when they hold only letters, digits and -._/@^+, quoted otherwise;
// an empty message leaves out msg.
TEST_F(LoggerTest, KeyValueLayouts) {
  struct Case {
    const char* name;
    Layout layout;
    bool caller;
  } const cases[] = {
      {"tools", Layout::kKeyValue, false},
      {"pathwarden", Layout::kKeyValueCaller, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (std::string(c.name) + ".log");
    ASSERT_TRUE(Init(Options{.file_path = path, .level = Level::kDebug, .layout = c.layout}));
    // Refers to the first of the four log calls. They must stay on consecutive lines, because the
    // checks below add offsets 0 to 3 to this number.
    const int line = __LINE__ + 1;
    LOG_INFO("probe 1 answered in {}", "12.5ms");
    LOG_WARN("bare-word_1.2/x@y^z+");
    LOG_ERROR("say \"hi\" \\ now");
    LOG_DEBUG("");
    Flush();
    const auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 4u);
    // Builds the expected caller part for the call `offset` lines below the first, or nothing for
    // the layout without a caller.
    auto file = [&](int offset) {
      return c.caller ? " file=\"log_test.cpp:" + std::to_string(line + offset) + "\"" : std::string();
    };
    EXPECT_EQ(AfterKeyValueTime(lines[0]), "level=info msg=\"probe 1 answered in 12.5ms\"" + file(0));
    EXPECT_EQ(AfterKeyValueTime(lines[1]), "level=warning msg=bare-word_1.2/x@y^z+" + file(1));
    // Quotes and backslashes inside a quoted value are escaped with a backslash.
    EXPECT_EQ(AfterKeyValueTime(lines[2]), "level=error msg=\"say \\\"hi\\\" \\\\ now\"" + file(2));
    EXPECT_EQ(AfterKeyValueTime(lines[3]), "level=debug" + file(3));
  }
}

TEST_F(LoggerTest, AlsoWritesToStandardError) {
  // Capturing starts before Init so that output from then on is caught.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Init(Options{.file_path = dir_ / "mp.log", .to_stderr = true}));
  LOG_INFO("[SOCKS5] both");
  Flush();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[info] log_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("[SOCKS5] both\n"), std::string::npos) << err;
  EXPECT_NE(ReadFile(dir_ / "mp.log").find("[SOCKS5] both\n"), std::string::npos);
}

TEST_F(LoggerTest, StandardOutputAloneTakesEveryLine) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Choosing standard output replaces the default of standard error, which is why err must be
  // empty below.
  ASSERT_TRUE(Init(Options{.to_stdout = true}));
  LOG_INFO("[TCP-ACC] out");
  const std::string out = testing::internal::GetCapturedStdout();  // no Flush: written per line
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[info] log_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("[TCP-ACC] out\n"), std::string::npos) << out;
  EXPECT_EQ(err, "");
}

TEST_F(LoggerTest, RotatesThroughTheLogger) {
  // Twenty lines of well over 60 bytes each need more than two rotations at 200 bytes per file, so
  // surplus backups have to be deleted. What remains is two backups and the current file.
  ASSERT_TRUE(Init(Options{.file_path = dir_ / "mp.log", .max_size_bytes = 200, .max_backups = 2}));
  for (int i = 0; i < 20; ++i) LOG_INFO("[MpCore] line {:02d} with some padding text", i);
  Flush();
  ASSERT_TRUE(Init(Options{}));  // closes the file and finishes compressing
  const auto names = Names(dir_.path());
  ASSERT_EQ(names.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(names[i].rfind("mp-", 0), 0u);
    EXPECT_EQ(names[i].substr(names[i].size() - 7), ".log.gz");
    EXPECT_NE(Gunzip(dir_ / names[i]).find("[MpCore] line"), std::string::npos);
  }
  EXPECT_NE(ReadFile(dir_ / "mp.log").find("line 19"), std::string::npos);
}

TEST_F(LoggerTest, InitFailsCleanlyAndKeepsTheOldSetUp) {
  ASSERT_TRUE(Init(Options{.file_path = dir_ / "mp.log"}));
  // "file" is a regular file, so the folder "file/sub" below cannot be created.
  std::ofstream(dir_ / "file") << "x";
  auto r = Init(Options{.file_path = dir_ / "file/sub/mp.log"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("log: create log folder " + (dir_ / "file/sub") + ": ", 0), 0u)
      << r.error().message();
  // The failed Init must not have closed or replaced the first logger, so this line still reaches
  // mp.log.
  LOG_INFO("still here");
  Flush();
  EXPECT_NE(ReadFile(dir_ / "mp.log").find("still here"), std::string::npos);
}

// "warn" and "warning" name the same level; an unknown word is an error that repeats it.
TEST(LogLevelTest, Parses) {
  struct Case {
    const char* text;
    Level level;
  } const cases[] = {{"fatal", Level::kFatal}, {"error", Level::kError},  {"warn", Level::kWarning},
                     {"warning", Level::kWarning}, {"info", Level::kInfo}, {"debug", Level::kDebug},
                     {"trace", Level::kTrace}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text).value(), c.level);
  }
  EXPECT_EQ(ParseLevel("loud").error().message(), "unknown log level: loud");
}

}  // namespace
}  // namespace common::log
