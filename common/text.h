// The texts the programs must reproduce exactly: durations ("1h2m3.5s", "25ms"), shortest
// round-trip floats, the `%v` record and map forms, the `%q` quoted form, boolean words, and
// host:port pairs with IPv6 brackets. The peers and tools of this system print and parse these
// forms, so each function states its form in full, error texts included.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace common {

// "0s", "500ns", "1.5µs", "25ms", "1.5s", "1m0s", "1h2m3.5s", "-2s": the largest units first,
// trailing zeros of the fraction dropped, microseconds as "µs" (U+00B5).
std::string FormatDuration(Duration d);

// A signed sequence of decimal numbers with optional fraction and a unit each, such as "300ms",
// "-1.5h", "2h45m", "1.5us"; units ns, us, µs (U+00B5 or U+03BC), ms, s, m, h. "0" alone is
// zero. Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`; overflow of 2^63-1 ns is an invalid duration.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

// Shortest text that reads back to the same value, the `%v` form of floats: the exponent form when the decimal exponent is below -4 or at least
// 6, with a sign and at least two exponent digits ("1e+06", "1e+21", "1e-07", "1.5e-05");
// otherwise plain ("0.1", "100000", "0.0001"). "+Inf", "-Inf", "NaN", "-0".
// FormatFloat32 uses the shortest digits of the 32-bit value.
std::string FormatFloat(double v);
std::string FormatFloat32(float v);

// Reads a float ("1.5", "-2e3", "inf", "NaN", "0x1p-2"). Errors:
// `strconv.ParseFloat: parsing "x": invalid syntax` / `...: value out of range`.
[[nodiscard]] Result<double> ParseFloat(std::string_view text);

// Integers with an optional sign and base prefix 0x, 0o, 0b or a leading 0 for octal, with
// underscores between digits ("1_000"). Errors: `strconv.ParseInt: parsing "x": invalid syntax`,
// `...: value out of range`.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view text);
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// are false; anything else fails with `strconv.ParseBool: parsing "x": invalid syntax`.
[[nodiscard]] Result<bool> ParseBool(std::string_view text);
inline std::string FormatBool(bool v) { return v ? "true" : "false"; }

// A double-quoted string as %q prints it: \" \\ \a \b \f \n \r \t \v escaped, other ASCII
// controls and bytes that are not valid UTF-8 as \xHH, non-printable code points beyond ASCII
// (controls, odd spaces, format characters, private use) as \uHHHH or \UHHHHHHHH, the rest kept.
std::string Quote(std::string_view text);

// %v texts of plain values.
inline std::string V(std::string_view s) { return std::string(s); }
inline std::string V(const char* s) { return std::string(s); }
inline std::string V(const std::string& s) { return s; }
inline std::string V(bool b) { return FormatBool(b); }
inline std::string V(double f) { return FormatFloat(f); }
inline std::string V(float f) { return FormatFloat32(f); }
inline std::string V(Duration d) { return FormatDuration(d); }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
std::string V(T n) {
  return std::to_string(n);
}

// A record as %v ("{a 3}", "&{a 3}" for a pointer) and %+v ("{Name:a Age:3}") print it; field
// values are given as their %v texts (see V), nested records as their own texts.
class RecordText {
 public:
  explicit RecordText(bool pointer = false) : pointer_(pointer) {}
  RecordText& Field(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
    return *this;
  }
  std::string V() const { return Build(false); }
  std::string PlusV() const { return Build(true); }

 private:
  std::string Build(bool names) const;
  bool pointer_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A map as %v prints it: "map[k1:v1 k2:v2]", entries in key order ("map[]" when empty). The
// entries are key and value texts; `Less` orders the original keys (see FormatMapOf).
std::string FormatMapEntries(const std::vector<std::pair<std::string, std::string>>& sorted);

// Sorts by key with the keys' own order (numbers numerically, strings bytewise), as %v does.
template <typename Map>
std::string FormatMapOf(const Map& m) {
  using Key = std::remove_cvref_t<decltype(m.begin()->first)>;
  std::vector<std::pair<Key, std::string>> items;
  for (const auto& [k, v] : m) items.emplace_back(k, common::V(v));
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(items.size());
  for (auto& [k, v] : items) texts.emplace_back(common::V(k), std::move(v));
  return FormatMapEntries(texts);
}

// ASCII letter case: `ToLowerAscii` lowers A-Z and keeps every other byte; `EqualFoldAscii` is
// true when the texts differ at most in the case of A-Z.
std::string ToLowerAscii(std::string_view text);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[host]:port" or "[host%zone]:port". Errors read
// "address <addr>: missing port in address", "...: too many colons in address",
// "...: missing ']' in address", "...: unexpected '[' in address",
// "...: unexpected ']' in address".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace common
