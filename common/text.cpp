/*
 * Formats and parses durations, numbers, booleans, quoted strings, records, maps and host:port
 * pairs in fixed text forms. Parsers work on string_views, cutting consumed characters off the
 * front, and return a Result whose error quotes the caller's original text. The integer parsers
 * share ParseUintText, both float formatters share FormatShortest, and number errors go through
 * NumError and Quote. Durations are written backwards into a buffer from its end, so the smallest
 * unit is produced first. No state is kept between calls.
 */
#include "common/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Sets the 0x20 bit, which lowers A-Z and leaves digits alone but changes some other bytes, such
// as '_' to 0x7F. Use it just to compare with a letter; LowerAscii is the exact one for text that
// is kept.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- durations ----

// Writes the fraction of v / 10^prec before `w` (".12" for 120 with prec 3), dropping trailing
// zeros and the point itself when the fraction is zero. Returns the new write position and
// v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come out lowest first, so `print` stays false through the trailing zeros and turns on
  // at the first other digit. For v 1500 and prec 3 the two zeros are dropped, "5" and then "."
  // are written, and `rest` becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for 0, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The quoting of the duration parser's messages: non-ASCII and control bytes as \xHH.
std::string DurationQuote(std::string_view s) {
  // Unlike Quote, this works byte by byte, so a valid "é" also comes out as \xc3\xa9, and a
  // newline as \x0a rather than \n.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// One more than the largest int64_t. The magnitude 2^63 must pass through the parsers because it
// is valid with a minus sign.
constexpr uint64_t kTwo63 = uint64_t(1) << 63;

// Leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication so that v * 10 cannot wrap; the second test catches a last
    // digit that passes 2^63. Text without digits succeeds with 0 and consumes nothing, which
    // ParseDuration detects by comparing lengths.
    if (v > kTwo63 / 10) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > kTwo63) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Digits after the point: value and its scale; digits beyond 63 bits are ignored.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits past the limit are still consumed, so that the unit after them is found, but they
    // change neither value nor scale. For "25" the result is x 25 and scale 100.
    if (overflow) continue;
    if (v > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = v * 10 + uint64_t(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

// Matches the whole unit exactly, case included. Both spellings of the micro sign are accepted,
// though FormatDuration writes just U+00B5.
bool UnitOf(std::string_view u, uint64_t* ns) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  for (const auto& unit : kUnits) {
    if (unit.name == u) {
      *ns = unit.ns;
      return true;
    }
  }
  return false;
}

// ---- floats ----

// Shortest digits and decimal exponent of the first digit, from to_chars' scientific form.
struct Decimal {
  bool negative = false;
  std::string digits;  // without a point; "0" for zero
  int exp = 0;         // value = 0.d1d2... x 10^(exp+1), i.e. d1 sits at 10^exp
};

// Instantiated for float and double separately because the shortest digits depend on the type:
// 0.1f gives "0.1", while the same value widened to double would need many more digits.
template <typename F>
std::string FormatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // cannot fail with this buffer
  std::string_view s(buf, size_t(end - buf));
  Decimal d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view exp_text = s.substr(e + 1);
  // from_chars for integers accepts a minus sign but no plus, so the plus of "e+06" has to go
  // first.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), d.exp);

  std::string out = d.negative ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  // 1234567 has exponent 6 and becomes "1.234567e+06", while 123456 has exponent 5 and stays
  // plain.
  if (d.exp < -4 || d.exp >= 6) {
    out += d.digits[0];
    if (nd > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += d.exp < 0 ? '-' : '+';
    const int ax = d.exp < 0 ? -d.exp : d.exp;
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  if (d.exp >= 0) {
    // The integer part has exp + 1 digits. 100000 arrives as digit "1" with exp 5, so five zeros
    // are appended; 12.5 arrives as "125" with exp 1 and is cut after two digits.
    const int int_digits = d.exp + 1;
    if (nd <= int_digits) {
      out += d.digits;
      out.append(size_t(int_digits - nd), '0');
    } else {
      out.append(d.digits, 0, size_t(int_digits));
      out += '.';
      out.append(d.digits, size_t(int_digits));
    }
    return out;
  }
  out += "0.";
  // For exp -4 three zeros follow the point, so digits "15" give "0.00015".
  out.append(size_t(-d.exp - 1), '0');
  out += d.digits;
  return out;
}

Error NumError(std::string_view fn, std::string_view text, bool range) {
  return Error(std::string("strconv.") + std::string(fn) + ": parsing " + Quote(text) + ": " +
               (range ? "value out of range" : "invalid syntax"));
}

bool UnderscoreOK(std::string_view s) {
  // `saw` holds the kind of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore must follow '0' and be followed by
  // a digit, so "1_000" and "0x_1" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned digits with the base-0 prefixes; `fn` and `orig` name the caller in errors.
Result<uint64_t> ParseUintText(std::string_view s, std::string_view fn, std::string_view orig) {
  if (s.empty()) return Fail(NumError(fn, orig, false));
  const std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls to the octal branch and
    // fails on 'x', a lone "0" leaves no digits and gives 0, and "010" gives 8.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits; for base 16 it is 2^60.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = uint64_t(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = uint64_t(Lower(c) - 'a' + 10);
    } else {
      return Fail(NumError(fn, orig, false));
    }
    // Digits are checked from left to right, so the first problem decides the error: "08" is a
    // syntax error, and a number that overflows before a bad character is reported as out of
    // range.
    if (d >= base) return Fail(NumError(fn, orig, false));
    if (n >= cutoff) return Fail(NumError(fn, orig, true));
    n *= base;
    const uint64_t n1 = n + d;
    // The product fits, but adding the digit may still wrap, which shows as a smaller sum.
    if (n1 < n) return Fail(NumError(fn, orig, true));
    n = n1;
  }
  // Underscores were skipped above, so their placement is checked on the text that still has its
  // prefix.
  if (underscores && !UnderscoreOK(s0)) return Fail(NumError(fn, orig, false));
  return n;
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* rune) {
  // The caller must keep i below s.size(). The lead byte gives the length, its own payload bits
  // and the smallest code point allowed at that length. For C3 A9, r starts at 3 and becomes (3 <<
  // 6) | 0x29 = 0xE9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t r, min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms such as C0 80, values above U+10FFFF and encoded surrogates, which
  // Quote then shows as single \xHH bytes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

// Printable as %q sees it, for code points beyond ASCII: not the controls, spaces other than
// U+0020, format characters, surrogates, private use and noncharacters. (Unassigned code points
// are taken as printable.)
bool IsPrintableRune(uint32_t r) {
  struct Range {
    uint32_t lo, hi;
  };
  // Bounds are inclusive. U+FFFD lies in none of the ranges, so a correctly encoded replacement
  // character is kept by Quote.
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNot) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negated as unsigned, because the magnitude of the smallest int64_t does not fit in an int64_t.
  if (neg) u = ~u + 1;

  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit prefix; for zero that byte takes the '0' instead,
    // giving "0s". For 1500 ns the prefix is two bytes, and the result is "1.5µs".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      --w;  // two bytes for U+00B5
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // After FmtFrac u counts whole seconds. Minutes appear once there is at least one and hours
    // likewise, but lower units are then written even when zero: 3600 s gives "1h0m0s". Hours are
    // the largest unit and are not reduced.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return Fail("time: invalid duration " + DurationQuote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; a sign before it is already gone, so "-0"
  // passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const size_t before_int = s.size();
    if (!LeadingInt(s, &v)) return invalid();
    const bool pre = before_int != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, &f, &scale);
      post = before_frac != s.size();
    }
    // Digits may be missing on one side of the point, as in "1.s" or ".5s", but not on both.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // The unit runs up to the next digit or point, which is where the following term starts. In
    // "1h30m" the first unit is "h"; "1h 30m" fails with the unknown unit "h ".
    if (i == 0) return Fail("time: missing unit in duration " + DurationQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, &unit)) {
      return Fail("time: unknown unit " + DurationQuote(u) + " in duration " + DurationQuote(orig));
    }
    // Divides instead of multiplying, so the product on the next line stays within 2^63.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half an hour of nanoseconds is added; the conversion
      // drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  // A magnitude of exactly 2^63 is accepted here and gives the smallest duration, while the line
  // below refuses it for a positive value.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kTwo63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string FormatFloat(double v) { return FormatShortest(v); }
