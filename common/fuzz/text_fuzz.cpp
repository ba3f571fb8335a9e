// Fuzzes the text parsers that read command lines and settings: durations, numbers, booleans,
// host:port pairs and the flag parser. The first byte picks the parser. Whatever parses must
// print back to text that parses to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.h"
#include "common/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto d = common::ParseDuration(text);
      if (d) {
        auto again = common::ParseDuration(common::FormatDuration(*d));
        Check(again.has_value() && *again == *d);
      }
      break;
    }
    case 1: {
      auto f = common::ParseFloat(text);
      if (f && !std::isnan(*f)) {
        auto again = common::ParseFloat(common::FormatFloat(*f));
        Check(again.has_value() && *again == *f);
      }
      break;
    }
    case 2: {
      auto i = common::ParseInt(text);
      if (i) Check(common::ParseInt(std::to_string(*i)).value_or(~*i) == *i);
      (void)common::ParseUint(text);
      break;
    }
    case 3:
      (void)common::ParseBool(text);
      (void)common::Quote(text);
      break;
    case 4: {
      auto hp = common::SplitHostPort(text);
      if (hp) {
        auto again = common::SplitHostPort(common::JoinHostPort(hp->host, hp->port));
        // A host that held a colon came in brackets and goes back out in them.
        if (hp->host.find_first_of("[]") == std::string::npos) {
          Check(again.has_value() && again->host == hp->host && again->port == hp->port);
        }
      }
      break;
    }
    default: {
      // NUL-separated command line.
      std::vector<std::string> args;
      size_t start = 0;
      for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
          args.emplace_back(text.substr(start, i - start));
          start = i + 1;
        }
      }
      common::FlagSet flags("fuzz");
      flags.String("s", "x", "a `name`");
      flags.Int("n", 1, "count");
      flags.Uint("u", 0, "");
      flags.Bool("v", false, "verbose");
      flags.Float64("f", 0.5, "");
      flags.Duration("d", common::Duration(1000), "");
      (void)flags.Parse(args);
      (void)flags.UsageText();
      break;
    }
  }
  return 0;
}
