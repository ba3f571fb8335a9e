// Two crypto setups joined by an in-memory network of sealed packets, driven on one thread.
// Each side plays the session: it seals the crypto data a handshake asks to send at the level
// it names (the server's level-2 packets carry its diversification nonce), hands nonces to the
// client before opening, feeds opened crypto data back, keeps packets it cannot open yet and
// retries them whenever new keys are announced.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "rodudo/internal/handshake/crypto_setup.h"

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
  Side(CryptoSetup& setup, bool server, WallTime now) : setup_(setup), server_(server), now_(now) {}

  void Connect(Side* peer) { peer_ = peer; }

  // Takes the result of an input: records the error, or sends the crypto data and takes the
  // announced levels (retrying what could not be opened).
  void Apply(common::Result<HandshakeOutput> r) {
    if (!r) {
      if (!error) error = r.error();
      return;
    }
    for (auto& d : r->send) SendCrypto(d);
    for (auto l : r->new_levels) {
      levels_seen.push_back(l);
      retry_ = true;
    }
    if (r->complete) complete = true;
  }

  void Start() { Apply(setup_.Start(now_)); }

  // Opens and feeds everything waiting; true when anything happened.
  bool Process() {
    if (inbox_.empty() && !retry_) return false;
    std::deque<Packet> work;
    if (retry_) {
      work.swap(undecryptable_);
      retry_ = false;
    }
    while (!inbox_.empty()) {
      work.push_back(std::move(inbox_.front()));
      inbox_.pop_front();
    }
    for (auto& p : work) {
      if (error) return true;
      if (!server_ && !p.nonce.empty()) Apply(setup_.SetDiversificationNonce(p.nonce, now_));
      if (error) return true;
      Bytes out(p.sealed.size());
      auto r = setup_.Open(out, p.sealed, p.pn, p.header);
      if (!r) {
        undecryptable_.push_back(std::move(p));
        continue;
      }
      if (r->complete) complete = true;
      received.insert(received.end(), r->plaintext.begin(), r->plaintext.end());
      Apply(setup_.HandleCryptoData(r->plaintext, now_));
    }
    return true;
  }

  // Seals application data with the best sealer.
  std::pair<protocol::EncryptionLevel, Bytes> SealApp(std::span<const uint8_t> data) {
    auto [level, sealer] = setup_.GetSealer();
    const protocol::PacketNumber pn = next_pn_++;
    Bytes header = {uint8_t(server_ ? 'S' : 'C'), uint8_t(pn), 0xAA};
    last_app_header_ = header;
    last_app_pn_ = pn;
    return {level, *sealer.Seal(data, pn, header)};
  }

  Bytes last_app_header_;
  protocol::PacketNumber last_app_pn_ = 0;
  // Changes crypto stream data before it is sealed (to play a tampering network).
  std::function<void(Bytes&)> tamper;
  // Crypto stream bytes this side received, in order.
  Bytes received;
  std::vector<protocol::EncryptionLevel> levels_seen;
  bool complete = false;
  std::optional<common::Error> error;

 private:
  void SendCrypto(CryptoData& d) {
    if (tamper) tamper(d.data);
    auto sealer = setup_.GetSealerWithEncryptionLevel(d.level);
    ASSERT_TRUE(sealer.has_value()) << sealer.error().message();
    Packet p;
    p.pn = next_pn_++;
    p.level = d.level;
    if (server_ && d.level == protocol::EncryptionSecure) {
      auto nonce = setup_.DiversificationNonce();
      ASSERT_TRUE(nonce.has_value());
      p.nonce.assign(nonce->begin(), nonce->end());
    }
    p.header = {uint8_t(server_ ? 'S' : 'C'), uint8_t(p.pn)};
    p.header.insert(p.header.end(), p.nonce.begin(), p.nonce.end());
    auto sealed = (*sealer)->Seal(d.data, p.pn, p.header);
    ASSERT_TRUE(sealed.has_value());
    p.sealed = std::move(*sealed);
    peer_->inbox_.push_back(std::move(p));
  }

  CryptoSetup& setup_;
  const bool server_;
  const WallTime now_;
  Side* peer_ = nullptr;
  protocol::PacketNumber next_pn_ = 1;
  std::deque<Packet> inbox_, undecryptable_;
  bool retry_ = false;
};

// Starts both sides and moves packets until nothing moves any more.
inline void Pump(Side& client, Side& server) {
  server.Start();
  client.Start();
  for (int guard = 0; guard < 1000; ++guard) {
    const bool a = server.Process();
    const bool b = client.Process();
    if (!a && !b) return;
  }
  ADD_FAILURE() << "handshake did not settle";
}

}  // namespace rodudo::handshake::testing
