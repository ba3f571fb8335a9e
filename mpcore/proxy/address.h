// Relay addresses: the blocked private and reserved ranges, and the obfuscation of IPv4
// destinations.
//
// Obfuscation XORs an IPv4 address with the first 4 bytes of a ChaCha20 keystream whose key is the
// SHA-256 digest of the obfuscation sign, with a fixed nonce and block counter 0. For one sign the
// mask is always the same 4 bytes, so the operation undoes itself; it hides addresses from a
// casual look, nothing more (see SECURITY.md).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace mpcore::proxy {

// The nonce of the address obfuscation; the gateway uses the same twelve bytes.
inline constexpr std::array<uint8_t, 12> kObfuscationNonce = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// XORs `data` in place with the ChaCha20 keystream (RFC 8439: 32-byte key, 12-byte nonce,
// 32-bit block counter).
common::Result<void> ChaCha20Xor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                                 uint32_t counter, std::span<uint8_t> data);

// The obfuscated (or, applied again, the clear) 4 bytes of a 4-byte or IPv4-mapped address.
// Fails with "invalid ipv4 address" for any other address.
common::Result<std::array<uint8_t, 4>> EncryptIPv4(std::span<const uint8_t> addr, std::span<const uint8_t> sign);

// The obfuscation the writers use; always EncryptIPv4.
using EncryptFn = common::Result<std::array<uint8_t, 4>> (*)(std::span<const uint8_t>, std::span<const uint8_t>);
inline constexpr EncryptFn EncryptHook = &EncryptIPv4;

// True, while the block-private switch is on, for addresses in 10/8, 172.16/12, 192.168/16,
// 100.64/15, 169.254/16, 9/8, 11/8, 21/8, 22/8, 26/8, 28/8, 29/8, 30/8, 127/8 and 0/8 (4-byte or
// IPv4-mapped), and for the 16-byte addresses fc00::/7, fe80::/10, :: and ::1.
bool IsBlockedIP(std::span<const uint8_t> addr);

// "[10 0 0 1]": the address bytes as decimals.
std::string BytesList(std::span<const uint8_t> addr);

}  // namespace mpcore::proxy
