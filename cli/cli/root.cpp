/*
 * Builds the command tree as CLI11 apps, with side tables for descriptions, flags, actions and
 * positional words, and runs one command line against it. Run answers completion and help requests
 * itself; otherwise it separates positional words, lets CLI11 parse the rest and finds the deepest
 * command entered. Root flags are read next, then help is answered, then the configuration is
 * resolved, and only then is the action called. That order lets help work with a broken
 * configuration file and lets debug output cover the loading of it. Main builds the Program and
 * turns exceptions into exit code 1.
 */
#include "cli/cli/root.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "cli/cli/config.h"
#include "common/json_text.h"
#include "common/text.h"

namespace cli::cli {
namespace {

// {"http", "https"} gives "[http https]", and an empty list gives "[]".
std::string JoinSchemes(const std::vector<std::string>& schemes) {
  std::string out = "[";
  for (size_t i = 0; i < schemes.size(); ++i) out += (i ? " " : "") + schemes[i];
  return out + "]";
}

common::Result<std::string> HomeDirectory() {
  // An empty HOME counts as unset, and the user database is asked instead. The result is copied
  // because getpwuid returns storage that later calls may overwrite.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return common::Fail("$HOME is not defined");
}

}  // namespace

common::Result<bool> ParseBoolFlag(std::string_view name, std::string_view text) {
  if (auto value = common::ParseBool(text)) return *value;
  return common::Fail("invalid argument " + common::Quote(text) + " for \"--" +
                      std::string(name) + "\" flag: not a boolean (true or false)");
}

common::Result<int32_t> ParseInt32Flag(std::string_view name, std::string_view text) {
  int32_t value = 0;
  std::string_view digits = text;
  // from_chars does not accept a leading '+', so it is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text has to be used up: "12x" stops at 'x' and is refused. 2147483648 does not fit
  // in 32 bits and is refused through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return common::Fail("invalid argument " + common::Quote(text) + " for \"--" +
                        std::string(name) + "\" flag: not a 32-bit integer");
  }
  return value;
}

// The root gets a copy of the name, because the body then moves the parameter into values_.
Program::Program(std::string executable_name) : root_(std::make_unique<CLI::App>("", executable_name)) {
  values_.executable_name = std::move(executable_name);
  // This removes the help option built into CLI11, which would end parsing with an exception.
  // "help" is added below as an ordinary flag that Run checks itself.
  root_->set_help_flag();
  // Fallthrough lets root flags stand behind a command name. CLI11 copies this setting and the
  // next to subcommands when they are created, so both must be set before the Build calls.
  root_->fallthrough();
  root_->allow_extras();
  // This entry must be assigned before the first AddFlag, which appends to its flag list;
  // assigning later would wipe the list.
  info_[root_.get()] = CommandInfo{values_.executable_name};
  const auto& schemes = client::DefaultSchemes();
  hostname_ = AddFlag(root_.get(), "hostname", FlagType::kString, client::kDefaultHost,
                      "hostname of the service");
  scheme_ = AddFlag(root_.get(), "scheme", FlagType::kString, schemes.front(),
                    "Choose from: " + JoinSchemes(schemes));
  base_path_ = AddFlag(root_.get(), "base-path", FlagType::kString, client::kDefaultBasePath,
                       std::string("For example: ") + client::kDefaultBasePath);
  debug_ = AddFlag(root_.get(), "debug", FlagType::kBool, "", "output debug logs");
  config_ = AddFlag(root_.get(), "config", FlagType::kString, "", "config file path");
  dry_run_ = AddFlag(root_.get(), "dry-run", FlagType::kBool, "", "do not send the request to server");
  AddFlag(root_.get(), "help", FlagType::kBool, "", "help for " + values_.executable_name);
  BuildOperations();
  BuildCompletion();
  BuildHelpAndComplete();
}

CLI::App* Program::AddCommand(CLI::App* parent, const std::string& name,
                              const std::string& short_help, RunFunction run) {
  CLI::App* app = parent->add_subcommand(name, short_help);
  app->set_help_flag();
  info_[app] = CommandInfo{name};
  // `runnable` has to be read before `run` is moved away. A command without an action only groups
  // others, and Run prints its help.
  info_[app].runnable = static_cast<bool>(run);
  if (run) run_[app] = std::move(run);
  AddFlag(app, "help", FlagType::kBool, "", "help for " + name);
  return app;
}

