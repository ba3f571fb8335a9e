/*
 * Turns one configuration file into a flat map from lower-case keys to text values. ReadConfigFile
 * chooses a parser by extension after ReadWhole has loaded the file under a size limit. JSON and
 * YAML go through their libraries, TOML and INI-like files through CLI11 after a line check, and
 * properties and HCL through parsers written here. Nested values are dropped, and when two keys
 * differ only in case the one read later wins. Failures are returned as Result values, with the
 * path added to parse errors, and FindConfigFile only locates a file for a caller to pass on.
 */
#include "cli/cli/config.h"

#include <CLI/CLI.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_text.h"
#include "common/text.h"

namespace cli::cli {
namespace {

// "Config.YAML" gives "yaml". A name without an extension gives an empty string, which
// ReadConfigFile refuses as unsupported.
std::string Extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return common::ToLowerAscii(ext);
}

common::Result<std::string> ReadWhole(const std::string& path) {
  std::error_code ec;
  // The directory test comes first because opening a directory as a stream can succeed on Linux
  // and fail only when it is read. The error_code overload keeps the test from throwing.
  if (std::filesystem::is_directory(path, ec)) return common::Fail("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  // The last block is usually short: read() then fails, but gcount() still tells how much arrived.
  // A file of 5000 bytes gives 4096, then 904, and the next attempt gives 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Testing inside the loop bounds memory to the limit plus one block, however large the file
    // is. A file of exactly the limit is accepted.
    if (text.size() > kMaxConfigFileBytes) {
      return common::Fail("read " + path + ": larger than " + std::to_string(kMaxConfigFileBytes) +
                          " bytes");
    }
  }
  if (in.bad()) return common::Fail("read " + path + ": " + std::strerror(errno));
  return text;
}

common::Result<std::map<std::string, std::string>> FromJson(const std::string& text) {
  auto parsed = common::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return common::Fail("top level is not a JSON object");
  std::map<std::string, std::string> out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const auto& v = it.value();
    if (v.is_string()) {
      out[common::ToLowerAscii(it.key())] = v.get<std::string>();
    } else if (v.is_number() || v.is_boolean()) {
      // Numbers and booleans keep their JSON spelling, so true becomes "true". Nulls, arrays and
      // objects match neither branch and are left out without an error.
      out[common::ToLowerAscii(it.key())] = v.dump();
    }
  }
  return out;
}

common::Result<std::map<std::string, std::string>> FromYaml(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    std::map<std::string, std::string> out;
    // An empty YAML document loads as a null node. That counts as a file without settings, not as
    // a syntax error.
    if (root.IsNull()) return out;
    if (!root.IsMap()) return common::Fail("top level is not a YAML mapping");
    for (const auto& kv : root) {
      // A key with nothing behind it, as in "hostname:", has a null value and not a scalar, so it
      // is skipped and the default stays in force.
      if (!kv.first.IsScalar() || !kv.second.IsScalar()) continue;
      out[common::ToLowerAscii(kv.first.as<std::string>())] = kv.second.as<std::string>();
    }
    return out;
  } catch (const std::exception& e) {
    // yaml-cpp reports syntax errors by throwing; they become an ordinary failure here.
    return common::Fail(e.what());
  }
}

// The CLI11 readers accept nearly anything; reject lines that are no key = value, section
// header or comment first so that a broken file is reported instead of silently ignored.
common::Result<void> CheckKeyValueLines(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so the number in a message matches what an editor
    // shows.
    ++number;
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    char c = line[first];
    if (c == '#' || c == ';' || c == '!') continue;
    if (c == '[') {
      if (line.find(']', first) == std::string::npos) {
        return common::Fail("line " + std::to_string(number) + ": unterminated section header");
      }
      continue;
    }
    auto eq = line.find('=', first);
    // A line needs a key before its '=': "=value" is refused just like a line without any '='.
    if (eq == std::string::npos || eq == first) {
      return common::Fail("line " + std::to_string(number) + ": expected key = value");
    }
  }
  return {};
}

