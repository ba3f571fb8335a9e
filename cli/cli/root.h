// The command tree of pathctl: the root command with its persistent flags, the groups
// "mpclient" and "route" with one command per REST operation, "completion" and "help".
//
// One Program is built per run: it parses the command line with CLI11, runs the configuration
// hook and the chosen command, and returns the process's exit status (0 success, 1 any error).
#pragma once

#include <CLI/CLI.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client/facade.h"
#include "common/error.h"

namespace cli::cli {

enum class FlagType { kString, kBool, kInt32 };

// What help and completion need to know of a flag beyond CLI11's own record.
struct FlagInfo {
  std::string name;  // without dashes
  FlagType type = FlagType::kString;
  std::string default_text;              // flag default ("" for none)
  std::vector<std::string> completions;  // enumerated values, in offer order
  std::string* value = nullptr;          // the raw text CLI11 stored
  CLI::Option* option = nullptr;
};

// What help and completion need to know of a command.
struct CommandInfo {
  std::string use;        // use line: the name, or "completion [bash|zsh|fish|powershell]"
  std::string long_help;  // printed by --help in place of the short help when set
  bool runnable = false;
  bool hidden = false;
  std::vector<std::string> valid_args;  // positional values offered for completion
  std::vector<FlagInfo*> flags;         // own flags, in registration order
};

// Process-wide values of one run.
struct RunValues {
  std::string executable_name = "pathctl";
  bool debug = false;
  bool dry_run = false;
  std::string hostname;   // resolved by the configuration hook
  std::string scheme;
  std::string base_path;
};

class Program {
 public:
  // Builds the tree; `executable_name` names the root command and the configuration folder.
  explicit Program(std::string executable_name);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Parses `args` (without the program name) and runs the command. Returns the exit status.
  int Run(const std::vector<std::string>& args);

  // Writes one debug line with the local date and time in front, when debug is on.
  void LogDebug(std::string_view text) const;

  // The REST client facade for this run's host, scheme and base path (makeClient).
  client::MultipathStrandwayOpenAPI30 MakeClient() const;

  const RunValues& values() const { return values_; }
  CLI::App& root() { return *root_; }
  const CommandInfo& Info(const CLI::App* app) const;
  // The command's path from the root, "pathctl route AddMPRoute".
  std::string CommandPath(const CLI::App* app) const;
  // The help text (description, then the usage) and the usage text of a command (see help.cpp).
  std::string HelpText(const CLI::App* app) const;
  std::string UsageText(const CLI::App* app) const;

  // Own flags and those inherited from the root (persistent), for help and completion.
  std::vector<const FlagInfo*> OwnFlags(const CLI::App* app) const;
  std::vector<const FlagInfo*> InheritedFlags(const CLI::App* app) const;

  // Present on the command line (also with an empty value)?
  static bool Given(const FlagInfo& f) { return f.option->count() > 0; }
  // A flag of `app` by name; nullptr when it has none.
  const FlagInfo* Flag(const CLI::App* app, std::string_view name) const;

 private:
  friend class Builder;
  using RunFunction = std::function<common::Result<void>(CLI::App*)>;

  CLI::App* AddCommand(CLI::App* parent, const std::string& name, const std::string& short_help,
                       RunFunction run = nullptr);
  FlagInfo* AddFlag(CLI::App* app, const std::string& name, FlagType type,
                    const std::string& default_text, const std::string& help,
                    std::vector<std::string> completions = {});
  void BuildOperations();
  void BuildCompletion();
  void BuildHelpAndComplete();

  // Splits `args` into what CLI11 parses (command names, then flags with their values) and the
  // positional words, which the run functions take from `positionals_`. Once a runnable command
  // is reached no word names a command any more: CLI11 would enter a sibling or a parent's
  // command named by a positional word.
  std::pair<std::vector<std::string>, std::vector<std::string>> SplitPositionals(
      const std::vector<std::string>& args) const;
  // The command words after a leading "help" command (root flags skipped); nullopt when the
  // first command word is not "help".
  std::optional<std::vector<std::string>> HelpTopic(const std::vector<std::string>& args) const;
  common::Result<void> ConfigHook();
  common::Result<void> ReadRootFlags();
  int Fail(const CLI::App* app, const std::string& message, bool with_usage);
  // The hidden completion request: candidates for the last of `words`, then ":<directive>".
  void Complete(const std::vector<std::string>& words) const;

  std::unique_ptr<CLI::App> root_;
  RunValues values_;
  std::deque<FlagInfo> flags_;
  std::deque<std::string> storage_;
  std::map<const CLI::App*, CommandInfo> info_;
  std::map<const CLI::App*, RunFunction> run_;
  std::map<const CLI::App*, std::vector<std::string>> positionals_;
  std::deque<std::vector<std::string>> positional_storage_;

  FlagInfo* hostname_ = nullptr;
  FlagInfo* scheme_ = nullptr;
  FlagInfo* base_path_ = nullptr;
  FlagInfo* debug_ = nullptr;
  FlagInfo* config_ = nullptr;
  FlagInfo* dry_run_ = nullptr;
};

// Parses a boolean flag value: 1 t T TRUE true True / 0 f F FALSE false False.
[[nodiscard]] common::Result<bool> ParseBoolFlag(std::string_view name, std::string_view text);
// Parses a signed 32-bit decimal flag value.
[[nodiscard]] common::Result<int32_t> ParseInt32Flag(std::string_view name, std::string_view text);

// The completion scripts of the whole tree.
std::string BashCompletion(const std::string& program);
std::string ZshCompletion(const std::string& program);
std::string FishCompletion(const std::string& program);
std::string PowerShellCompletion(const std::string& program);

// Entry of the program: builds the tree named after the last element of argv[0] and runs it.
int Main(int argc, char** argv);

}  // namespace cli::cli
