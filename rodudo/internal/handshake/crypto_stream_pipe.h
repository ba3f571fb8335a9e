// Two connected in-memory crypto streams: what one end writes, the other reads, with the
// blocking behaviour of a real stream. For tests and for running a handshake without streams.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "rodudo/internal/handshake/crypto_setup.h"

namespace rodudo::handshake {

// A one-way byte queue with a blocking read side.
class BytePipe {
 public:
  void Write(std::span<const uint8_t> data);
  // Blocks until data or close; 0 at close once drained.
  size_t Read(std::span<uint8_t> out);
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> data_;
  bool closed_ = false;
};

// One end: reads from `in`, writes to `out` (or through `on_write` when set, which lets a
// test put the bytes into packets). Close closes both pipes.
class PipeStream final : public CryptoStream {
 public:
  PipeStream(std::shared_ptr<BytePipe> in, std::shared_ptr<BytePipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  common::Result<size_t> Read(std::span<uint8_t> out) override;
  common::Result<void> Write(std::span<const uint8_t> data) override;
  void Close() override;
  // Replaces the plain write to the peer, e.g. by a packetizer.
  void SetWriteHook(std::function<common::Result<void>(std::span<const uint8_t>)> hook);
  BytePipe& InPipe() { return *in_; }

 private:
  std::shared_ptr<BytePipe> in_, out_;
  std::mutex hook_mu_;
  std::function<common::Result<void>(std::span<const uint8_t>)> hook_;
};

std::pair<std::shared_ptr<PipeStream>, std::shared_ptr<PipeStream>> NewCryptoStreamPair();

}  // namespace rodudo::handshake
