// Large stream transfers checked without holding them in memory: a seeded byte source written in
// 64 KB chunks and an incremental SHA-256 of what is written and what is read.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/testing/data.h"
#include "rodudo/session.h"

namespace rodudo::testing {

using common::testing::Digest;

// An incremental SHA-256 that also counts the bytes it was given.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Add(std::span<const uint8_t> b) {
    EVP_DigestUpdate(ctx_, b.data(), b.size());
    bytes_ += b.size();
  }
  Digest Final() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    return d;
  }
  uint64_t Bytes() const { return bytes_; }

 private:
  EVP_MD_CTX* ctx_;
  uint64_t bytes_ = 0;
};

// Fills `out` with the next bytes of the seeded sequence whose position is `state`.
inline void FillSeeded(std::span<uint8_t> out, uint64_t& state) {
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, out.size() - i));
  }
}

// One side of a transfer: the bytes it counted, their digest, and the error that ended it early.
struct TransferResult {
  uint64_t bytes = 0;
  Digest digest{};
  std::optional<common::Error> error;
};

// Writes `size` seeded bytes in 64 KB chunks, then closes the write side.
inline asio::awaitable<TransferResult> WriteSeeded(StreamPtr s, uint64_t size, uint64_t seed) {
  TransferResult out;
  Hasher h;
  std::vector<uint8_t> chunk(64 * 1024);
  uint64_t state = seed;
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    FillSeeded(std::span(chunk).first(n), state);
    auto w = co_await s->Write(std::span<const uint8_t>(chunk).first(n));
    if (w.error) {
      out.error = *w.error;
      co_return out;
    }
    h.Add(std::span<const uint8_t>(chunk).first(n));
    done += n;
  }
  if (auto r = s->CloseWrite(); !r) out.error = r.error();
  out.bytes = h.Bytes();
  out.digest = h.Final();
  co_return out;
}

// Reads to the end of the stream, hashing what arrives.
inline asio::awaitable<TransferResult> ReadHashed(StreamPtr s) {
  TransferResult out;
  Hasher h;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (r.error().kind() != common::ErrorKind::kEndOfInput) out.error = r.error();
      break;
    }
    h.Add(std::span<const uint8_t>(buf).first(*r));
  }
  out.bytes = h.Bytes();
  out.digest = h.Final();
  co_return out;
}

}  // namespace rodudo::testing
