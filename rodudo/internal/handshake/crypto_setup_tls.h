// The handshake of the TLS variant (version 101): TLS 1.3 over the crypto stream on OpenSSL
// memory BIOs; the 1-RTT keys come from the exporter.
#pragma once

#include <memory>
#include <string>

#include "rodudo/internal/crypto/cert_manager.h"
#include "rodudo/internal/handshake/crypto_setup.h"

namespace rodudo::handshake {

// Makes the TLS variant's handshake for either side. The server presents the certificates of
// `tls`; the client checks the server's chain against the configured roots (the system roots
// when none) and the host name. Fails when a certificate or key does not parse or the key
// does not belong to the certificate. The client's Start gives its first flight; each piece of
// crypto-stream data runs one engine step, whose output is sent at level 1. On completion the
// 1-RTT keys (level 3) are announced and the handshake is complete; certificates are checked
// at the `now` of the input.
[[nodiscard]] common::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupTLS(const std::string& hostname,
                                                                            protocol::Perspective perspective,
                                                                            protocol::VersionNumber version,
                                                                            const crypto::TLSConfig* tls);

}  // namespace rodudo::handshake
