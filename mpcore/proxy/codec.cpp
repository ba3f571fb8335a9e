/*
 * Converts addresses to wire bytes and back, writes the connection header and the datagram frames,
 * and parses frame heads. The writers go through IP values whose length, 4 or 16, selects the
 * address type byte; numbers are big-endian and each head ends in CR LF. ParseFrameHead reads the
 * layout that AppendFrame writes, but works on whatever bytes have arrived so far, so it can be
 * tried again on a longer buffer.
 */
#include "mpcore/proxy/codec.h"

#include "mpcore/proxy/address.h"
#include "mpcore/proxy/settings.h"

namespace mpcore::proxy {

using common::Error;
using common::Fail;
using common::Result;

ipcidr::IP AddressBytes(const asio::ip::address& a) {
  ipcidr::IP ip;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    ip.len = 4;
    return ip;
  }
  const auto b = a.to_v6().to_bytes();
  if (auto v4 = ipcidr::To4(b)) {
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    ip.len = 4;
    return ip;
  }
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  ip.len = 16;
  return ip;
}

asio::ip::address ToAddress(const ipcidr::IP& ip) {
  if (ip.len == 4) return asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
  return asio::ip::make_address_v6(b);
}

// The size is 3 + 4 + 2 + 1 + 2 = 12 bytes for IPv4 and 24 for IPv6; `size` tells how much of the
// buffer is in use.
HeaderBytes EncodeHeader(Command command, const common::conn::Endpoint& dst) {
  HeaderBytes h;
  auto& b = h.bytes;
  size_t n = 0;
  b[n++] = kHeaderVersion;
  b[n++] = static_cast<uint8_t>(command);
  const ipcidr::IP ip = AddressBytes(dst.address);
  b[n++] = ip.len == 4 ? kAddrTypeIPv4 : kAddrTypeIPv6;
  for (size_t i = 0; i < ip.len; ++i) b[n++] = ip.bytes[i];
  b[n++] = static_cast<uint8_t>(dst.port >> 8);
  b[n++] = static_cast<uint8_t>(dst.port);
  b[n++] = 0;  // no options
  b[n++] = '\r';
  b[n++] = '\n';
  h.size = n;
  return h;
}

Result<void> AppendFrame(std::vector<uint8_t>& out, const ipcidr::IP& addr, uint16_t port,
                         std::span<const uint8_t> payload) {
  // Checked before `out` is touched, so a refused payload leaves the frames already in the buffer
  // intact.
  if (payload.size() > kMaxPayloadBytes) return Fail("payload length too large");
  const auto len = static_cast<uint16_t>(payload.size());
  out.push_back(addr.len == 4 ? kAddrTypeIPv4 : kAddrTypeIPv6);
  out.insert(out.end(), addr.bytes.begin(), addr.bytes.begin() + addr.len);
  const uint8_t tail[6] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len), '\r', '\n'};
  out.insert(out.end(), std::begin(tail), std::end(tail));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

namespace {

// The error of a field at [at, at + n) that `data` does not hold in full.
Error Short(const char* step, std::span<const uint8_t> data, size_t at, const Error& end) {
  // A read error other than end of input keeps its own text and only gains the step name.
  if (!end.Is(common::ErrorKind::kEndOfInput)) return end.Wrap(step);
  // Nothing of the field arrived. For an IPv4 port, which starts at offset 5, 5 bytes of data end
  // here, while 6 bytes mean a field cut in half and give "unexpected EOF".
  if (data.size() <= at) return Error::EndOfInput().Wrap(step);
  return Error("unexpected EOF", common::ErrorKind::kEndOfInput).Wrap(step);
}

}  // namespace

// Starts from the first byte on each call and keeps nothing between calls. A null `end` means more
// bytes may come, so short data returns with the status unset; otherwise `end` says why no more
// will come and short data is an error. Fields are judged as soon as they are in, so a bad type
// fails on one byte.
HeadResult ParseFrameHead(std::span<const uint8_t> data, const Error* end, const AddressDecoder* decode,
                          bool check_crlf, bool check_blocked) {
  HeadResult r;
  auto need = [&](const char* step, size_t at, size_t n) -> bool {
    if (data.size() >= at + n) return true;
    if (end != nullptr) {
      r.status = HeadStatus::kError;
      r.error = Short(step, data, at, *end);
    }
    return false;
  };
  if (data.empty()) {
    if (end != nullptr) {
      r.status = HeadStatus::kError;
      // The input stopped between two frames, so the error goes back without a step name, unlike
      // one inside a frame.
      r.error = *end;
    }
    return r;
  }
  const uint8_t type = data[0];
  size_t alen;
  const char* step;
  if (type == kAddrTypeIPv4) {
    alen = 4;
    step = "read ipv4 failed";
  } else if (type == kAddrTypeIPv6) {
    alen = 16;
    step = "read ipv6 failed";
  } else {
    r.status = HeadStatus::kError;
    r.error = Error("unsupport address type");
    return r;
  }
  if (!need(step, 1, alen)) return r;
  FrameHead& h = r.head;
  std::copy(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(alen), h.addr.bytes.begin());
  h.addr.len = static_cast<uint8_t>(alen);
  // Decoding comes before the block check, which has to see the clear address. It runs again on
  // each new attempt at the same head, from the received bytes, so a decoder must give the same
  // answer every time.
  if (decode != nullptr && *decode) {
    if (auto d = (*decode)(h.addr); !d) {
      r.status = HeadStatus::kError;
      r.error = d.error();
      return r;
    }
  }
  if (check_blocked && IsBlockedIP(h.addr.span())) {
    r.status = HeadStatus::kError;
    r.error = Error("blocked ip: " + BytesList(h.addr.span()));
    return r;
  }
  size_t at = 1 + alen;
  if (!need("read port failed", at, 2)) return r;
  h.port = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
  at += 2;
  if (!need("read length failed", at, 2)) return r;
  // The bytes 05 78 give 0x0578, a payload of 1400.
  const size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
  if (len > kMaxPayloadBytes) {
    r.status = HeadStatus::kError;
    r.error = Error("payload length too large");
    return r;
  }
  h.length = static_cast<uint16_t>(len);
  at += 2;
  if (!need("read crlf failed", at, 2)) return r;
  // Both end bytes are awaited and skipped even when their values are not checked.
  if (check_crlf && (data[at] != '\r' || data[at + 1] != '\n')) {
    r.status = HeadStatus::kError;
    r.error = Error("read crlf failed: end mark is " + BytesList(data.subspan(at, 2)) + ", not CR LF");
    return r;
  }
  // The payload starts at this offset: 1 + 4 + 2 + 2 + 2 = 11 for IPv4, 23 for IPv6. Whether the
  // payload itself has arrived is not looked at here.
  h.size = at + 2;
  r.status = HeadStatus::kDone;
  return r;
}

}  // namespace mpcore::proxy
