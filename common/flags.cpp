/*
 * Defines typed command-line flags, parses arguments into them and prints their usage. A definer
 * such as Int builds a Flag, and Define checks the name, files the flag in formal_ and yields a
 * pointer to the stored value, through which the program later reads the result. Parse takes flags
 * off the front of args_ one by one, and what is left there are the positional arguments. Both
 * Parse and Set go through Flag::Set and record the flag in actual_ once it succeeds, which is how
 * IsSet and Visit tell flags that were given from those merely defined.
 */
#include "common/flags.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <variant>

#include "common/text.h"

namespace common {

// One defined flag. `kind` must name the alternative held in `value`, since the methods pick it
// with std::get, which throws on a mismatch; each definer sets the two together.
struct FlagSet::Flag {
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kDuration };

  std::string name;
  std::string usage;
  std::string default_text;
  Kind kind = Kind::kString;
  // The alternative is fixed at definition, so a pointer to it stays valid.
  std::variant<std::string, int64_t, uint64_t, bool, double, common::Duration> value;

  // The current value as text. Define calls it once to record the default, Info each time it is
  // asked.
  std::string Text() const {
    switch (kind) {
      case Kind::kString: return std::get<std::string>(value);
      case Kind::kInt: return std::to_string(std::get<int64_t>(value));
      case Kind::kUint: return std::to_string(std::get<uint64_t>(value));
      case Kind::kBool: return FormatBool(std::get<bool>(value));
      case Kind::kFloat: return FormatFloat(std::get<double>(value));
      case Kind::kDuration: return FormatDuration(std::get<common::Duration>(value));
    }
    return {};
  }

  // The zero value's text of this kind.
  std::string ZeroText() const {
    switch (kind) {
      case Kind::kString: return "";
      case Kind::kBool: return "false";
      case Kind::kDuration: return "0s";
      default: return "0";
    }
  }

  // The word shown after the flag's name in the usage text. Booleans have none, as they need no
  // argument.
  std::string_view TypeName() const {
    switch (kind) {
      case Kind::kString: return "string";
      case Kind::kInt: return "int";
      case Kind::kUint: return "uint";
      case Kind::kBool: return "";
      case Kind::kFloat: return "float";
      case Kind::kDuration: return "duration";
    }
    return "value";
  }

  // Errors are the bare reasons: "parse error" or "value out of range".
  Result<void> Set(std::string_view text) {
    // Reduces a parser's message to one of the two reasons by its ending: "x: value out of range"
    // becomes "value out of range", and anything else "parse error". ParseOne then adds the flag
    // and the text itself.
    auto reason = [](const Error& e) {
      const std::string& m = e.message();
      const std::string_view range = "value out of range";
      const bool is_range = m.size() >= range.size() && m.compare(m.size() - range.size(), range.size(), range) == 0;
      return Fail(is_range ? "value out of range" : "parse error");
    };
    // Each numeric, boolean or duration case stores only after its parse succeeded, so a failure
    // leaves the old value in place.
    switch (kind) {
      case Kind::kString:
        std::get<std::string>(value) = std::string(text);
        return {};
      case Kind::kInt: {
        auto v = ParseInt(text);
        if (!v) return reason(v.error());
        std::get<int64_t>(value) = *v;
        return {};
      }
      case Kind::kUint: {
        auto v = ParseUint(text);
        if (!v) return reason(v.error());
        std::get<uint64_t>(value) = *v;
        return {};
      }
      case Kind::kBool: {
        auto v = ParseBool(text);
        if (!v) return Fail("parse error");
        std::get<bool>(value) = *v;
        return {};
      }
      case Kind::kFloat: {
        auto v = ParseFloat(text);
        if (!v) return reason(v.error());
        std::get<double>(value) = *v;
        return {};
      }
      case Kind::kDuration: {
        auto v = ParseDuration(text);
        if (!v) return Fail("parse error");
        std::get<common::Duration>(value) = *v;
        return {};
      }
    }
    return Fail("parse error");
  }
};

FlagSet::FlagSet(std::string program_name) : name_(std::move(program_name)) {}
// Defined here, where Flag is a complete type, because destroying a unique_ptr<Flag> needs one.
FlagSet::~FlagSet() = default;

// Common end of all the definers. A duplicate or malformed name throws, as it is a mistake in the
// program and not in its input. The Flag stays in its own heap allocation when ownership moves
// into formal_, so the returned reference and pointers into it remain valid.
FlagSet::Flag& FlagSet::Define(std::string_view name, std::string_view usage,
                               std::unique_ptr<Flag> flag) {
  if (formal_.find(name) != formal_.end()) {
    throw std::logic_error(name_ + " flag redefined: " + std::string(name));
  }
  // Such names could not be given on the command line: ParseOne rejects a name that is empty or
  // begins with a third '-', and cuts one at '='.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    throw std::logic_error("flag " + std::string(name) + " has an invalid name");
  }
  flag->name = std::string(name);
  flag->usage = std::string(usage);
  // Taken before any parsing, so the usage text shows the default even after the value has
  // changed.
  flag->default_text = flag->Text();
  Flag& ref = *flag;
  formal_.emplace(std::string(name), std::move(flag));
  return ref;
}