FlagInfo* Program::AddFlag(CLI::App* app, const std::string& name, FlagType type,
                           const std::string& default_text, const std::string& help,
                           std::vector<std::string> completions) {
  // Pointers to this entry and to its text are kept in info_, in members and in the CLI11 option.
  // flags_ and storage_ must therefore keep their elements in place as they grow.
  FlagInfo& f = flags_.emplace_back();
  f.name = name;
  f.type = type;
  f.default_text = default_text;
  f.completions = std::move(completions);
  // CLI11 writes into this string whatever the flag's type is. Conversion waits until the value is
  // read, so its error message can name the flag.
  f.value = &storage_.emplace_back(default_text);
  std::string option_name = name == "help" ? "-h,--help" : "--" + name;
  if (type == FlagType::kBool) {
    f.option = app->add_flag(option_name, *f.value, help);
  } else {
    f.option = app->add_option(option_name, *f.value, help);
  }
  // A repeated flag is no error and the last one counts: "--scheme http --scheme https" gives
  // https.
  f.option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  info_[app].flags.push_back(&f);
  return &f;
}

const CommandInfo& Program::Info(const CLI::App* app) const { return info_.at(app); }

std::string Program::CommandPath(const CLI::App* app) const {
  // The command's own `use` is cut at the first blank, so "completion [bash|zsh|fish|powershell]"
  // gives "pathctl completion" under the root. Parents' texts are taken whole, so a command with
  // children needs a `use` of just its name.
  std::string path = Info(app).use.substr(0, Info(app).use.find(' '));
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = Info(p).use + " " + path;
  }
  return path;
}

std::vector<const FlagInfo*> Program::OwnFlags(const CLI::App* app) const {
  return {Info(app).flags.begin(), Info(app).flags.end()};
}

// These are the root's flags alone, not those of commands in between. The root's "help" is left
// out because AddCommand gives each command its own.
std::vector<const FlagInfo*> Program::InheritedFlags(const CLI::App* app) const {
  std::vector<const FlagInfo*> out;
  if (app == root_.get()) return out;
  for (const FlagInfo* f : Info(root_.get()).flags) {
    if (f->name != "help") out.push_back(f);
  }
  return out;
}

const FlagInfo* Program::Flag(const CLI::App* app, std::string_view name) const {
  for (const FlagInfo* f : Info(app).flags) {
    if (f->name == name) return f;
  }
  return nullptr;
}

// Nothing is logged until ReadRootFlags has set values_.debug. Output goes to stderr so that it
// does not mix with results on stdout.
void Program::LogDebug(std::string_view text) const {
  if (!values_.debug) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::cerr << stamp << ' ' << common::MaskSecrets(text) << '\n';
}

common::Result<void> Program::ReadRootFlags() {
  for (auto [flag, target] : {std::pair{debug_, &values_.debug}, std::pair{dry_run_, &values_.dry_run}}) {
    // A flag that was not given leaves its setting as it was, so its empty default text is never
    // parsed as a boolean.
    if (!Given(*flag)) continue;
    auto v = ParseBoolFlag(flag->name, *flag->value);
    if (!v) return std::unexpected(v.error());
    *target = *v;
  }
  return {};
}

common::Result<void> Program::ConfigHook() {
  std::string path = *config_->value;
  bool searched = path.empty();
  if (searched) {
    auto home = HomeDirectory();
    if (!home) return std::unexpected(home.error());
    std::string dir = (std::filesystem::path(*home) / ".config" / values_.executable_name).string();
    auto found = FindConfigFile(dir);
    // Finding no file is not an error: it is logged, the path stays empty and the defaults apply.
    if (!found) {
      LogDebug("Error: loading config file: Config File \"config\" Not Found in \"[" + dir + "]\"");
    }
    path = found.value_or("");
  }
  std::map<std::string, std::string> file;
  if (!path.empty()) {
    auto read = ReadConfigFile(path);
    if (!read) {
      // A file that is there (or was named) but cannot be used stops the run: going on with
      // the defaults would send the request somewhere the user did not mean.
      return common::Fail("loading config file: " + read.error().Text());
    }
    file = std::move(*read);
    LogDebug("Using config file: " + path);
  }
  // The command line beats the file and the file beats the default. With "hostname: b" in the
  // file, "--hostname a" gives a, and without the flag the result is b. Lookup keys must be lower
  // case, as ReadConfigFile stores them.
  auto resolve = [&](const FlagInfo* flag, const std::string& key) {
    if (Given(*flag)) return *flag->value;
    if (auto it = file.find(key); it != file.end()) return it->second;
    return flag->default_text;
  };
  values_.hostname = resolve(hostname_, "hostname");
  values_.scheme = resolve(scheme_, "scheme");
  values_.base_path = resolve(base_path_, "base_path");
  return {};
}

