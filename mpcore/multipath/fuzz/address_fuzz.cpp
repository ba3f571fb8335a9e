// Reads fuzzed SOCKS5 destinations into flow metadata and fuzzed "host:port" texts as edge-gateway
// destinations, building the header of each one that reads. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mpcore/multipath/adapters.h"
#include "mpcore/plugin/rimgate/rimgate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const common::conn::Endpoint client(asio::ip::make_address("10.0.0.2"), 1);
  if (data[0] & 1) {
    mpcore::socks5::Addr addr{{data + 1, data + size}};
    auto md = mpcore::multipath::Socks5Metadata(client, addr, mpcore::rule::IPProto::kTcp);
    if (md && md->DstType != mpcore::rule::DstKind::kName && md->DstIP.size() != 4 && md->DstIP.size() != 16) {
      __builtin_trap();
    }
  } else {
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto to = mpcore::plugin::rimgate::SplitDestination(text);
    if (to) {
      const auto a = to->address;
      std::vector<uint8_t> ip;
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        ip.assign(b.begin(), b.end());
      } else {
        auto b = a.to_v6().to_bytes();
        ip.assign(b.begin(), b.end());
      }
      auto h = mpcore::plugin::rimgate::BuildHeader(ip, to->port, 0, "token");
      if (h.size() != 20 && h.size() != 32) __builtin_trap();
    }
  }
  return 0;
}
