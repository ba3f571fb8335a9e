// Single-dash command-line flags:
//
//   -name value   -name=value   --name value   --name=value
//   -v            (a boolean flag is set to true; it takes a value only as -v=false)
//
// Parsing stops at the first argument that is not a flag ("-" alone counts as a non-flag) or
// right after "--"; the rest is `Args()`. "-h", "-help" and "--help", when not defined, ask for
// the usage text.
//
//   common::FlagSet flags("synprobe");
//   auto* count = flags.Int("c", 4, "number of probes");
//   auto* iface = flags.String("i", "", "bind to `interface`");
//   flags.ParseOrExit(argc, argv);
//
// Definers return pointers that stay valid as long as the FlagSet lives. Defining a name twice
// is a programming error (std::logic_error). Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace common {

class FlagSet {
 public:
  // The text of the error returned when help was asked for.
  static constexpr std::string_view kHelpRequested = "flag: help requested";

  explicit FlagSet(std::string program_name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string* String(std::string_view name, std::string default_value, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t default_value, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t default_value, std::string_view usage);
  bool* Bool(std::string_view name, bool default_value, std::string_view usage);
  double* Float64(std::string_view name, double default_value, std::string_view usage);
  common::Duration* Duration(std::string_view name, common::Duration default_value,
                             std::string_view usage);

  // Parses the arguments after the program name. On failure the error reads, for example,
  // "flag provided but not defined: -x", "invalid value \"abc\" for flag -n: parse error",
  // "invalid boolean value \"x\" for -v: parse error", "flag needs an argument: -n",
  // "bad flag syntax: ---x", or is kHelpRequested; nothing is printed. Flags before the failure
  // keep the values they were given.
  [[nodiscard]] Result<void> Parse(std::span<const std::string> args);
  [[nodiscard]] Result<void> Parse(const std::vector<std::string>& args) {
    return Parse(std::span<const std::string>(args));
  }

  // For mains: parses argv[1..]. Help prints the usage to standard error and exits 0; an error
  // prints itself and the usage to standard error and exits 2.
  void ParseOrExit(int argc, const char* const* argv);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument; "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  bool Parsed() const { return parsed_; }

  // Sets a flag by name as if it were given on the command line.
  [[nodiscard]] Result<void> Set(std::string_view name, std::string_view value);
  // True when the flag was given (or Set).
  bool IsSet(std::string_view name) const;

  struct FlagInfo {
    std::string name;
    std::string usage;
    std::string default_value;  // as text
    std::string value;          // current value as text
  };
  // The flags that were set, or all of them, in name order.
  void Visit(const std::function<void(const FlagInfo&)>& fn) const;
  void VisitAll(const std::function<void(const FlagInfo&)>& fn) const;

  // "Usage of <program>:\n" followed by DefaultsText().
  std::string UsageText() const;
  // One entry per flag in name order:
  //   "  -name type\n    \tusage (default x)\n"
  // The type is taken from a `backquoted` word of the usage (the quotes are dropped), else from
  // the flag's kind (string, int, uint, float, duration); boolean flags have none. A one-letter
  // boolean flag keeps its usage on the same line after a tab. Defaults equal to the kind's zero
  // value are omitted; string defaults are quoted.
  std::string DefaultsText() const;

 private:
  struct Flag;
  Flag& Define(std::string_view name, std::string_view usage, std::unique_ptr<Flag> flag);
  Result<bool> ParseOne();
  static FlagInfo Info(const Flag& f);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace common
