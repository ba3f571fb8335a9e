/*
 * Pins the text forms of durations, floats, integers, booleans, quoted strings, records, maps and
 * host:port pairs. Most tests run a table of inputs with the exact text or value expected, since
 * both output and error messages are compared literally. Parsers return a result holding a value
 * or an error, so each success table is checked for a value before it is read. Some tests feed a
 * formatter's output back into its parser, or a split address into the joiner, to show that the
 * two agree.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace common {
namespace {

using namespace std::chrono_literals;

// Below one second a single unit is used, the largest that gives at least 1: 1100 ns is 1.1 µs.
// From one second on, the text runs from the largest needed unit down to seconds and keeps zeros
// between, as in "8h0m0.000000001s". Trailing zeros of a fraction are dropped. The smallest int64
// is a case of its own because its positive counterpart does not fit in an int64.
TEST(DurationTextTest, Formats) {
  struct Case {
    int64_t ns;
    const char* want;
  } const cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {500, "500ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {25000000, "25ms"},
      {1500000000, "1.5s"},
      {3300000000, "3.3s"},
      {60000000000, "1m0s"},
      {4 * 60000000000 + 5000000000, "4m5s"},
      {4 * 60000000000 + 5001000000, "4m5.001s"},
      {3600000000000 + 2 * 60000000000 + 3500000000, "1h2m3.5s"},
      {5 * 3600000000000 + 6 * 60000000000 + 7001000000, "5h6m7.001s"},
      {8 * 3600000000000 + 1, "8h0m0.000000001s"},
      {750, "750ns"},
      {12500, "12.5\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {200000000, "200ms"},
      {1234567, "1.234567ms"},
      {2500000000, "2.5s"},
      {90000000000, "1m30s"},
      {5 * 60000000000, "5m0s"},
      {3600000000000, "1h0m0s"},
      {-1, "-1ns"},
      {-1500000000, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want);
  }
}

// Units may come in any order and add up: "10.5s4m" is 10.5 + 240 = 250.5 seconds. A bare zero
// needs no unit. Microseconds may be written with u, the micro sign (C2 B5) or the Greek letter mu
// (CE BC). More fraction digits than can be used are accepted: nineteen threes after the point, in
// hours, still give exactly 20 minutes.
TEST(DurationTextTest, Parses) {
  struct Case {
    const char* text;
    int64_t ns;
  } const cases[] = {
      {"0", 0},
      {"5s", 5000000000},
      {"30s", 30000000000},
      {"1478s", 1478000000000},
      {"-5s", -5000000000},
      {"+5s", 5000000000},
      {"-0", 0},
      {"+0", 0},
      {"5.0s", 5000000000},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"1.0040s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xC2\xB5s", 12000},
      {"12\xCE\xBCs", 12000},
      {"13ms", 13000000},
      {"14s", 14000000000},
      {"15m", 900000000000},
      {"16h", 57600000000000},
      {"3h30m", 12600000000000},
      {"10.5s4m", 250500000000},
      {"-2m3.4s", -123400000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"39h9m14.425s", 140954425000000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 1200000000000},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 360000000000},
      {"-1.5h", -5400000000000},
      {"300ms", 300000000},
      {"2us", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->count(), c.ns);
  }
}

// A number without a unit, an unknown unit and everything else have separate messages; overflow
// counts as plain "invalid". In "9223372036854ms775us808ns" the parts fit one by one, but their
// sum is one past the largest int64. Bytes that are not UTF-8 are shown escaped in the message.
TEST(DurationTextTest, RejectsBadText) {
  struct Case {
    const char* text;
    const char* error;
  } const cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"1\xFFs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(DurationTextTest, RoundTrips) {
  for (int64_t ns : {int64_t(1), int64_t(999), int64_t(1001), int64_t(123456789), int64_t(-987654321012),
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(ns);
    // Formatting must lose no nanosecond, even at both ends of the range, where a detour through a
    // double would round.
    auto d = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->count(), ns);
  }
}

// The text has just enough digits to read back as the same double. In these cases the exponent
// form starts at 1e+06 for large values and below 0.0001 for small ones, with at least two
// exponent digits. Negative zero keeps its sign.
TEST(FloatTextTest, Formats) {
  struct Case {
    double v;
    const char* want;
  } const cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1e-7, "1e-07"},
      {1.5e-5, "1.5e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {9223372036854775807.0, "9.223372036854776e+18"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v), c.want);
  }
}

TEST(FloatTextTest, Formats32BitValuesWithTheirOwnShortestDigits) {
  struct Case {
    float v;
    const char* want;
  } const cases[] = {
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "1.6777216e+07"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.875f, "0.875"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat32(c.v), c.want);
  }
  // Widening 0.1f to double exposes the float's rounding error, which is why 32-bit values have a
  // formatter of their own.
  EXPECT_EQ(FormatFloat(double(0.1f)), "0.10000000149011612");
}

// A value too small for a double becomes 0 without an error, while one too large is an error.
// Hexadecimal needs a binary exponent: "0x1p-2" is 1/4, but "0x1" is refused.
TEST(FloatTextTest, Parses) {
  struct Case {
    const char* text;
    double want;
  } const cases[] = {
      {"1", 1},         {"-1.5", -1.5},   {"+2e3", 2000},    {".5", 0.5},
      {"5.", 5},        {"1e-400", 0},    {"0x1p-2", 0.25},  {"Inf", INFINITY},
      {"-infinity", -INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseFloat(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
  // NaN compares unequal even to itself, so it cannot go in the table.
  EXPECT_TRUE(std::isnan(ParseFloat("nan").value()));
  // The whole text must be a number: spaces around it, a second sign or trailing letters make it
  // invalid.
  for (const char* bad : {"", "abc", "1e", "1.2.3", "--1", "+", "0x1", "1 ", " 1", "infx", "0x-1p0", "-0x+1p0"}) {
    SCOPED_TRACE(bad);
    auto v = ParseFloat(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "strconv.ParseFloat: parsing " + Quote(bad) + ": invalid syntax");
  }
  // Well-formed but too large, so the reason differs from the syntax errors above.
  EXPECT_EQ(ParseFloat("1e400").error().message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

// The prefix picks the base: 0x is 16, 0b is 2, and 0o or a plain leading 0 is 8. So "017" is 15,
// and "08" fails because 8 is no octal digit. Single underscores may separate digits, but not lead
// or stand doubled.
TEST(IntTextTest, Parses) {
  struct Case {
    const char* text;
    int64_t want;
  } const cases[] = {
      {"0", 0},       {"-12", -12},          {"+7", 7},    {"0x1f", 31}, {"0X1F", 31},
      {"017", 15},    {"0o17", 15},          {"0b101", 5}, {"1_000", 1000},
      {"9223372036854775807", INT64_MAX},    {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseInt(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
  struct Bad {
    const char* text;
    const char* error;
  } const bad[] = {
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"0x", "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"1__0", "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"--1", "strconv.ParseInt: parsing \"--1\": invalid syntax"},
      {"9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto v = ParseInt(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.error);
  }
  // The largest uint64 is accepted, and one more is out of range rather than a syntax error.
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").error().message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_FALSE(ParseUint("-1").has_value());
}

// Just these spellings count; mixed case such as "tRUE" and surrounding spaces are refused.
TEST(BoolTextTest, Parses) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value()) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f).value()) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    SCOPED_TRACE(bad);
    auto v = ParseBool(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
  }
}

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    const char* want;
  } const cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", "\"\\xff\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"a\xC2\xA0" "b", "\"a\\u00a0b\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xE2\x82", "\"\\xe2\\x82\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(AsciiCaseTest, LowersAndComparesOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } const cases[] = {
      {"dataKey", "DATAKEY", true},
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"key", "keys", false},
      {"@", "`", false},           // differ only in bit 0x20, yet no letters
      {"[", "{", false},
      {"caf\xC3\xA9", "CAF\xC3\x89", false},  // letters beyond ASCII keep their case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal);
  }
  // The two bytes of É are copied unchanged, as are digits and punctuation.
  EXPECT_EQ(ToLowerAscii("MiXeD-09_@[\xC3\x89"), "mixed-09_@[\xC3\x89");
}

TEST(RecordTextTest, RecordsAndMaps) {
  RecordText r;
  // V lists the values alone and PlusV puts the field names before them. Field can be chained.
  r.Field("Name", V("a")).Field("Age", V(3));
  EXPECT_EQ(r.V(), "{a 3}");
  EXPECT_EQ(r.PlusV(), "{Name:a Age:3}");
  // Passing true puts an "&" before the braces.
  RecordText p(true);
  // Inner is handed over as finished text from r.V(), so it stays without field names even in
  // p.PlusV().
  p.Field("Rtt", V(Duration(25ms))).Field("Loss", V(0.5)).Field("Up", V(true)).Field("Inner", r.V());
  EXPECT_EQ(p.V(), "&{25ms 0.5 true {a 3}}");
  EXPECT_EQ(p.PlusV(), "&{Rtt:25ms Loss:0.5 Up:true Inner:{a 3}}");
  EXPECT_EQ(RecordText().V(), "{}");

  EXPECT_EQ(FormatMapOf(std::map<std::string, int>{{"k2", 2}, {"k1", 1}}), "map[k1:1 k2:2]");
  // Numeric keys sort numerically, not by their text.
  EXPECT_EQ(FormatMapOf(std::map<int, std::string>{{10, "x"}, {9, "y"}, {-1, "z"}}),
            "map[-1:z 9:y 10:x]");
  EXPECT_EQ(FormatMapOf(std::map<int, int>{}), "map[]");
}

TEST(HostPortTest, Joins) {
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  // A host that contains colons gets brackets; otherwise its last colon could not be told from the
  // one before the port.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

TEST(HostPortTest, Splits) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } const cases[] = {
      {"localhost:http", "localhost", "http"},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[::1]:53", "::1", "53"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {"[localhost]:80", "localhost", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[]:80", "", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    // Brackets around a host without a colon are lost in splitting: "[localhost]:80" would join
    // back as "localhost:80". Such cases are left out of the round trip.
    if (c.in[0] != '[' || hp->host.find(':') != std::string::npos) {
      EXPECT_EQ(JoinHostPort(hp->host, hp->port), std::string(c.in)) << "joins back";
    }
  }
  // Messages start with the address in question, except for empty input, where there is nothing to
  // show. A host with colons must be bracketed, and the closing bracket must be followed directly
  // by the colon and port, so "[::1]80" counts as having no port.
  struct Bad {
    const char* in;
    const char* error;
  } const bad[] = {
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"fe80::1%eth0:53", "address fe80::1%eth0:53: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"[a]b]:80", "address [a]b]:80: missing port in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
      {"", "missing port in address"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.has_value());
    EXPECT_EQ(hp.error().message(), c.error);
  }
}

}  // namespace
}  // namespace common