// The returned pointer leads into the flag owned by this set: it shows later changes by Parse or
// Set and must not be used after the set is gone.
std::string* FlagSet::String(std::string_view name, std::string default_value,
                             std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->kind = Flag::Kind::kString;
  f->value = std::move(default_value);
  return &std::get<std::string>(Define(name, usage, std::move(f)).value);
}

int64_t* FlagSet::Int(std::string_view name, int64_t default_value, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->kind = Flag::Kind::kInt;
  f->value = default_value;
  return &std::get<int64_t>(Define(name, usage, std::move(f)).value);
}

uint64_t* FlagSet::Uint(std::string_view name, uint64_t default_value, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->kind = Flag::Kind::kUint;
  f->value = default_value;
  return &std::get<uint64_t>(Define(name, usage, std::move(f)).value);
}

bool* FlagSet::Bool(std::string_view name, bool default_value, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->kind = Flag::Kind::kBool;
  f->value = default_value;
  return &std::get<bool>(Define(name, usage, std::move(f)).value);
}

double* FlagSet::Float64(std::string_view name, double default_value, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->kind = Flag::Kind::kFloat;
  f->value = default_value;
  return &std::get<double>(Define(name, usage, std::move(f)).value);
}

common::Duration* FlagSet::Duration(std::string_view name, common::Duration default_value,
                                    std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->kind = Flag::Kind::kDuration;
  f->value = default_value;
  return &std::get<common::Duration>(Define(name, usage, std::move(f)).value);
}

// Stops at the first error; flags handled before it keep their new values. A flag given twice ends
// up with the later value.
Result<void> FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  for (;;) {
    auto more = ParseOne();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return {};
}

// One flag off the front of args_; false when the flags have ended.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the element is erased from args_ below while the text is still needed for
  // messages.
  const std::string s = args_.front();
  // A lone "-" is too short to be a flag and stays as a positional argument, as does the first
  // word without a dash. Either one ends the flags, so "-a" after "file" is not parsed.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" and "-=x". The argument is still in args_ at this point.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Cuts at the first '=', so "-name=a=b" gives the value "a=b", and "-name=" gives an empty value
  // that still counts as present.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the program has not defined a flag of that name, so its own "h" or "help"
    // takes precedence.
    if (name == "help" || name == "h") return Fail(std::string(kHelpRequested));
    return Fail("flag provided but not defined: -" + name);
  }
  Flag& flag = *it->second;
  // A boolean takes a value only through '='. In "-v false" the flag becomes true, and "false"
  // stays behind as a positional argument that ends the flags.
  if (flag.kind == Flag::Kind::kBool) {
    if (has_value) {
      if (auto r = flag.Set(value); !r) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                    r.error().message());
      }
    } else {
      (void)flag.Set("true");
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" works, and "-o -v" gives `o`
    // the value "-v".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (auto r = flag.Set(value); !r) {
      return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " +
                  r.error().message());
    }
  }
  // Done only after the value was accepted, so a rejected flag does not count as set.
  actual_[name] = &flag;
  return true;
}

// Returns only on success. A help request exits with 0 and any other error with 2, both writing
// the usage to stderr. argv[0], the program's name, is skipped.
void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto r = Parse(args);
  if (r) return;
  if (r.error().message() == kHelpRequested) {
    std::fputs(UsageText().c_str(), stderr);
    std::fflush(stderr);
    std::exit(0);
  }
  std::fprintf(stderr, "%s\n%s", r.error().message().c_str(), UsageText().c_str());
  std::fflush(stderr);
  std::exit(2);
}

// Changes a flag by name without touching args_, and counts as setting it. A rejected value
// returns the bare reason, without the flag's name.
Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail("no such flag -" + std::string(name));
  if (auto r = it->second->Set(value); !r) return r;
  actual_[std::string(name)] = it->second.get();
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

FlagSet::FlagInfo FlagSet::Info(const Flag& f) {
  // Holds both the default recorded at definition and the value as it is now.
  return FlagInfo{.name = f.name, .usage = f.usage, .default_value = f.default_text, .value = f.Text()};
}

// Covers only flags that were set, even if to their default value.
void FlagSet::Visit(const std::function<void(const FlagInfo&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(Info(*flag));
}

void FlagSet::VisitAll(const std::function<void(const FlagInfo&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(Info(*flag));
}

std::string FlagSet::UsageText() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return out + DefaultsText();
}

// Builds one entry per defined flag, set or not. A string flag "o" with usage "write to `file`"
// and an empty default gives "  -o file", then an indented line "write to file".
std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A `backquoted` word of the usage names the value; the quotes are dropped.
    std::string usage = flag->usage;
    std::string type(flag->TypeName());
    // Without a closing backquote the usage is left as it is and the type name stands.
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // One-letter flags without a type keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Indents the further lines of a usage text to match its first.
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A default equal to the kind's zero value is left out. String defaults are quoted.
    if (flag->default_text != flag->ZeroText()) {
      line += flag->kind == Flag::Kind::kString ? " (default " + Quote(flag->default_text) + ")"
                                                : " (default " + flag->default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace common