std::string FormatFloat32(float v) { return FormatShortest(v); }

Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = neg ? -1.0 : 1.0;
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (EqualFoldAscii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars would read a minus sign itself, so a second sign such as "+-1" has to be refused
  // here.
  if (s.empty() || s[0] == '+' || s[0] == '-') return Fail(NumError("ParseFloat", text, false));

  auto fmt = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    s.remove_prefix(2);
    // A hexadecimal mantissa needs a binary exponent, and its sign comes before the prefix.
    if (s.find_first_of("pP") == std::string_view::npos || s.empty() || s[0] == '+' || s[0] == '-') {
      return Fail(NumError("ParseFloat", text, false));
    }
    fmt = std::chars_format::hex;
  } else if (EqualFoldAscii(s.substr(0, std::min<size_t>(3, s.size())), "inf") ||
             EqualFoldAscii(s.substr(0, std::min<size_t>(3, s.size())), "nan")) {
    // The full words were handled above. Other texts with these beginnings must stop here, because
    // from_chars would accept forms such as "nan(1)".
    return Fail(NumError("ParseFloat", text, false));
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  // Trailing characters make the text invalid even when the number before them is out of range, so
  // this test precedes the range test.
  if (ptr != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return Fail(NumError("ParseFloat", text, false));
  }
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow gives the nearest value (a subnormal or zero).
    const std::string copy(text);
    errno = 0;
    // from_chars does not tell overflow from underflow, so strtod decides: "1e400" gives infinity
    // and an error, "1e-400" gives 0. The copy supplies the terminating null and still has its
    // sign, so `sign` is not applied again.
    const double w = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(w)) return Fail(NumError("ParseFloat", text, true));
    return w;
  }
  return sign * v;
}