// Properties files: "key=value", "key: value" or "key value"; '#' and '!' start comments;
// a line ending in a backslash goes on in the next line; \t \n \r and escaped separators.
common::Result<std::map<std::string, std::string>> FromProperties(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = raw;
    // An odd number of backslashes at the end continues the line; an even number is made of
    // escaped backslashes. One backslash joins the next line, two stand for a single literal one.
    auto ends_in_backslash = [](const std::string& l) {
      size_t n = 0;
      for (size_t i = l.size(); i > 0 && l[i - 1] == '\\'; --i) ++n;
      return n % 2 == 1;
    };
    // The carriage return of a CRLF file has to go before the backslash test, or it would hide the
    // continuation.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t\f");
    if (first == std::string::npos || line[first] == '#' || line[first] == '!') continue;
    line.erase(0, first);
    // The backslash and the next line's leading blanks are dropped, so "a=1,\" followed by "   2"
    // reads as "a=1,2". Joined lines are not tested for comment signs, so a '#' at their start is
    // data.
    while (ends_in_backslash(line)) {
      line.pop_back();
      std::string next;
      if (!std::getline(in, next)) break;
      if (!next.empty() && next.back() == '\r') next.pop_back();
      size_t lead = next.find_first_not_of(" \t\f");
      line += lead == std::string::npos ? "" : next.substr(lead);
    }
    std::string key, value;
    size_t i = 0;
    auto unescape = [](char c) {
      switch (c) {
        case 't': return '\t';
        case 'n': return '\n';
        case 'r': return '\r';
        case 'f': return '\f';
        default: return c;
      }
    };
    // The key ends at the first separator that is not escaped: "a\:b=c" has the key "a:b".
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        key += unescape(line[++i]);
      } else if (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f') {
        break;
      } else {
        key += c;
      }
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
    // At most one '=' or ':' is taken, along with the blanks around it. In "key = = v" the second
    // '=' belongs to the value, which is "= v".
    if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
    // Blanks at the end of a value are kept, unlike those before it.
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += unescape(line[++i]);
      } else {
        value += line[i];
      }
    }
    out[common::ToLowerAscii(key)] = value;
  }
  return out;
}

common::Result<std::map<std::string, std::string>> FromKeyValues(const std::string& text,
                                                                 bool toml) {
  if (auto check = CheckKeyValueLines(text); !check) return std::unexpected(check.error());
  try {
    std::istringstream in(text);
    std::vector<CLI::ConfigItem> items =
        toml ? CLI::ConfigTOML().from_config(in) : CLI::ConfigINI().from_config(in);
    std::map<std::string, std::string> out;
    for (const auto& item : items) {
      // Settings count when they stand outside any section or directly in one called "default", in
      // any letter case. Those of other sections are dropped.
      bool top = item.parents.empty() ||
                 (item.parents.size() == 1 && common::ToLowerAscii(item.parents[0]) == "default");
      // A setting with several values or none has no single text to return, so it is left out.
      if (!top || item.inputs.size() != 1) continue;
      std::string key = item.name;
      // Shell-style lines are accepted: "export hostname=x" gives the key "hostname" once the
      // seven characters of "export " are gone.
      if (!toml && key.rfind("export ", 0) == 0) key.erase(0, 7);
      out[common::ToLowerAscii(key)] = item.inputs.front();
    }
    return out;
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
}


// HCL: top-level attributes `key = value` (a quoted string, a number or true/false) are taken;
// blocks (`name "label" { ... }`), lists and objects are skipped. Comments: #, // and /* */.
class HclReader {
 public:
  // The reader keeps only a view, so the text must outlive it.
  explicit HclReader(std::string_view text) : text_(text) {}

  common::Result<std::map<std::string, std::string>> Read() {
    std::map<std::string, std::string> out;
    while (true) {
      if (auto r = SkipSpace(); !r) return std::unexpected(r.error());
      if (pos_ >= text_.size()) return out;
      auto key = Word();
      if (!key) return std::unexpected(key.error());
      if (auto r = SkipSpace(); !r) return std::unexpected(r.error());
      // The character behind the first word decides: '=' or ':' makes it an attribute, anything
      // else the start of a block. `hostname = "a"` is stored, while `service "x" { ... }` is
      // skipped as a whole.
      if (pos_ < text_.size() && (text_[pos_] == '=' || text_[pos_] == ':')) {
        ++pos_;
        if (auto r = SkipSpace(); !r) return std::unexpected(r.error());
        auto value = Value();
        if (!value) return std::unexpected(value.error());
        // The outer layer is the Result and the inner one the optional. An empty optional means a
        // list or object was skipped, so the key is not stored.
        if (*value) out[common::ToLowerAscii(*key)] = **value;
        continue;
      }
      // A block: labels, then a braced body.
      while (pos_ < text_.size() && text_[pos_] != '{') {
        // Word either moves forward or fails, so this loop cannot stand still on a stray
        // character.
        auto label = Word();
        if (!label) return std::unexpected(label.error());
        if (auto r = SkipSpace(); !r) return std::unexpected(r.error());
      }
      if (pos_ >= text_.size()) return Bad("expected '{' after block name");
      if (auto r = SkipNested(); !r) return std::unexpected(r.error());
    }
  }

 private:
  common::Error Err(const std::string& what) const {
    // The line number is worked out from the newlines before pos_ when an error is built, so
    // normal reading need not keep count.
    size_t line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, text_.size())), '\n'));
    return common::Error("line " + std::to_string(line) + ": " + what);
  }
  std::unexpected<common::Error> Bad(const std::string& what) const {
    return std::unexpected(Err(what));
  }

  common::Result<void> SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // Commas count as blanks, which lets lists and objects be skipped without treating their
      // separators specially.
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
        ++pos_;
      } else if (c == '#' || text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Bad("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // A bare identifier or a quoted string.
  common::Result<std::string> Word() {
    if (pos_ < text_.size() && text_[pos_] == '"') return Quoted();
    size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) break;
      ++pos_;
    }
    // At least one character must be taken. This guarantees progress for the loops that call Word;
    // a quoted empty string is still accepted, since its quotes are consumed.
    if (pos_ == start) return Bad("unexpected character");
    return std::string(text_.substr(start, pos_ - start));
  }

  // pos_ must be on the opening quote, and on success it ends up behind the closing one. A raw
  // line break ends the attempt with an error, so a forgotten quote does not swallow the rest of
  // the file.
  common::Result<std::string> Quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: return Bad(std::string("unknown escape \\") + e);
      }
    }
    return Bad("unterminated string");
  }

  // The value's text; nullopt for a list or object, which is skipped.
  common::Result<std::optional<std::string>> Value() {
    if (pos_ >= text_.size()) return Bad("expected a value");
    char c = text_[pos_];
    if (c == '[' || c == '{') {
      if (auto r = SkipNested(); !r) return std::unexpected(r.error());
      return std::optional<std::string>{};
    }
    // Bare numbers and true or false go through Word and keep their spelling: -1.5 fits because
    // '-' and '.' are allowed there.
    auto word = Word();
    if (!word) return std::unexpected(word.error());
    return std::optional<std::string>(std::move(*word));
  }

  // Skips a bracketed or braced part, nested ones and strings inside it included.
  common::Result<void> SkipNested() {
    // This must start on an opening bracket. For `{ a = [1] }` the depth goes 1, 2, 1, 0 and the
    // loop ends behind the last brace.
    int depth = 0;
    do {
      if (auto r = SkipSpace(); !r) return r;
      if (pos_ >= text_.size()) return Bad("unclosed bracket");
      char c = text_[pos_];
      if (c == '"') {
        // Strings are consumed whole so that brackets inside them do not change the depth.
        if (auto q = Quoted(); !q) return std::unexpected(q.error());
        continue;
      }
      if (c == '[' || c == '{') {
        if (++depth > 64) return Bad("nested too deeply");
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++pos_;
    } while (depth > 0);
    return {};
  }

  std::string_view text_;
  // The position of the next unread character, shared by all the methods: each starts here and
  // leaves it behind what it consumed.
  size_t pos_ = 0;
};

}  // namespace