// ConfigHook must have run before this, since host, scheme and base path come from the values it
// resolved.
client::MultipathStrandwayOpenAPI30 Program::MakeClient() const {
  client::TransportConfig config;
  config.host = values_.hostname;
  config.base_path = values_.base_path;
  config.schemes = {values_.scheme};
  auto transport = std::make_shared<client::Transport>(std::move(config));
  transport->SetDebug(values_.debug);
  transport->SetConsumer(client::kJsonMime, client::JsonConsumer());
  transport->SetProducer(client::kJsonMime, client::JsonProducer());
  auto facade = client::New(transport);
  LogDebug("Server url: " + values_.scheme + "://" + values_.hostname);
  return facade;
}

// Returns the exit code, so a caller can report and leave in one statement.
int Program::Fail(const CLI::App* app, const std::string& message, bool with_usage) {
  std::cerr << "Error: " << message << "\n";
  if (with_usage) std::cerr << UsageText(app);
  return 1;
}

int Program::Run(const std::vector<std::string>& args) {
  // The completion request of the scripts takes its words unparsed: nothing in them may run.
  if (!args.empty() && args.front() == "__complete") {
    Complete(std::vector<std::string>(args.begin() + 1, args.end()));
    return 0;
  }
  // "help [command...]": the words after it name the command to describe. Handed to CLI11 they
  // would be entered as that command, which would then run.
  if (auto topic = HelpTopic(args)) {
    CLI::App* help = root_->get_subcommand("help");
    // The action reads its words from here, just as it would after a normal parse.
    positionals_[help] = std::move(*topic);
    if (auto r = run_.at(help)(help); !r) return Fail(help, r.error().Text(), true);
    return 0;
  }
  auto [parsed_args, positionals] = SplitPositionals(args);
  // This overload of parse in CLI11 expects the words in reverse order and takes them from the
  // back.
  std::vector<std::string> reversed(parsed_args.rbegin(), parsed_args.rend());
  CLI::App* cur = root_.get();
  // Follows the commands that were entered down from the root. It also serves after a failed
  // parse, so the usage shown belongs to the command that was reached.
  auto deepest = [&] {
    CLI::App* app = root_.get();
    for (bool found = true; found;) {
      found = false;
      for (CLI::App* sub : app->get_subcommands({})) {
        if (sub->parsed() > 0) {
          app = sub;
          found = true;
          break;
        }
      }
    }
    return app;
  };
  try {
    root_->parse(reversed);
  } catch (const CLI::ParseError& e) {
    return Fail(deepest(), e.what(), /*with_usage=*/true);
  }
  cur = deepest();
  const CommandInfo& info = Info(cur);

  std::vector<std::string> extras = root_->remaining();
  // Words CLI11 could not place and the positional words split off earlier are checked together.
  extras.insert(extras.end(), positionals.begin(), positionals.end());
  if (info.runnable) positionals_[cur] = positionals;
  for (const std::string& extra : extras) {
    if (!extra.empty() && extra.front() == '-' && extra != "-") {
      return Fail(cur, "unknown flag: " + extra, true);
    }
    // A command that only groups others takes no arguments, so a leftover word can only be a
    // mistyped command name.
    if (!info.runnable) {
      std::cerr << "Error: unknown command " << common::Quote(extra) << " for "
                << common::Quote(CommandPath(cur)) << "\nRun '" << CommandPath(cur)
                << " --help' for usage.\n";
      return 1;
    }
  }
  if (auto r = ReadRootFlags(); !r) return Fail(cur, r.error().Text(), true);
  // The walk goes up to the root, so a help flag counts at any level, but the text printed is that
  // of the deepest command.
  for (const CLI::App* a = cur; a != nullptr; a = a->get_parent()) {
    if (const FlagInfo* help = Flag(a, "help"); help != nullptr && Given(*help)) {
      std::cout << HelpText(cur);
      return 0;
    }
  }
  if (!info.runnable) {
    std::cout << HelpText(cur);
    return 0;
  }
  if (cur->get_name() != "help") {
    if (auto hook = ConfigHook(); !hook) {
      std::cerr << "Error: " << hook.error().Text() << "\n";
      return 1;
    }
  }
  if (auto r = run_.at(cur)(cur); !r) return Fail(cur, r.error().Text(), true);
  return 0;
}

