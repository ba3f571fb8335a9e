// Fuzzes the JSON texts that come from outside (REST bodies, replies, configuration files): the
// bounded parsers, the lenient field readers, compact output and the masking of credentials.
// Whatever parses must dump to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "common/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadEveryField(const common::Json& v) {
  std::string s;
  int32_t n = 0;
  std::optional<int32_t> on;
  std::optional<std::string> os;
  std::optional<bool> ob;
  std::optional<std::vector<std::string>> ol;
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    (void)common::ReadString(v, "Fuzz", key, s);
    (void)common::ReadInt32(v, "Fuzz", key, n);
    (void)common::ReadOptInt32(v, "Fuzz", key, on);
    (void)common::ReadOptString(v, "Fuzz", key, os);
    (void)common::ReadOptBool(v, "Fuzz", key, ob);
    (void)common::ReadOptStringList(v, "Fuzz", key, ol);
    (void)common::FindKey(v, common::ToLowerAscii(key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)common::MaskSecrets(text);
  if (auto first = common::ParseFirstJsonValue(text); first && first->has_value()) {
    ReadEveryField(**first);
    (void)common::JsonTypeName(**first);
  }
  auto whole = common::ParseJson(text);
  if (!whole) return 0;
  ReadEveryField(*whole);
  const std::string dumped = common::DumpCompact(common::OrderedJson(*whole), /*escape_html=*/true);
  auto again = common::ParseJson(dumped);
  Check(again.has_value());
  Check(common::DumpCompact(common::OrderedJson(*again), /*escape_html=*/true) == dumped);
  return 0;
}
