// The client side of the gQUIC crypto handshake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rodudo/internal/crypto/cert_manager.h"
#include "rodudo/internal/crypto/key_derivation.h"
#include "rodudo/internal/handshake/crypto_setup.h"

namespace rodudo::handshake {

using QuicCryptoKeyDerivationFunction = std::function<decltype(crypto::DeriveQuicCryptoAESKeys)>;

// Makes a client handshake; nothing is sent before Start. `tls` configures the chain check
// (roots, server name; its validity time is the `now` of the current input unless `time_unix`
// is set); `negotiated_versions` are the versions a version negotiation offered (empty when
// there was none). `cache` (may be null) keeps the server's credentials when
// `transport.CacheHandshake` is set; it must outlive the handshake.
//
// Start sends the first hello; every message the server sends on the crypto stream and every
// diversification nonce may make the client send its next hello (at most three in all) or
// install new keys: level 2 once the server is verified and its first nonce arrived, then 3
// (or 4 with encryption off) with the SHLO, which completes the handshake.
std::unique_ptr<CryptoSetup> NewCryptoSetupClient(const std::string& hostname, protocol::ConnectionID conn_id,
                                                  protocol::VersionNumber version, crypto::TLSConfig tls,
                                                  std::shared_ptr<ConnectionParametersManager> params,
                                                  TransportParameters transport,
                                                  std::vector<protocol::VersionNumber> negotiated_versions,
                                                  HandshakeCache* cache = nullptr,
                                                  const crypto::CertCompression& compression = crypto::CertCompression::Default());

}  // namespace rodudo::handshake
