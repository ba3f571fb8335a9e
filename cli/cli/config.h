// The configuration file of pathctl: one file whose format follows its extension. Only the
// top-level keys matter (hostname, scheme, base_path); they match regardless of letter case.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace cli::cli {

// Largest configuration file read.
inline constexpr size_t kMaxConfigFileBytes = 1u << 20;

// The extensions looked for, in search order. Readable: json; toml; yaml, yml; ini, dotenv,
// env (read as INI lines); properties, props, prop (key=value properties); hcl, tfvars (top-level
// attributes only).
const std::vector<std::string>& ConfigExtensions();

// Top-level scalar values of the file, keyed by lower-case key. Fails with a message naming the
// file on a missing or unreadable file, an unsupported extension ("Unsupported Config Type
// \"xyz\"") or bad syntax.
[[nodiscard]] common::Result<std::map<std::string, std::string>> ReadConfigFile(
    const std::string& path);

// The first "config.<ext>" in `dir`, in the order of ConfigExtensions(); nullopt when none.
std::optional<std::string> FindConfigFile(const std::string& dir);

}  // namespace cli::cli
