/*
 * Exercises the command-line flag parser with a ready-made set of int, uint, float, string, bool
 * and duration flags. Defining a flag returns a pointer to its value; Parse writes through these
 * pointers and keeps the arguments it did not consume, and the tests read both back. The table
 * tests build a fresh set per case, because values and the record of which flags were given stay
 * in the set. Other tests pin the exact error and usage texts, and the exit codes of ParseOrExit.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <chrono>

namespace common {
namespace {

using namespace std::chrono_literals;

// The flags of a typical probe tool.
struct ProbeFlags {
  // Must stay the first member: members are initialised in declaration order, and the pointers
  // below come from calls on it.
  FlagSet set{"prog"};
  int64_t* count = set.Int("c", 4, "number of probes");
  // The back-quoted word names the value in the usage text, which shows "-i interface" and drops
  // the quotes.
  std::string* iface = set.String("i", "", "bind to `interface`");
  std::string* name = set.String("name", "x", "the name");
  bool* v = set.Bool("v", false, "verbose");
  bool* verbose = set.Bool("verbose", true, "long bool");
  uint64_t* size = set.Uint("u", 0, "count");
  double* ratio = set.Float64("f", 0.5, "ratio");
  Duration* interval = set.Duration("d", 1s, "interval");
};

// A bool does not take the next argument: in {"-v", "false", "-c", "5"} the word "false" ends
// parsing, so count stays 4 and three arguments are left over. A flag that needs a value takes
// whatever follows, so {"-i", "-v"} sets iface to "-v" and leaves v false. "--" ends parsing and
// is dropped, while a lone "-" ends it and stays in the rest.
TEST(FlagSetTest, ParsesForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> rest;
    int64_t count;
    bool v;
    bool verbose;
    std::string iface;
    Duration interval;
  } const cases[] = {
      {"nothing", {}, {}, 4, false, true, "", 1s},
      {"separate value", {"-c", "7"}, {}, 7, false, true, "", 1s},
      {"equals value", {"-c=8"}, {}, 8, false, true, "", 1s},
      {"double dash", {"--c", "9", "--i=eth0"}, {}, 9, false, true, "eth0", 1s},
      {"bool alone", {"-v"}, {}, 4, true, true, "", 1s},
      {"bool with equals", {"-v=true", "-verbose=false"}, {}, 4, true, false, "", 1s},
      {"bool takes no separate value", {"-v", "false", "-c", "5"}, {"false", "-c", "5"}, 4, true, true, "", 1s},
      {"stops at non-flag", {"-c", "2", "host", "-v"}, {"host", "-v"}, 2, false, true, "", 1s},
      {"stops after --", {"-v", "--", "-c", "3"}, {"-c", "3"}, 4, true, true, "", 1s},
      {"single dash is an argument", {"-", "-v"}, {"-", "-v"}, 4, false, true, "", 1s},
      {"value may look like a flag", {"-i", "-v"}, {}, 4, false, true, "-v", 1s},
      {"empty value with equals", {"-i=", "x"}, {"x"}, 4, false, true, "", 1s},
      {"equals inside value", {"-i=a=b"}, {}, 4, false, true, "a=b", 1s},
      {"duration", {"-d", "1h2m", "-c", "0x10"}, {}, 16, false, true, "", 1h + 2min},
      {"last one wins", {"-c", "1", "-c", "2"}, {}, 2, false, true, "", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFlags f;
    auto r = f.set.Parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_EQ(*f.count, c.count);
    EXPECT_EQ(*f.v, c.v);
    EXPECT_EQ(*f.verbose, c.verbose);
    EXPECT_EQ(*f.iface, c.iface);
    EXPECT_EQ(*f.interval, c.interval);
    EXPECT_TRUE(f.set.Parsed());
  }
}

TEST(FlagSetTest, AllKinds) {
  ProbeFlags f;
  // The uint is the largest 64-bit value, and "-12" after -c is read as its value although it
  // starts with a dash.
  ASSERT_TRUE(f.set.Parse({"-u", "18446744073709551615", "-f", "1e-3", "-name", "y", "-c", "-12"}));
  EXPECT_EQ(*f.size, UINT64_MAX);
  EXPECT_EQ(*f.ratio, 1e-3);
  EXPECT_EQ(*f.name, "y");
  EXPECT_EQ(*f.count, -12);
  EXPECT_EQ(f.set.NArg(), 0u);
  // Asking for an argument past the end gives an empty string.
  EXPECT_EQ(f.set.Arg(0), "");
}

// Messages name the flag with one dash even when two were typed, so "--x=1" reports -x. Malformed
// numbers say "parse error", well-formed ones that do not fit say "value out of range". With no h
// or help flag defined, asking for help also comes back as an error, recognised by its
// kHelpRequested text.
TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } const cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-c", "abc"}, "invalid value \"abc\" for flag -c: parse error"},
      {{"-c", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -c: value out of range"},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-f", "x"}, "invalid value \"x\" for flag -f: parse error"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-v", "-i"}, "flag needs an argument: -i"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=c"}, "bad flag syntax: -=c"},
      {{"-h"}, std::string(FlagSet::kHelpRequested)},
      {{"-help"}, std::string(FlagSet::kHelpRequested)},
      {{"--help"}, std::string(FlagSet::kHelpRequested)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ProbeFlags f;
    auto r = f.set.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("prog");
  // Defining "h" takes -h away from the built-in help request, but -help still asks for help.
  bool* h = set.Bool("h", false, "hosts");
  ASSERT_TRUE(set.Parse({"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(set.Parse({"-help"}).error().message(), FlagSet::kHelpRequested);
}

TEST(FlagSetTest, IsSetAndVisit) {
  ProbeFlags f;
  ASSERT_TRUE(f.set.Parse({"-v", "-c", "4"}));
  EXPECT_TRUE(f.set.IsSet("c"));  // given, even with the default value
  EXPECT_TRUE(f.set.IsSet("v"));
  EXPECT_FALSE(f.set.IsSet("i"));
  std::vector<std::string> seen;
  f.set.Visit([&](const FlagSet::FlagInfo& info) { seen.push_back(info.name + "=" + info.value); });
  // The order is by name, not by position: -v came first on the command line, yet c is visited
  // first. Flags that were not given are left out.
  EXPECT_EQ(seen, (std::vector<std::string>{"c=4", "v=true"}));
  seen.clear();
  f.set.VisitAll([&](const FlagSet::FlagInfo& info) { seen.push_back(info.name + ":" + info.default_value); });
  // VisitAll also reports flags that were not given. The default is shown, so v reads false here
  // although it was set to true.
  EXPECT_EQ(seen, (std::vector<std::string>{"c:4", "d:1s", "f:0.5", "i:", "name:x", "u:0", "v:false",
                                            "verbose:true"}));
  // Set marks a flag as given, just as Parse does. It fails for an unknown name and for text the
  // flag's type cannot read.
  ASSERT_TRUE(f.set.Set("i", "wlan0"));
  EXPECT_EQ(*f.iface, "wlan0");
  EXPECT_TRUE(f.set.IsSet("i"));
  EXPECT_FALSE(f.set.Set("nope", "1"));
  EXPECT_FALSE(f.set.Set("c", "z"));
}

TEST(FlagSetTest, UsageText) {
  ProbeFlags f;
  // A one-letter bool keeps its help on the same line; the others put it on the next. Zero and
  // empty defaults are omitted, as for -u and -i, and string defaults are quoted.
  EXPECT_EQ(f.set.UsageText(),
            "Usage of prog:\n"
            "  -c int\n"
            "    \tnumber of probes (default 4)\n"
            "  -d duration\n"
            "    \tinterval (default 1s)\n"
            "  -f float\n"
            "    \tratio (default 0.5)\n"
            "  -i interface\n"
            "    \tbind to interface\n"
            "  -name string\n"
            "    \tthe name (default \"x\")\n"
            "  -u uint\n"
            "    \tcount\n"
            "  -v\tverbose\n"
            "  -verbose\n"
            "    \tlong bool (default true)\n");
}

TEST(FlagSetTest, UsageDetails) {
  // With an empty program name the heading is "Usage:" alone.
  FlagSet set("");
  // A line break in the help text continues with the same indent, and the default follows the last
  // line.
  set.String("addr", "1.2.3.4:80", "listen `address`\nsecond line");
  // A back-quoted name gives even a bool a value name, which moves its help to the next line.
  set.Bool("b", false, "a `flag` name for a bool");
  set.Duration("t", Duration(0), "zero default omitted");
  set.Float64("x", 1e6, "big");
  set.Int("zero", 0, "");
  EXPECT_EQ(set.UsageText(),
            "Usage:\n"
            "  -addr address\n"
            "    \tlisten address\n"
            "    \tsecond line (default \"1.2.3.4:80\")\n"
            "  -b flag\n"
            "    \ta flag name for a bool\n"
            "  -t duration\n"
            "    \tzero default omitted\n"
            "  -x float\n"
            "    \tbig (default 1e+06)\n"
            "  -zero int\n"
            "    \t\n");
}

TEST(FlagSetTest, RedefinitionIsAProgrammingError) {
  FlagSet set("prog");
  set.Int("n", 1, "");
  EXPECT_THROW(set.Int("n", 2, ""), std::logic_error);
  // A name that starts with a dash is refused like a duplicate one.
  EXPECT_THROW(set.Bool("-x", false, ""), std::logic_error);
}

TEST(FlagSetDeathTest, ParseOrExitExitCodes) {
  // The threadsafe style runs the test binary afresh for the child process instead of continuing
  // straight from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<const char*> argv) {
    FlagSet set("prog");
    set.Int("n", 1, "count");
    // ParseOrExit expects the arguments of main, so the program name must come first.
    argv.insert(argv.begin(), "prog");
    set.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    std::exit(7);  // parsed: the main goes on
  };
  EXPECT_EXIT(run({"-n", "3"}), testing::ExitedWithCode(7), "");
  // EXPECT_EXIT matches standard error, so the help text is expected there, with code 0; bad flags
  // end with 2.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of prog:\n  -n int\n    \tcount \\(default 1\\)\n$");
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of prog:\n");
  EXPECT_EXIT(run({"-n", "q"}), testing::ExitedWithCode(2), "invalid value \"q\" for flag -n: parse error");
}

}  // namespace
}  // namespace common
