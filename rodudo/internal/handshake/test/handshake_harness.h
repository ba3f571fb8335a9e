// Two crypto setups joined by in-memory crypto streams whose bytes travel in sealed packets,
// with a small receive loop per side that plays the session: it hands diversification nonces
// to the client, opens packets, feeds crypto data to the stream, keeps undecryptable packets
// and retries them when a new level is announced.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "rodudo/internal/handshake/crypto_setup.h"
#include "rodudo/internal/handshake/crypto_stream_pipe.h"

namespace rodudo::handshake::testing {

struct Packet {
  Bytes header;  // associated data
  Bytes nonce;   // diversification nonce of the header, if any
  protocol::PacketNumber pn = 0;
  Bytes sealed;
  protocol::EncryptionLevel level = protocol::EncryptionUnspecified;
};

class Side {
 public:
  Side(std::shared_ptr<PipeStream> stream, std::shared_ptr<LevelQueue> levels, bool server)
      : stream_(std::move(stream)), levels_(std::move(levels)), server_(server) {
    levels_->SetListener([this] { Wake(); });
  }
  ~Side() { Stop(); }

  void Attach(CryptoSetup* setup, Side* peer) {
    setup_ = setup;
    peer_ = peer;
    stream_->SetWriteHook([this](std::span<const uint8_t> data) -> common::Result<void> {
      if (closed_) return common::Fail("crypto stream closed");
      Bytes copy(data.begin(), data.end());
      if (tamper) tamper(copy);
      data = copy;
      auto [level, sealer] = setup_->GetSealerForCryptoStream();
      Packet p;
      p.pn = next_pn_++;
      p.level = level;
      if (server_ && level == protocol::EncryptionSecure) p.nonce = setup_->DiversificationNonce();
      p.header = {uint8_t(server_ ? 'S' : 'C'), uint8_t(p.pn)};
      p.header.insert(p.header.end(), p.nonce.begin(), p.nonce.end());
      p.sealed = *sealer->Seal(data, p.pn, p.header);
      peer_->Deliver(std::move(p));
      return {};
    });
    loop_ = std::thread([this] { Loop(); });
  }

  void Deliver(Packet p) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(p));
    cv_.notify_all();
  }

  // Seals application data with the best sealer and hands it to the peer's Open directly.
  std::pair<protocol::EncryptionLevel, Bytes> SealApp(std::span<const uint8_t> data) {
    auto [level, sealer] = setup_->GetSealer();
    const protocol::PacketNumber pn = next_pn_++;
    Bytes header = {uint8_t(server_ ? 'S' : 'C'), uint8_t(pn), 0xAA};
    last_app_header_ = header;
    last_app_pn_ = pn;
    return {level, *sealer->Seal(data, pn, header)};
  }
  Bytes last_app_header_;
  protocol::PacketNumber last_app_pn_ = 0;

  // Waits until the level queue is closed (or the side stopped); returns the levels seen.
  std::vector<protocol::EncryptionLevel> WaitLevelsClosed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return levels_closed_ || stop_; });
    return levels_seen_;
  }
  // Crypto stream bytes this side received, in order.
  Bytes Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Changes crypto stream data before it is sealed (to play a tampering network).
  std::function<void(Bytes&)> tamper;

  std::vector<protocol::EncryptionLevel> LevelsSeen() {
    std::lock_guard lock(mu_);
    return levels_seen_;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    closed_ = true;
    stream_->Close();
    if (loop_.joinable()) loop_.join();
  }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    wake_ = true;
    cv_.notify_all();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || wake_ || !inbox_.empty(); });
      if (stop_) return;
      bool retry = wake_;
      wake_ = false;
      while (auto l = levels_->TryReceive()) {
        levels_seen_.push_back(*l);
        retry = true;
      }
      if (levels_->Closed() && !levels_closed_) {
        levels_closed_ = true;
        cv_.notify_all();
      }
      std::deque<Packet> work;
      if (retry) {
        work.insert(work.end(), undecryptable_.begin(), undecryptable_.end());
        undecryptable_.clear();
      }
      work.insert(work.end(), inbox_.begin(), inbox_.end());
      inbox_.clear();
      lock.unlock();
      for (auto& p : work) {
        if (!server_ && !p.nonce.empty()) setup_->SetDiversificationNonce(p.nonce);
        Bytes out(p.sealed.size());
        auto r = setup_->Open(out, p.sealed, p.pn, p.header);
        if (!r) {
          std::lock_guard g(mu_);
          undecryptable_.push_back(std::move(p));
          continue;
        }
        {
          std::lock_guard g(mu_);
          received_.insert(received_.end(), r->plaintext.begin(), r->plaintext.end());
        }
        stream_->InPipe().Write(r->plaintext);
      }
      lock.lock();
    }
  }

  std::shared_ptr<PipeStream> stream_;
  std::shared_ptr<LevelQueue> levels_;
  const bool server_;
  CryptoSetup* setup_ = nullptr;
  Side* peer_ = nullptr;
  std::atomic<protocol::PacketNumber> next_pn_{1};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> inbox_, undecryptable_;
  Bytes received_;
  std::vector<protocol::EncryptionLevel> levels_seen_;
  bool levels_closed_ = false;
  bool wake_ = false;
  bool stop_ = false;
  std::thread loop_;
};

}  // namespace rodudo::handshake::testing
