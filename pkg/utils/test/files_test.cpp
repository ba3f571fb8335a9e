/*
 * Tests the file search, the archive writer and the shell helpers against real files and a real
 * shell. The fixture builds a small log tree that both file tests search, and the archive test
 * feeds the search result to the packer and reads the archive back with libarchive.
 */
#include "pkg/utils/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace pkg::utils {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("pw-files-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "logs/b");
    std::ofstream(root_ / "logs/pathwarden.log") << "daemon";
    std::ofstream(root_ / "logs/b/mp-strandway.log") << "core log";
    std::ofstream(root_ / "logs/a.txt") << "x";
    std::filesystem::create_directories(root_ / "logs/zz.log");  // a folder never matches
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(FilesTest, MatchFilesWalksInLexicalOrder) {
  auto r = MatchFiles((root_ / "logs").string(), R"(\.log)");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  // Cuts off the scratch folder, leaving paths that do not vary between runs.
  for (const auto& f : *r) names.push_back(f.path.substr(root_.string().size()));
  // The folder b sorts before pathwarden.log, so its content comes first. a.txt fails the pattern,
  // and zz.log fits it but is a folder.
  EXPECT_EQ(names, (std::vector<std::string>{"/logs/b/mp-strandway.log", "/logs/pathwarden.log"}));
  // Six bytes, the length of "daemon".
  EXPECT_EQ((*r)[1].size, 6);
  // An invalid pattern is a successful search with no matches, whereas the absent root below is an
  // error.
  auto none = MatchFiles((root_ / "logs").string(), "(unclosed");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(MatchFiles((root_ / "missing").string(), "x"));
}

TEST_F(FilesTest, CompressFilesWritesBaseNamesAndSkipsMissingFiles) {
  auto files = MatchFiles((root_ / "logs").string(), R"(\.log$)");
  ASSERT_TRUE(files);
  // Was never created, so opening it fails; packing must still succeed without an entry for it.
  files->push_back({.name = "gone.log", .path = (root_ / "gone.log").string()});
  // Neither out nor sub exists, so the packer has to create both.
  auto archive_path = (root_ / "out/sub/logs.tar.gz").string();
  ASSERT_TRUE(CompressFiles(*files, archive_path));

  std::map<std::string, std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_filename(a, archive_path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The buffer takes its length from the entry's header, so a wrong size there would show up in
    // the compared text.
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, data.data(), data.size());
    entries[archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"mp-strandway.log", "core log"},
                                                         {"pathwarden.log", "daemon"}}));
}

TEST(Shell, OutputsAndErrors) {
  // The doubled backslashes leave the escapes for printf to expand. The output "a\nb\n" loses its
  // last line feed before the split, so no third, empty line appears.
  auto two = LinuxCommandExc("printf 'a\\nb\\n'");
  EXPECT_EQ(two, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(LinuxCommandExc("true"), std::vector<std::string>{""});
  auto err_only = ShellOut("echo oops >&2");
  EXPECT_EQ(err_only.out, "");
  EXPECT_FALSE(err_only.err);
  // Output written before the failing exit must survive beside the error.
  auto failed = ShellOut("echo partial; exit 4");
  EXPECT_EQ(failed.out, "partial\n");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "exit status 4");
}

}  // namespace
}  // namespace pkg::utils
