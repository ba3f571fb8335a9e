// The server side of the gQUIC crypto handshake: the peer the client expects. Used by tests
// and the test gateway.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "rodudo/internal/handshake/cookie_generator.h"
#include "rodudo/internal/handshake/crypto_setup.h"
#include "rodudo/internal/handshake/server_config.h"

namespace rodudo::handshake {

// Decides whether a client's source-address token is accepted.
using AcceptSTKCallback = std::function<bool(const RemoteAddress& client, const std::optional<Cookie>& cookie)>;

// The server's refusals of a hello that carries FHL2 or NSTP (code 34). The session answers
// these two with a public reset instead of a CONNECTION_CLOSE; IsExperimentRefusal recognises
// them, wrapped or not.
common::Error ErrHOLExperiment();
common::Error ErrNSTPExperiment();
bool IsExperimentRefusal(const common::Error& e);

// HandleCryptoStream reads hellos on the calling thread and returns once the SHLO is written
// (or with the first error). Open waits for the SHLO to be written before it reports the first
// forward-secure packet; that wait also ends when the handshake ends without a SHLO.
[[nodiscard]] common::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetup(
    protocol::ConnectionID conn_id, RemoteAddress remote, protocol::VersionNumber version,
    std::shared_ptr<ServerConfig> scfg, std::shared_ptr<CryptoStream> crypto_stream,
    std::shared_ptr<ConnectionParametersManager> params, std::vector<protocol::VersionNumber> supported_versions,
    AcceptSTKCallback accept_stk, std::shared_ptr<LevelQueue> aead_changed);

}  // namespace rodudo::handshake
