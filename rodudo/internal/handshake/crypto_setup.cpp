#include "rodudo/internal/handshake/crypto_setup.h"

#include <string>

namespace rodudo::handshake {

common::Result<std::shared_ptr<Sealer>> GquicSealerForLevel(std::string_view who,
                                                                  protocol::EncryptionLevel l,
                                                                  const GquicSealers& sealers) {
  auto have = [&](const std::shared_ptr<crypto::AEAD>& aead,
                  const char* name) -> common::Result<std::shared_ptr<Sealer>> {
    if (!aead) return common::Fail(std::string(who) + ": no " + name);
    return std::shared_ptr<Sealer>(aead);
  };
  switch (l) {
    case protocol::EncryptionUnencrypted: return std::shared_ptr<Sealer>(sealers.null);
    case protocol::EncryptionSecure: return have(sealers.secure, "secureAEAD");
    case protocol::EncryptionForwardSecure: return have(sealers.forward_secure, "forwardSecureAEAD");
    case protocol::EncryptionDisabled: return have(sealers.disable, "disableAEAD");
    default: return common::Fail(std::string(who) + ": no encryption level specified");
  }
}

}  // namespace rodudo::handshake