// The list is both the set of accepted types and the search order, so config.json wins over
// config.yaml. An extension added here without its own branch in ReadConfigFile is read as INI
// lines.
const std::vector<std::string>& ConfigExtensions() {
  static const std::vector<std::string> kExtensions{
      "json", "toml", "yaml", "yml", "properties", "props", "prop",
      "hcl",  "tfvars", "dotenv", "env", "ini"};
  return kExtensions;
}

common::Result<std::map<std::string, std::string>> ReadConfigFile(const std::string& path) {
  const std::string ext = Extension(path);
  const auto& known = ConfigExtensions();
  if (std::find(known.begin(), known.end(), ext) == known.end()) {
    return common::Fail("Unsupported Config Type " + common::Quote(ext));
  }
  auto text = ReadWhole(path);
  if (!text) return std::unexpected(text.error());
  common::Result<std::map<std::string, std::string>> values;
  if (ext == "json") {
    values = FromJson(*text);
  } else if (ext == "yaml" || ext == "yml") {
    values = FromYaml(*text);
  } else if (ext == "properties" || ext == "props" || ext == "prop") {
    values = FromProperties(*text);
  } else if (ext == "hcl" || ext == "tfvars") {
    values = HclReader(*text).Read();
  } else {
    values = FromKeyValues(*text, ext == "toml");
  }
  // The path is added here because the parsers do not know it. Errors from ReadWhole already carry
  // it and are returned unchanged above.
  if (!values) return std::unexpected(values.error().Wrap("parse " + path));
  return values;
}

std::optional<std::string> FindConfigFile(const std::string& dir) {
  for (const auto& ext : ConfigExtensions()) {
    std::filesystem::path candidate = std::filesystem::path(dir) / ("config." + ext);
    std::error_code ec;
    // The error_code overload does not throw, so a candidate that cannot be examined counts as
    // absent and the search goes on.
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace cli::cli
