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

// The server handshake: reads hellos from HandleCryptoData, answers an incomplete one with a
// REJ (level 1) and the complete one with the SHLO (sealed at level 2), announcing level 2 and
// then 3 (4 with NENC "client"); data after the SHLO is not read. The first packet opened with
// the forward-secure (or disable) keys completes the handshake (OpenResult::complete).
[[nodiscard]] common::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetup(
    protocol::ConnectionID conn_id, RemoteAddress remote, protocol::VersionNumber version,
    std::shared_ptr<ServerConfig> scfg, std::shared_ptr<ConnectionParametersManager> params,
    std::vector<protocol::VersionNumber> supported_versions, AcceptSTKCallback accept_stk);

}  // namespace rodudo::handshake
