#include "cli/cli/config.h"

#include <CLI/CLI.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/models/json_text.h"

namespace cli::cli {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return Lower(ext);
}

common::Result<std::string> ReadWhole(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return common::Fail("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigFileBytes) {
      return common::Fail("read " + path + ": larger than " + std::to_string(kMaxConfigFileBytes) +
                          " bytes");
    }
  }
  if (in.bad()) return common::Fail("read " + path + ": " + std::strerror(errno));
  return text;
}

common::Result<std::map<std::string, std::string>> FromJson(const std::string& text) {
  auto parsed = models::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return common::Fail("top level is not a JSON object");
  std::map<std::string, std::string> out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const auto& v = it.value();
    if (v.is_string()) {
      out[Lower(it.key())] = v.get<std::string>();
    } else if (v.is_number() || v.is_boolean()) {
      out[Lower(it.key())] = v.dump();
    }
  }
  return out;
}

common::Result<std::map<std::string, std::string>> FromYaml(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    std::map<std::string, std::string> out;
    if (root.IsNull()) return out;
    if (!root.IsMap()) return common::Fail("top level is not a YAML mapping");
    for (const auto& kv : root) {
      if (!kv.first.IsScalar() || !kv.second.IsScalar()) continue;
      out[Lower(kv.first.as<std::string>())] = kv.second.as<std::string>();
    }
    return out;
  } catch (const std::exception& e) {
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
    if (eq == std::string::npos || eq == first) {
      return common::Fail("line " + std::to_string(number) + ": expected key = value");
    }
  }
  return {};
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
      bool top = item.parents.empty() ||
                 (item.parents.size() == 1 && Lower(item.parents[0]) == "default");
      if (!top || item.inputs.size() != 1) continue;
      std::string key = item.name;
      if (!toml && key.rfind("export ", 0) == 0) key.erase(0, 7);
      out[Lower(key)] = item.inputs.front();
    }
    return out;
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
}

}  // namespace

const std::vector<std::string>& ConfigExtensions() {
  static const std::vector<std::string> kExtensions{
      "json", "toml", "yaml", "yml", "properties", "props", "prop",
      "hcl",  "tfvars", "dotenv", "env", "ini"};
  return kExtensions;
}

common::Result<std::map<std::string, std::string>> ReadConfigFile(const std::string& path) {
  const std::string ext = Extension(path);
  const auto& known = ConfigExtensions();
  if (std::find(known.begin(), known.end(), ext) == known.end() || ext == "hcl" ||
      ext == "tfvars") {
    return common::Fail("Unsupported Config Type " + models::QuoteText(ext));
  }
  auto text = ReadWhole(path);
  if (!text) return std::unexpected(text.error());
  common::Result<std::map<std::string, std::string>> values;
  if (ext == "json") {
    values = FromJson(*text);
  } else if (ext == "yaml" || ext == "yml") {
    values = FromYaml(*text);
  } else {
    values = FromKeyValues(*text, ext == "toml");
  }
  if (!values) return std::unexpected(values.error().Wrap("parse " + path));
  return values;
}

std::optional<std::string> FindConfigFile(const std::string& dir) {
  for (const auto& ext : ConfigExtensions()) {
    std::filesystem::path candidate = std::filesystem::path(dir) / ("config." + ext);
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace cli::cli