Result<int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return Fail(NumError("ParseInt", text, false));
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = ParseUintText(s, "ParseInt", text);
  if (!un) return std::unexpected(un.error());
  // The negative side reaches one further: "-9223372036854775808" is accepted, and the same digits
  // without the minus are out of range.
  const uint64_t cutoff = uint64_t(1) << 63;
  if (!neg && *un >= cutoff) return Fail(NumError("ParseInt", text, true));
  if (neg && *un > cutoff) return Fail(NumError("ParseInt", text, true));
  return neg ? static_cast<int64_t>(~*un + 1) : static_cast<int64_t>(*un);
}

// No sign is removed here, so "+5" is a syntax error.
Result<uint64_t> ParseUint(std::string_view text) { return ParseUintText(text, "ParseUint", text); }

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(NumError("ParseBool", text, false));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = DecodeUtf8(s, i, &r);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      // Skips one byte only, so a valid sequence right after a broken one is still decoded and
      // kept.
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && IsPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Values are appended as given, without quoting, in the order of the Field calls.
std::string RecordText::Build(bool names) const {
  std::string out = pointer_ ? "&{" : "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ' ';
    if (names) {
      out += fields_[i].first;
      out += ':';
    }
    out += fields_[i].second;
  }
  out += '}';
  return out;
}

// Does no sorting itself: the caller must pass the entries in key order, as FormatMapOf does.
std::string FormatMapEntries(const std::vector<std::pair<std::string, std::string>>& sorted) {
  std::string out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ' ';
    out += sorted[i].first;
    out += ':';
    out += sorted[i].second;
  }
  out += ']';
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Equal lengths are also what keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host is the sole test, so a host passed with its brackets already on would get
  // a second pair. SplitHostPort returns hosts without them, so its results can be passed back.
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addr_error = [&](std::string_view why) {
    std::string text = hostport.empty() ? std::string(why)
                                        : "address " + std::string(hostport) + ": " + std::string(why);
    return Fail(std::move(text));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The last colon separates the port. Finding one also proves the text is not empty, which
  // hostport[0] below relies on.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_error(kMissingPort);

  HostPort out;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_error("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_error(kMissingPort);
    // The closing bracket must stand directly before the last colon. "[::1]:80:90" has a colon
    // after the bracket and too many of them; "[::1]80" has no port separator there.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_error(kTooManyColons);
      return addr_error(kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    // The searches below start past the brackets already accepted. For "[::1]:80", j is 1 and k is
    // 5, so any further bracket is an error.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return addr_error(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addr_error("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addr_error("unexpected ']' in address");
  // The port may be empty or not a number: "host:" gives an empty port and ":80" an empty host,
  // both without error.
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

}  // namespace common
