// The completion command, its scripts for bash, zsh, fish and PowerShell, the hidden completion
// request the scripts call, and the help command.
#include <iostream>

#include "cli/cli/root.h"
#include "common/text.h"

namespace cli::cli {
namespace {

// This number goes out after ':' on the last line of a completion reply. The bash and zsh scripts
// test its bit 4 as a literal: with 0 and no candidates they fall back to file names, with 4 they
// offer nothing. Changing the values means changing the scripts too.
constexpr int kDirectiveDefault = 0;
constexpr int kDirectiveNoFileComp = 4;

// These names are also what `completion` offers as its argument. The action in BuildCompletion
// compares the same words, so a new shell needs an entry here and a branch there.
const std::vector<std::string>& CompletionShells() {
  static const std::vector<std::string> kShells{"bash", "zsh", "fish", "powershell"};
  return kShells;
}

constexpr const char* kCompletionLongHelp = R"(To load completions:

Bash:

  $ source <(yourprogram completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ yourprogram completion bash > /etc/bash_completion.d/yourprogram
  # macOS:
  $ yourprogram completion bash > /usr/local/etc/bash_completion.d/yourprogram

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ yourprogram completion zsh > "${fpath[1]}/_yourprogram"

  # You will need to start a new shell for this setup to take effect.

fish:

  $ yourprogram completion fish | source

  # To load completions for each session, execute once:
  $ yourprogram completion fish > ~/.config/fish/completions/yourprogram.fish

PowerShell:

  PS> yourprogram completion powershell | Out-String | Invoke-Expression

  # To load completions for every new session, run:
  PS> yourprogram completion powershell > yourprogram.ps1
  # and source this file from your PowerShell profile.
)";

// A name usable inside shell function names.
std::string Ident(const std::string& program) {
  // The result goes behind a leading underscore in the scripts, so a program name may begin with a
  // digit. "my-tool" becomes "my_tool". The cast matters because isalnum is undefined for negative
  // char values.
  std::string out;
  for (char c : program) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, since an empty string is found at each position and the loop
// would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// @FN@ is filled in first. Ident yields no '@', so that pass cannot create a new @PROG@ marker.
// The second pass puts in the program name unchanged.
std::string Fill(std::string script, const std::string& program) {
  return Replace(Replace(std::move(script), "@FN@", Ident(program)), "@PROG@", program);
}

}  // namespace

// The script sends the finished words, then the current one as a separate last argument even when
// it is empty, because Complete takes the last word as the one being typed. For "pathctl
// completion ba" it sends "completion" and "ba" and gets back "bash" and ":4". Descriptions are
// cut off at the tab, and candidates are matched against the typed prefix again because flag
// values arrive unfiltered.
std::string BashCompletion(const std::string& program) {
  return Fill(R"(# bash completion for @PROG@                              -*- shell-script -*-
#
# Load with:  source <(@PROG@ completion bash)

__@FN@_complete() {
    COMPREPLY=()
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local -a args=("${COMP_WORDS[@]:1:$((COMP_CWORD - 1))}")
    local out
    out=$("${COMP_WORDS[0]}" __complete "${args[@]}" "$cur" 2>/dev/null) || return 0
    local directive=0 line
    local -a candidates=()
    while IFS='' read -r line; do
        if [[ $line == :* ]]; then
            directive=${line#:}
            continue
        fi
        [[ -n $line ]] && candidates+=("${line%%$'\t'*}")
    done <<< "$out"
    if ((${#candidates[@]} == 0)); then
        if (((directive & 4) == 0)); then
            compopt -o default 2>/dev/null
        fi
        return 0
    fi
    local c
    for c in "${candidates[@]}"; do
        if [[ $c == "$cur"* ]]; then
            COMPREPLY+=("$c")
        fi
    done
}

complete -F __@FN@_complete @PROG@
)",
              program);
}

// Arrays in zsh count from 1, so words[2,CURRENT-1] are the finished words behind the program
// name. Colons in a name are escaped because _describe splits name and description at a colon. The
// test at the end calls the function when the file itself was autoloaded as that function; when it
// is sourced, the compdef line does the registering.
std::string ZshCompletion(const std::string& program) {
  return Fill(R"(#compdef @PROG@
compdef _@FN@ @PROG@

# zsh completion for @PROG@

_@FN@() {
    local -a lines completions
    local directive=0 line name desc
    lines=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        if [[ $line == :* ]]; then
            directive=${line#:}
            continue
        fi
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        name=${name//:/\\:}
        desc=${line#*$'\t'}
        if [[ $line == *$'\t'* && -n $desc ]]; then
            completions+=("${name}:${desc}")
        else
            completions+=("${name}")
        fi
    done
    if (( ${#completions} > 0 )); then
        _describe 'completions' completions
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}

if [ "$funcstack[1]" = "_@FN@" ]; then
    _@FN@ "$@"
fi
)",
              program);
}

// Lines pass through with their tab, since fish itself splits candidate and description there.
// Directive lines are dropped: -f already turns file names off, so the number has no effect in
// this shell.
std::string FishCompletion(const std::string& program) {
  return Fill(R"(# fish completion for @PROG@

function __@FN@_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l cur (commandline -ct)
    for line in (@PROG@ __complete $args "$cur" 2>/dev/null)
        if string match -q -- ':*' $line
            continue
        end
        echo $line
    end
end

complete -c @PROG@ -f -a '(__@FN@_complete)'
)",
              program);
}

// A partly typed word is also the last command element, so it is taken off the list and sent
// separately; with an empty word there is nothing to take off. The description falls back to the
// name because CompletionResult refuses an empty tooltip.
std::string PowerShellCompletion(const std::string& program) {
  return Fill(R"(# powershell completion for @PROG@

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = @($CommandAst.CommandElements | ForEach-Object { $_.ToString() })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    $quoted = @($words | ForEach-Object { "'" + ($_ -replace "'", "''") + "'" })
    $last = "'" + ($WordToComplete -replace "'", "''") + "'"
    if ($WordToComplete -eq '') { $last = '""' }
    $request = "& '$program' __complete $($quoted -join ' ') $last"
    $out = @(Invoke-Expression $request 2>$null)
    foreach ($line in $out) {
        if ($line -like ':*') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        if ($name -like "$WordToComplete*") {
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
        }
    }
}
)",
              program);
}

// The action finds its arguments in positionals_, which Run fills before calling it. It captures
// `this`, so the Program must stay at its address once it is built.
void Program::BuildCompletion() {
  RunFunction run = [this](CLI::App* self) -> common::Result<void> {
    const auto& args = positionals_.at(self);
    if (args.size() != 1) {
      return common::Fail("accepts 1 arg(s), received " + std::to_string(args.size()));
    }
    const std::string& shell = args.front();
    // The script is written for the name the program was started under, so a renamed or linked
    // executable gets a script that completes its own name.
    const std::string& name = values_.executable_name;
    if (shell == "bash") std::cout << BashCompletion(name);
    else if (shell == "zsh") std::cout << ZshCompletion(name);
    else if (shell == "fish") std::cout << FishCompletion(name);
    else if (shell == "powershell") std::cout << PowerShellCompletion(name);
    else {
      return common::Fail("invalid argument " + common::Quote(shell) + " for " +
                          common::Quote(CommandPath(self)));
    }
    return {};
  };
  CLI::App* app = AddCommand(root_.get(), "completion", "Generate completion script", std::move(run));
  CommandInfo& info = info_.at(app);
  info.use = "completion [bash|zsh|fish|powershell]";
  info.long_help = kCompletionLongHelp;
  // Complete offers these words when the argument of `completion` is being typed.
  info.valid_args = CompletionShells();
  // The option accepts any number of words so that the action can report a wrong count itself.
  // Indexing positionals_ also creates the entry that at() in the action relies on.
  app->add_option("shell", positionals_[app])->expected(0, -1);
}

void Program::BuildHelpAndComplete() {
  // The action goes down from the root one word at a time: "help completion" moves from the root
  // to `completion` and prints its help, and plain "help" stays at the root. Hidden commands count
  // as unknown.
  RunFunction help = [this](CLI::App* self) -> common::Result<void> {
    const CLI::App* target = root_.get();
    for (const std::string& word : positionals_.at(self)) {
      const CLI::App* next = nullptr;
      for (const CLI::App* sub : target->get_subcommands({})) {
        if (sub->get_name() == word && !Info(sub).hidden) next = sub;
      }
      if (next == nullptr) {
        // An unknown topic is not a failure: the usage of the last command matched goes to stdout
        // and the exit code is 0.
        std::cout << "Unknown help topic [`" << word << "`]\n" << UsageText(target);
        return {};
      }
      target = next;
    }
    std::cout << HelpText(target);
    return {};
  };
  CLI::App* app = AddCommand(root_.get(), "help", "Help about any command", std::move(help));
  info_.at(app).use = "help [command]";
  info_.at(app).long_help =
      "Help provides help for any command in the application.\nSimply type " +
      values_.executable_name + " help [path to command] for full details.";
  app->add_option("command", positionals_[app])->expected(0, -1);

}

// The last word is the one being typed, and those before it are finished. The reply has one
// candidate per line, optionally a tab and a description, and ends with the directive line. No
// command action is called here.
void Program::Complete(const std::vector<std::string>& words_in) const {
  std::vector<std::string> words = words_in;
  // With no words at all, an empty one is added so that back() is valid and the root's commands
  // are offered.
  if (words.empty()) words.emplace_back();
  const std::string current = words.back();
  words.pop_back();

  auto find_flag = [&](const CLI::App* app, std::string_view name) -> const FlagInfo* {
    if (const FlagInfo* f = Flag(app, name)) return f;
    for (const FlagInfo* f : InheritedFlags(app)) {
      if (f->name == name) return f;
    }
    return nullptr;
  };

  const CLI::App* cmd = root_.get();
  const FlagInfo* pending = nullptr;  // a flag waiting for its value
  for (const std::string& w : words) {
    // The value of a flag must not be taken for a command: in "--hostname completion" the second
    // word is skipped and the walk stays at the root.
    if (pending != nullptr) {
      pending = nullptr;
      continue;
    }
    if (w.rfind("-", 0) == 0) {
      // A word such as "--scheme=https" already holds its value, so the next word is read
      // normally.
      if (w.find('=') != std::string::npos) continue;
      std::string name = w.substr(w.find_first_not_of('-'));
      const FlagInfo* f = find_flag(cmd, name);
      if (f != nullptr && f->type != FlagType::kBool) pending = f;
      continue;
    }
    for (const CLI::App* sub : cmd->get_subcommands({})) {
      if (sub->get_name() == w && !Info(sub).hidden) {
        cmd = sub;
        break;
      }
    }
  }

  // The values are printed without filtering by what was typed. Directive 0 lets bash and zsh
  // offer file names for a flag that lists no values.
  auto print_values = [](const FlagInfo* f, const std::string& prefix) {
    for (const auto& v : f->completions) std::cout << prefix << v << "\n";
    std::cout << ":" << kDirectiveDefault << "\n";
  };
  // This has to come before the test for a dash, because the word after a valued flag belongs to
  // that flag even if it starts with '-'.
  if (pending != nullptr) {
    print_values(pending, "");
    return;
  }
  if (current.rfind("-", 0) == 0) {
    if (auto eq = current.find('='); eq != std::string::npos) {
      std::string name = current.substr(0, eq);
      const FlagInfo* f = find_flag(cmd, name.substr(name.find_first_not_of('-')));
      if (f != nullptr) {
        // The part up to and including '=' is put before each value, because the candidate
        // replaces the whole word: for "--scheme=ht" the prefix is "--scheme=".
        print_values(f, current.substr(0, eq + 1));
        return;
      }
      std::cout << ":" << kDirectiveNoFileComp << "\n";
      return;
    }
    std::vector<const FlagInfo*> all = OwnFlags(cmd);
    for (const FlagInfo* f : InheritedFlags(cmd)) all.push_back(f);
    for (const FlagInfo* f : all) {
      std::string name = "--" + f->name;
      // A single "-" matches all the names, while "--d" picks --debug and --dry-run from the
      // root's flags.
      if (name.rfind(current, 0) == 0) {
        std::cout << name << "\t" << f->option->get_description() << "\n";
      }
    }
    std::cout << ":" << kDirectiveNoFileComp << "\n";
    return;
  }
  for (const std::string& v : Info(cmd).valid_args) {
    if (v.rfind(current, 0) == 0) std::cout << v << "\n";
  }
  for (const CLI::App* sub : cmd->get_subcommands({})) {
    if (Info(sub).hidden) continue;
    if (sub->get_name().rfind(current, 0) == 0) {
      std::cout << sub->get_name() << "\t" << sub->get_description() << "\n";
    }
  }
  // Directive 4 keeps bash and zsh from offering file names when no argument or command matches.
  std::cout << ":" << kDirectiveNoFileComp << "\n";
}

}  // namespace cli::cli
