// The user-space path of the capture stack set-up: the stack choice and the stack options read
// from a tunnel child's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mpcore/accstart/tunstack.h"

namespace mpcore::accstart {

// The value of `Stack` that picks the user-space stack.
inline constexpr std::string_view kUserspaceStackName = "userspace";
inline constexpr std::string_view kSystemStackName = "system";

enum class StackKind : uint8_t { kSystem, kUserspace };

// "system" or "userspace", compared exactly; anything else fails with "unsupported stack NAME".
[[nodiscard]] common::Result<StackKind> ChooseStack(std::string_view stack);

// Reads a size text: a non-negative decimal number with an optional fraction, optionally a
// space, then a unit of at most three letters in any case: k, m, g, t or p (powers of 1024),
// each optionally followed by "b" or "ib"; "b" alone or no unit means bytes. "4k", "4kb" and
// "4KiB" are 4096, "1.5m" is 1572864; the product is cut to a whole number.
// Fails with "invalid size: 'TEXT'" when there is no number (or the size does not fit in 64
// bits) and "invalid suffix: 'TEXT'" for any other unit.
[[nodiscard]] common::Result<uint64_t> ParseSizeText(std::string_view text);

// A TCP buffer option of the user-space stack: minimum, default and maximum bytes.
struct TCPBufferSize {
  uint64_t min_bytes = 4096;
  uint64_t default_bytes = 0;
  uint64_t max_bytes = 4194304;
  bool operator==(const TCPBufferSize&) const = default;
};

// The user-space stack's options, in the order they are applied.
struct UserspaceStackOptions {
  bool moderate_receive_buffer = false;
  std::optional<TCPBufferSize> send_buffer;
  std::optional<TCPBufferSize> receive_buffer;
};

// Reads the options from the child's settings; a size text that does not read fails with its
// error (before any device is opened).
[[nodiscard]] common::Result<UserspaceStackOptions> ReadUserspaceStackOptions(
    const TunstackSettings& settings);

// What the user-space core makes of these options (refusals, settings without effect) is
// decided where the stack is built (tunstack/core/stack.h).

}  // namespace mpcore::accstart
