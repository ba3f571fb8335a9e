// Reply bodies and Content-Type headers come from the network: decode them into every record,
// mask them for debug output and parse them as media types.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/client/transport.h"
#include "cli/models/models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace cli::models;
  (void)common::MaskSecrets(text);
  (void)cli::client::ParseMediaType(text);
  auto value = common::ParseFirstJsonValue(text);
  if (!value || !value->has_value()) return 0;
  const Json& v = **value;
  if (auto r = FromJson<Status>(v)) (void)StandardEncoding(*r);
  if (auto r = FromJson<UserError>(v)) (void)StandardEncoding(*r);
  if (auto r = FromJson<Client>(v)) (void)StandardEncoding(*r);
  if (auto r = ListFromJson<SpeedModeRule>(v)) (void)StandardEncoding(*r);
  if (auto r = ListFromJson<BusinessRoute>(v)) (void)StandardEncoding(*r);
  return 0;
}
