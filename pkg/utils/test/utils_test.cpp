/*
 * Tests the general helpers: interface entries with priorities, a hash, a JSON emptiness check,
 * running programs, kernel settings, the process table, atomic file writes and masking. Parsing
 * tests are tables or plain comparisons. System tests use the real /proc or a scratch tree named
 * after the process id, which they remove at their end.
 */
#include "pkg/utils/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pkg::utils {
namespace {

TEST(InterfaceEntries, ElimPrioOfOne) {
  EXPECT_EQ(ElimPrioOfOne("eth0:10"), "eth0");
  EXPECT_EQ(ElimPrioOfOne("eth0"), "eth0");
  // An entry without a name before the colon gives an empty name, not an error.
  EXPECT_EQ(ElimPrioOfOne(":5"), "");
}

TEST(InterfaceEntries, ParseIfNamePrio) {
  struct Case {
    const char* entry;
    bool ok;
    IfNamePrio want;
  };
  // A missing priority means 0, and a negative one is allowed. In "eth0:3:9" the second field
  // counts and the rest is ignored. An empty, fractional or overflowing number is an error, not a
  // fallback to 0.
  const Case cases[] = {
      {"eth0", true, {"eth0", 0}},     {"eth0:10", true, {"eth0", 10}},
      {"eth0:-2", true, {"eth0", -2}}, {"eth0:3:9", true, {"eth0", 3}},
      {"eth0:x", false, {}},           {"eth0:", false, {}},
      {"eth0:1.5", false, {}},         {"eth0:99999999999999999999", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = ParseIfNamePrio(c.entry);
    // Must be an ASSERT: it leaves the test on a mismatch, so the value below is not read from a
    // failed result.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(InterfaceEntries, SortByPriorityIsStable) {
  auto r = GetIfNamesBySortPrio({"wlan0:2", "eth0", "usb0:1", "eth1"});
  ASSERT_TRUE(r);
  // Lower numbers come first. eth0 and eth1 both have priority 0 and keep their input order.
  std::vector<IfNamePrio> want = {{"eth0", 0}, {"eth1", 0}, {"usb0", 1}, {"wlan0", 2}};
  EXPECT_EQ(*r, want);
  // One bad entry fails the whole list; the valid eth0 is not returned alone.
  auto bad = GetIfNamesBySortPrio({"eth0", "wlan0:x"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("error parseIfNamePrio err: ")) << bad.error().message();
}

TEST(GenerateHash, Fnv1a32) {
  // With no input bytes, 32-bit FNV-1a returns its starting value.
  EXPECT_EQ(GenerateHash(""), 2166136261u);
  EXPECT_EQ(GenerateHash("a"), 0xe40c292cu);
  EXPECT_EQ(GenerateHash("0:::::2"), 1975874055u);
}

TEST(PayloadIsEmpty, Table) {
  struct Case {
    const char* text;
    bool ok;
    bool empty;
  };
  // Only an object or null is a valid payload. An array, a number, broken JSON and an empty text
  // are errors, which callers can tell apart from "not empty".
  const Case cases[] = {
      {"{}", true, true},   {"null", true, true}, {" { } ", true, true}, {R"({"a":1})", true, false},
      {"[]", false, false}, {"{", false, false},  {"", false, false},    {"3", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = PayloadIsEmpty(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.empty);
    }
  }
}

TEST(RunCommand, CollectsOutputsAndStatus) {
  // A non-zero exit is still a successful call with the code in status. The call itself fails when
  // the program cannot be started, as in the last check.
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status, 3);
  // Arguments are never interpreted by a shell.
  auto literal = RunCommand({"echo", "a; echo b"});
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->out, "a; echo b\n");
  EXPECT_FALSE(RunCommand({"/nonexistent/program"}));
}

TEST(RpFilter, NameRulesAndWrite) {
  // "all" and "default" are kernel settings folders beside the interfaces, not interface names.
  // Dots and slashes would change the path. Linux allows 15 characters in a name, so the
  // 16-character text fails and the 15-character one below passes.
  for (const char* bad : {"", "all", "default", ".", "..", "a/b", "0123456789abcdef", "eth 0", "x\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsSafeIfName(bad));
    EXPECT_FALSE(DisableRpFilter("/nonexistent", bad));
  }
  for (const char* good : {"eth0", "wwan-0", "br.lan", "a_b", "0123456789abcde"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsSafeIfName(good));
  }
  // A copy of the kernel's folder layout, so the write can be tested without changing the real
  // network settings.
  auto root = std::filesystem::temp_directory_path() / ("pw-rp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sys/net/ipv4/conf/eth0");
  std::ofstream(root / "sys/net/ipv4/conf/eth0/rp_filter") << "1\n";
  ASSERT_TRUE(DisableRpFilter((root / "sys").string(), "eth0"));
  std::ifstream in(root / "sys/net/ipv4/conf/eth0/rp_filter");
  std::string v;
  in >> v;
  EXPECT_EQ(v, "0");
  EXPECT_FALSE(DisableRpFilter((root / "sys").string(), "wlan0"));  // no such interface folder
  std::filesystem::remove_all(root);
}

TEST(ProcessTable, FindsThisProcessByExactName) {
  auto self = ListProcs("/proc");
  ASSERT_TRUE(self);
  std::string name;
  for (const auto& p : *self) {
    if (p.pid == ::getpid()) name = p.name;
  }
  ASSERT_FALSE(name.empty());
  // Holds only while the test program is built under this name.
  EXPECT_EQ(name, "pkg_utils_test");  // 15 characters: completed from the command line
  auto named = FindProcsNamed("/proc", name);
  ASSERT_TRUE(named);
  bool found = false;
  for (const auto& p : *named) found = found || p.pid == ::getpid();
  EXPECT_TRUE(found);
  // The first five characters are "pkg_u". Other processes might bear that name, so the check is
  // just that this one is not among the results.
  auto prefix = FindProcsNamed("/proc", name.substr(0, 5));
  ASSERT_TRUE(prefix);
  for (const auto& p : *prefix) EXPECT_NE(p.pid, ::getpid());
  EXPECT_TRUE(ProcRunning("/proc", ::getpid()));
  EXPECT_FALSE(ListProcs("/nonexistent"));
}

// A file replaced whole: the new text with its mode, the old text untouched on failure, and no
// temporary file left beside it either way.
TEST(WriteFileAtomic, ReplacesWholeOrNotAtAll) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pkg-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "state.json").string();
  auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(WriteFileAtomic(file, "{\"a\":1}\n", 0600));
  EXPECT_EQ(read(), "{\"a\":1}\n");
  // The mask keeps the permission bits alone, so 0600 must match exactly.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The new text is shorter, 3 bytes after 8, so leftovers of the old one would show.
  ASSERT_TRUE(WriteFileAtomic(file, "{}\n", 0644));
  EXPECT_EQ(read(), "{}\n");
  // A folder in the way of the rename: the write fails and the old file stays.
  fs::create_directories(dir / "taken.json" / "x");
  auto r = WriteFileAtomic((dir / "taken.json").string(), "text", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
  // The parent folder is not created for the caller; the error comes from the open step.
  auto missing = WriteFileAtomic((dir / "none" / "f").string(), "text", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open ")) << missing.error().message();
  // Counts what remains after two successful and two failed writes, so a forgotten temporary file
  // raises the number.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // state.json and taken.json: no temporary file left
  fs::remove_all(dir);
}

TEST(Mask, HidesSecrets) {
  EXPECT_EQ(Mask(""), "");
  // The masked form reveals the length, here 6, and none of the characters.
  EXPECT_EQ(Mask("secret"), "****(6)");
}

}  // namespace
}  // namespace pkg::utils
