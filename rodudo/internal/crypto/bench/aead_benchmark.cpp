// Sealing and opening 1350-byte packets with the 12-byte-tag AES-128-GCM, beside raw OpenSSL
// EVP calls doing the same work (one reused context per direction, no allocation per packet).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "rodudo/internal/crypto/aead.h"

namespace {

using rodudo::crypto::Bytes;
constexpr size_t kPacket = 1350;
constexpr size_t kHeader = 16;
// The parts add up to the whole packet: 16 header bytes, 1322 payload bytes and a 12-byte tag make
// 1350, so sealing in place leaves no slack at the end.
constexpr size_t kPayload = kPacket - kHeader - 12;

// The two settings mirror each other. With false the result seals with k1 and iv1 and opens with
// k2 and iv2; with true it is the reverse, so what MakeAead(false) seals, MakeAead(true) can open.
std::unique_ptr<rodudo::crypto::AEAD> MakeAead(bool swap) {
  const Bytes k1(16, 1), k2(16, 2), iv1(4, 3), iv2(4, 4);
  return std::move(swap ? *rodudo::crypto::NewAEADAESGCM12(k1, k2, iv1, iv2)
                        : *rodudo::crypto::NewAEADAESGCM12(k2, k1, iv2, iv1));
}

void BM_RodudoSeal(benchmark::State& state) {
  auto aead = MakeAead(false);
  Bytes packet(kPacket, 0x5a);
  uint64_t pn = 1;
  for (auto _ : state) {
    std::span<uint8_t> body(packet.data() + kHeader, kPacket - kHeader);
    // The output span is 1334 bytes, the 1322 plaintext bytes plus the tag, and starts at the
    // plaintext itself. Each round encrypts the previous round's output, and pn grows so that no
    // nonce repeats under the key.
    auto n = aead->Seal(body, body.first(kPayload), pn++, std::span(packet).first(kHeader));
    if (!n) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_RodudoOpen(benchmark::State& state) {
  auto sender = MakeAead(false);
  auto receiver = MakeAead(true);
  Bytes packet(kPacket, 0x5a);
  std::span<uint8_t> body(packet.data() + kHeader, kPacket - kHeader);
  if (!sender->Seal(body, body.first(kPayload), 7, std::span(packet).first(kHeader))) state.SkipWithError("seal failed");
  // A separate output buffer keeps the sealed packet intact, so the same bytes authenticate again
  // with packet number 7 in every round.
  Bytes out(kPacket);
  for (auto _ : state) {
    auto r = receiver->Open(out, body, 7, std::span(packet).first(kHeader));
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

struct RawCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  RawCtx(bool enc) {
    const Bytes key(16, 2);
    // The key is set once without a nonce. Later init calls pass null for cipher and key and
    // change only the nonce, which keeps the expanded key.
    if (enc) EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
    else EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  }
  ~RawCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void RawSeal(EVP_CIPHER_CTX* c, uint8_t* packet, uint64_t pn) {
  uint8_t nonce[12] = {4, 4, 4, 4};
  std::memcpy(nonce + 4, &pn, 8);
  int len = 0;
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(c, nullptr, &len, packet, kHeader);
  EVP_EncryptUpdate(c, packet + kHeader, &len, packet + kHeader, kPayload);
  // For GCM the final step adds no ciphertext but completes the tag, so the tag can be fetched
  // only afterwards. It lands at offset 16 + 1322 = 1338.
  EVP_EncryptFinal_ex(c, packet + kHeader + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 12, packet + kHeader + kPayload);
}

void BM_RawEvpSeal(benchmark::State& state) {
  RawCtx enc(true);
  Bytes packet(kPacket, 0x5a);
  uint64_t pn = 1;
  for (auto _ : state) {
    RawSeal(enc.ctx, packet.data(), pn++);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_RawEvpOpen(benchmark::State& state) {
  RawCtx enc(true), dec(false);
  Bytes packet(kPacket, 0x5a);
  RawSeal(enc.ctx, packet.data(), 7);
  Bytes out(kPacket);
  uint8_t nonce[12] = {4, 4, 4, 4};
  const uint64_t pn = 7;
  std::memcpy(nonce + 4, &pn, 8);
  for (auto _ : state) {
    int len = 0;
    EVP_DecryptInit_ex(dec.ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec.ctx, nullptr, &len, packet.data(), kHeader);
    EVP_DecryptUpdate(dec.ctx, out.data(), &len, packet.data() + kHeader, kPayload);
    // The expected tag has to be set before the final call, which compares it and returns 1 only
    // on a match.
    EVP_CIPHER_CTX_ctrl(dec.ctx, EVP_CTRL_GCM_SET_TAG, 12, packet.data() + kHeader + kPayload);
    if (EVP_DecryptFinal_ex(dec.ctx, out.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

BENCHMARK(BM_RodudoSeal);
BENCHMARK(BM_RawEvpSeal);
BENCHMARK(BM_RodudoOpen);
BENCHMARK(BM_RawEvpOpen);

}  // namespace

BENCHMARK_MAIN();
