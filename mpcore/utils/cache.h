// The registration's reply cache. This is the one implementation and it keeps nothing, so every
// registration asks the server again.
#pragma once

#include <string>
#include <string_view>

namespace mpcore::utils {

class Cache {
 public:
  // Always the empty text.
  std::string GetCache() const { return {}; }
  // Drops `text`; always true.
  bool SetCache(std::string_view /*text*/) { return true; }
};

}  // namespace mpcore::utils