// CLI11 would enter a positional word that equals a command name, so such words are kept from it.
// "--hostname h completion bash" becomes "completion --hostname h" to parse and "bash" as
// positional.
std::pair<std::vector<std::string>, std::vector<std::string>> Program::SplitPositionals(
    const std::vector<std::string>& args) const {
  auto takes_value = [this](const CLI::App* app, std::string_view word) {
    if (word.size() < 3 || word.substr(0, 2) != "--" || word.find('=') != std::string_view::npos) {
      return false;
    }
    // The current command's flags are looked up before the root's. An unknown flag is assumed to
    // take no value, so the word behind it is judged by itself.
    const FlagInfo* f = Flag(app, word.substr(2));
    if (f == nullptr) f = Flag(root_.get(), word.substr(2));
    return f != nullptr && f->type != FlagType::kBool;
  };
  std::vector<std::string> commands, flags, positionals;
  const CLI::App* cur = root_.get();
  bool at_command = false;  // a runnable command is reached: no further command names
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (word.size() > 1 && word.front() == '-') {
      flags.push_back(word);
      // The value moves along with its flag; otherwise it could be read as a command or a
      // positional word.
      if (takes_value(cur, word) && i + 1 < args.size()) flags.push_back(args[++i]);
      continue;
    }
    const CLI::App* sub = nullptr;
    if (!at_command) {
      for (const CLI::App* candidate : cur->get_subcommands({})) {
        if (candidate->get_name() == word) sub = candidate;
      }
    }
    if (sub == nullptr) {
      positionals.push_back(word);
      continue;
    }
    commands.push_back(word);
    cur = sub;
    // A group leaves this false, so the next word may name one of its children. Behind a runnable
    // command, further words are arguments: in "completion help" the second word is positional.
    at_command = Info(sub).runnable;
  }
  commands.insert(commands.end(), flags.begin(), flags.end());
  return {std::move(commands), std::move(positionals)};
}

// No value means this is not a help request; an empty list means plain "help". "--scheme https
// help completion" gives {"completion"}: the flag and its value are passed over, and the first
// remaining word must be "help".
std::optional<std::vector<std::string>> Program::HelpTopic(const std::vector<std::string>& args) const {
  // Root flags that take their value from the next word.
  auto takes_value = [this](std::string_view word) {
    if (word.size() < 3 || word.substr(0, 2) != "--" || word.find('=') != std::string_view::npos) {
      return false;
    }
    const FlagInfo* f = Flag(root_.get(), word.substr(2));
    return f != nullptr && f->type != FlagType::kBool;
  };
  std::optional<std::vector<std::string>> topic;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!word.empty() && word.front() == '-') {
      if (takes_value(word)) ++i;
      continue;
    }
    if (!topic) {
      if (word != "help") return std::nullopt;
      topic.emplace();
      continue;
    }
    topic->push_back(word);
  }
  return topic;
}

int Main(int argc, char** argv) {
  std::string name = "pathctl";
  if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') {
    // "/usr/bin/pathctl" gives "pathctl". The name appears in help texts and completion scripts
    // and selects the configuration directory, so a renamed executable looks in a different one.
    std::string base = std::filesystem::path(argv[0]).filename().string();
    if (!base.empty()) name = base;
  }
  // argc may be 0, in which case there is no program name to step over and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::unique_ptr<Program> program;
  try {
    program = std::make_unique<Program>(name);
  } catch (const std::exception& e) {
    std::cout << "Cmd construction error:  " << e.what() << "\n";
    return 1;
  }
  try {
    return program->Run(args);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace cli::cli
