// Fuzzes the lenient JSON reading of the REST bodies and state files. The first byte picks the
// record. Whatever decodes must encode to text that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/model/models.h"

namespace {

template <typename T>
void RoundTrip(std::string_view text, bool first_value_only) {
  auto v = pkg::model::Decode<T>(text, first_value_only);
  if (!v) return;
  auto again = pkg::model::Decode<T>(pkg::model::Encode(*v));
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool first = (data[0] & 0x80) != 0;
  switch (data[0] % 5) {
    case 0:
      RoundTrip<pkg::model::Client>(text, first);
      break;
    case 1:
      RoundTrip<pkg::model::Status>(text, first);
      break;
    case 2:
      RoundTrip<pkg::model::SpeedModeRule>(text, first);
      break;
    case 3:
      RoundTrip<pkg::model::BusinessRoute>(text, first);
      break;
    case 4: {
      auto list = pkg::model::Decode<std::vector<pkg::model::SpeedModeRule>>(text, first);
      (void)list;
      break;
    }
  }
  return 0;
}
