/*
 * Turns the text settings of a tunnel child into a stack choice and typed buffer options.
 * ReadUserspaceStackOptions sends each size that is set through ParseSizeText and stops at the
 * first that does not read, so the caller gets complete options or an error. Nothing here keeps
 * state or touches a device.
 */
#include "mpcore/accstart/userspace_stack.h"

#include <cctype>
#include <cmath>
#include <string>

namespace mpcore::accstart {

common::Result<StackKind> ChooseStack(std::string_view stack) {
  if (stack == kSystemStackName) return StackKind::kSystem;
  if (stack == kUserspaceStackName) return StackKind::kUserspace;
  return common::Fail("unsupported stack " + std::string(stack));
}

common::Result<uint64_t> ParseSizeText(std::string_view text) {
  auto invalid_size = [&] { return common::Fail("invalid size: '" + std::string(text) + "'"); };
  auto invalid_suffix = [&] { return common::Fail("invalid suffix: '" + std::string(text) + "'"); };

  size_t i = 0;
  long double value = 0;
  // Counts digits on both sides of the point, so "5." and ".5" are read while "." alone is
  // refused.
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    long double scale = 0.1L;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value += scale * (text[i] - '0');
      scale /= 10;
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return invalid_size();

  std::string_view unit = text.substr(i);
  // Drops one space only; a second would be taken as the unit's first letter and refused.
  if (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  if (unit.size() > 3) return invalid_suffix();
  std::string u;
  for (char c : unit) u.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));

  long double multiplier = 1;
  if (!u.empty() && u != "b") {
    static constexpr std::string_view kLetters = "kmgtp";
    size_t pos = kLetters.find(u[0]);
    if (pos == std::string_view::npos) return invalid_suffix();
    std::string_view rest = std::string_view(u).substr(1);
    if (!(rest.empty() || rest == "b" || rest == "ib")) return invalid_suffix();
    multiplier = std::ldexp(1.0L, static_cast<int>(10 * (pos + 1)));
  }
  long double bytes = std::floor(value * multiplier);
  // The bound is 2^64, the first value the cast below could not hold; infinity from a very long
  // run of digits fails here too.
  if (!(bytes < 18446744073709551616.0L)) return invalid_size();
  return static_cast<uint64_t>(bytes);
}

common::Result<UserspaceStackOptions> ReadUserspaceStackOptions(const TunstackSettings& settings) {
  UserspaceStackOptions o;
  o.moderate_receive_buffer = settings.TCPModerateReceiveBuffer;
  // An empty text leaves the option unset, which differs from "0", which sets it to zero bytes.
  if (!settings.TCPSendBufferSize.empty()) {
    auto n = ParseSizeText(settings.TCPSendBufferSize);
    if (!n) return common::Fail(n.error());
    o.send_buffer = TCPBufferSize{.default_bytes = *n};
  }
  if (!settings.TCPReceiveBufferSize.empty()) {
    auto n = ParseSizeText(settings.TCPReceiveBufferSize);
    if (!n) return common::Fail(n.error());
    o.receive_buffer = TCPBufferSize{.default_bytes = *n};
  }
  return o;
}

}  // namespace mpcore::accstart
