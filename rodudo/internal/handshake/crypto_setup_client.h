// The client side of the gQUIC crypto handshake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rodudo/internal/crypto/cert_manager.h"
#include "rodudo/internal/crypto/key_derivation.h"
#include "rodudo/internal/handshake/crypto_setup.h"

namespace rodudo::handshake {

using QuicCryptoKeyDerivationFunction = std::function<decltype(crypto::DeriveQuicCryptoAESKeys)>;

// Makes a client handshake; no I/O happens here. `tls` configures the chain check (roots,
// server name); `negotiated_versions` are the versions a version negotiation offered (empty
// when there was none).
//
// HandleCryptoStream runs the handshake on the calling thread with one helper thread that
// reads messages; it returns with the first error, closes the crypto stream and joins the
// helper before returning. Open, the sealer getters and SetDiversificationNonce may be called
// from other threads at any time and never block on the handshake.
std::unique_ptr<CryptoSetup> NewCryptoSetupClient(const std::string& hostname, protocol::ConnectionID conn_id,
                                                  protocol::VersionNumber version,
                                                  std::shared_ptr<CryptoStream> crypto_stream, crypto::TLSConfig tls,
                                                  std::shared_ptr<ConnectionParametersManager> params,
                                                  std::shared_ptr<LevelQueue> aead_changed,
                                                  TransportParameters transport,
                                                  std::vector<protocol::VersionNumber> negotiated_versions,
                                                  const crypto::CertCompression& compression = crypto::CertCompression::Default());

// The prefix of the four handshake cache files plus the proof file ("cache_prof_").
inline constexpr const char* kCacheFilePrefixes[] = {"cache_sni_", "cache_stk_", "cache_cert_", "cache_scfg_",
                                                     "cache_prof_"};

}  // namespace rodudo::handshake
