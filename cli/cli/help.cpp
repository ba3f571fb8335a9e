// Help and usage texts of the command tree: the description, then "Usage:" with the command
// path, the sub-commands under "Available Commands:", the command's own options under "Flags:"
// and the root's under "Global Flags:" (double-dash names in one aligned column), and a closing
// hint on "[command] --help".
#include <algorithm>
#include <sstream>

#include "cli/cli/root.h"

namespace cli::cli {
namespace {

// A boolean flag has no type word, because it needs no value behind it. FlagUsages leaves the word
// out when this is empty.
std::string TypeName(FlagType t) {
  switch (t) {
    case FlagType::kString: return "string";
    case FlagType::kInt32: return "int32";
    case FlagType::kBool: return "";
  }
  return "";
}

std::string FlagUsages(std::vector<const FlagInfo*> flags) {
  // The flags arrive by value, so sorting does not disturb the order kept in the command's own
  // list.
  std::sort(flags.begin(), flags.end(),
            [](const FlagInfo* a, const FlagInfo* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const FlagInfo* f : flags) {
    // Both prefixes are eight characters up to the end of "--", which puts the names in one column
    // whether or not there is a short form.
    std::string left = f->name == "help" ? "  -h, --help" : "      --" + f->name;
    std::string type = TypeName(f->type);
    if (!type.empty()) left += " " + type;
    std::string right = f->option->get_description();
    // A default is shown only where it tells something: empty text, "0" and boolean defaults are
    // left out.
    if (!f->default_text.empty() && f->default_text != "0" && f->type != FlagType::kBool) {
      right += f->type == FlagType::kString ? " (default \"" + f->default_text + "\")"
                                            : " (default " + f->default_text + ")";
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    // The padding needs the widest left part, hence the second pass. With "--hostname string" (23
    // characters with its indent) as the widest, "  -h, --help" (12) gets 23 - 12 + 3 = 14 blanks.
    std::string line = left + std::string(width - left.size() + 3, ' ') + right;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string Program::UsageText(const CLI::App* app) const {
  const CommandInfo& info = Info(app);
  std::ostringstream out;
  std::string path = CommandPath(app);
  std::vector<const CLI::App*> children;
  for (const CLI::App* sub : app->get_subcommands({})) {
    if (!Info(sub).hidden) children.push_back(sub);
  }
  out << "Usage:\n";
  if (info.runnable) {
    std::string use = info.use;
    std::string parent_path = app->get_parent() ? CommandPath(app->get_parent()) + " " : "";
    out << "  " << parent_path << use;
    // A `use` text with a blank already shows its arguments, as "help [command]" does, so "
    // [flags]" is added only to a bare name.
    if (use.find(' ') == std::string::npos) out << " [flags]";
    out << "\n";
  }
  if (!children.empty()) out << "  " << path << " [command]\n";
  if (!children.empty()) {
    out << "\nAvailable Commands:\n";
    // Eleven is the least column width, so short lists line up alike: "help" is followed by 11 - 4
    // + 1 = 8 blanks. Longer names widen the column.
    size_t width = 11;
    for (const CLI::App* c : children) width = std::max(width, c->get_name().size());
    for (const CLI::App* c : children) {
      std::string name = c->get_name();
      std::string line = "  " + name + std::string(width - name.size() + 1, ' ') + c->get_description();
      while (line.back() == ' ') line.pop_back();
      out << line << "\n";
    }
  }
  auto own = OwnFlags(app);
  if (!own.empty()) out << "\nFlags:\n" << FlagUsages(own);
  auto inherited = InheritedFlags(app);
  if (!inherited.empty()) out << "\nGlobal Flags:\n" << FlagUsages(inherited);
  if (!children.empty()) {
    out << "\nUse \"" << path << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

std::string Program::HelpText(const CLI::App* app) const {
  const CommandInfo& info = Info(app);
  // Without a long text the short description is used. Trailing line breaks are cut so that
  // exactly one blank line stands before "Usage:".
  std::string head = info.long_help.empty() ? app->get_description() : info.long_help;
  while (!head.empty() && (head.back() == '\n' || head.back() == ' ')) head.pop_back();
  std::string out;
  if (!head.empty()) out = head + "\n\n";
  return out + UsageText(app);
}

}  // namespace cli::cli
