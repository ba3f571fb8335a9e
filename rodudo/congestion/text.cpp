/*
 * Turns durations, doubles and bandwidths into short texts. DurationText fills a buffer from its
 * end towards its start, since division yields the lowest digits first. FloatText takes the
 * shortest round-trip digits from std::to_chars and places the decimal point itself; Bps2Mbps
 * rounds and goes through FloatText.
 */
#include "rodudo/congestion/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rodudo/congestion/bandwidth.h"

namespace rodudo::congestion {
namespace {

// Writes the fraction of v / 10^prec (without trailing zeros) in front of `end`; returns the
// new start and v / 10^prec.
char* PutFrac(char* end, uint64_t& v, int prec) {
  // Digits come lowest first, so zeros are skipped until the first other digit; zeros after that
  // are kept. 48,200,000 with prec 6 writes ".2" and leaves v = 48.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = char('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* PutInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = char('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

std::string DurationText(common::Duration d) {
  char buf[40];
  char* end = buf + sizeof(buf);
  char* w = end;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negated as unsigned, so the smallest int64_t, which has no positive counterpart, still gives
  // the right magnitude.
  if (neg) u = 0 - u;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    *--w = 's';
    if (u < 1000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      w -= 2;
      std::memcpy(w, "\xC2\xB5", 2);  // µ
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = PutFrac(w, u, prec);
    w = PutInt(w, u);
  } else {
    *--w = 's';
    w = PutFrac(w, u, 9);
    w = PutInt(w, u % 60);
    u /= 60;
    // Minutes are written even when zero once there are hours: one hour reads 1h0m0s.
    if (u > 0) {
      *--w = 'm';
      w = PutInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = PutInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  std::string out;
  if (s[0] == '-') {
    out = "-";
    s.erase(0, 1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  const int exp = std::atoi(s.c_str() + e + 1);
  const int nd = int(digits.size());
  if (exp < -4 || exp >= 6) {
    // Exponent form "d.ddde+XX" with at least two exponent digits.
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int ae = std::abs(exp);
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // 12.5 has digits 125 and exp 1, so dp = 2 splits them; 100 has the digit 1 and dp = 3, so two
  // zeros follow; 0.0001 has dp = -3, so three zeros go in front.
  const int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0." + std::string(size_t(-dp), '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(size_t(dp - nd), '0');
  } else {
    out += digits.substr(0, size_t(dp)) + "." + digits.substr(size_t(dp));
  }
  return out;
}

std::string Bps2Mbps(Bandwidth bw) {
  const double mbps = double(bw.BitsPerSecond()) / 1e6;
  return FloatText(std::round(mbps * 100) / 100);
}

}  // namespace rodudo::congestion
