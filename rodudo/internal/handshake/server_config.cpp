/*
 * Builds the server's SCFG message and turns a received one into the client's state. On the
 * server, New draws the key pair, ID and orbit once, and Get encodes them again on each call, also
 * for Sign. On the client, parseServerConfig checks the entries in a fixed order, uses the
 * position of C255 in KEXS to pick the key at the same position in PUBS, and derives the shared
 * secret from it. The caller receives a config only after all checks have passed, so a partly
 * filled one never gets out.
 */
#include "rodudo/internal/handshake/server_config.h"


#include "common/random.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {

using common::Fail;
using common::Result;

Result<std::shared_ptr<ServerConfig>> ServerConfig::New(std::shared_ptr<crypto::CertChain> chain) {
  auto kex = crypto::NewCurve25519KEX();
  if (!kex) return Fail(kex.error());
  Bytes id(16), obit(8);
  if (!common::CryptoRandomFill(id) || !common::CryptoRandomFill(obit)) return Fail("server config: random source failed");
  return std::make_shared<ServerConfig>(std::move(*kex), std::move(chain), std::move(id), std::move(obit));
}

Bytes ServerConfig::Get() const {
  HandshakeMessage m{TagSCFG, {}};
  m.data[TagSCID] = ID;
  m.data[TagKEXS] = {'C', '2', '5', '5'};
  m.data[TagAEAD] = {'A', 'E', 'S', 'G'};
  // The prefix is the key length in three little-endian bytes, 0x20 = 32. It is fixed, so the
  // public key appended below has to be exactly 32 bytes long.
  Bytes pubs = {0x20, 0x00, 0x00};
  const auto pub = kex_->PublicKey();
  pubs.insert(pubs.end(), pub.begin(), pub.end());
  m.data[TagPUBS] = std::move(pubs);
  m.data[TagOBIT] = obit_;
  // Eight 0xFF bytes are the largest 64-bit expiry; the client's parser cuts it down to 2^62 - 1,
  // which still lies far beyond any real clock.
  m.data[TagEXPY] = Bytes(8, 0xFF);
  return m.Serialize();
}

Result<Bytes> ServerConfig::Sign(const std::string& sni, std::span<const uint8_t> chlo) const {
  return certChain_->SignServerProof(sni, chlo, Get());
}

Result<Bytes> ServerConfig::GetCertsCompressed(const std::string& sni, std::span<const uint8_t> common_sets,
                                               std::span<const uint8_t> cached) const {
  return certChain_->GetCertsCompressed(sni, common_sets, cached);
}

bool serverConfigClient::IsExpired(int64_t now_unix) const {
  // The comparison is strict, so a config with expiry 100 is still usable at second 100 and
  // expired at 101.
  return expiry_unix < now_unix;
}

Result<std::shared_ptr<serverConfigClient>> parseServerConfig(std::span<const uint8_t> data) {
  utils::ByteReader r(data);
  auto msg = ParseHandshakeMessage(r);
  if (!msg) return Fail(msg.error());
  if (msg->tag != TagSCFG) return Fail("ServerConfig must have TagSCFG");
  auto cfg = std::make_shared<serverConfigClient>();
  // The input is kept as received because encoding the map again would sort the entries by tag and
  // could yield different bytes.
  cfg->raw.assign(data.begin(), data.end());
  const auto& d = msg->data;
  auto get = [&](Tag t) -> const Bytes* {
    auto it = d.find(t);
    return it == d.end() ? nullptr : &it->second;
  };
  using qerr::CryptoInvalidValueLength, qerr::CryptoMessageParameterNotFound, qerr::CryptoNoSupport;

  const Bytes* scid = get(TagSCID);
  if (!scid) return qerr::Fail(CryptoMessageParameterNotFound, "SCID");
  if (scid->size() != 16) return qerr::Fail(CryptoInvalidValueLength, "SCID");
  cfg->ID = *scid;

  const Bytes* kexs = get(TagKEXS);
  if (!kexs) return qerr::Fail(CryptoMessageParameterNotFound, "KEXS");
  if (kexs->size() % 4 != 0) return qerr::Fail(CryptoInvalidValueLength, "KEXS");
  // SIZE_MAX means not found. The position counts four-byte names, not bytes: with C255 as the
  // second name, at byte 4, pos is 1 and selects the second key in PUBS.
  size_t pos = SIZE_MAX;
  for (size_t i = 0; i + 4 <= kexs->size(); i += 4) {
    if (Bytes(kexs->begin() + long(i), kexs->begin() + long(i) + 4) == Bytes{'C', '2', '5', '5'}) {
      pos = i / 4;
      break;
    }
  }
  if (pos == SIZE_MAX) return qerr::Fail(CryptoNoSupport, "KEXS: Could not find C255, other key exchanges are not supported");

  const Bytes* aead = get(TagAEAD);
  if (!aead) return qerr::Fail(CryptoMessageParameterNotFound, "AEAD");
  if (aead->size() % 4 != 0) return qerr::Fail(CryptoInvalidValueLength, "AEAD");
  bool aesg = false;
  for (size_t i = 0; i + 4 <= aead->size(); i += 4) {
    if (Bytes(aead->begin() + long(i), aead->begin() + long(i) + 4) == Bytes{'A', 'E', 'S', 'G'}) aesg = true;
  }
  if (!aesg) return qerr::Fail(CryptoNoSupport, "AEAD");

  const Bytes* pubs = get(TagPUBS);
  if (!pubs) return qerr::Fail(CryptoMessageParameterNotFound, "PUBS");
  std::vector<Bytes> keys;
  size_t off = 0;
  // An entry needs a three-byte length and at least one key byte, so the loop stops with fewer
  // than four bytes left. Each length is checked against the rest before off advances, which keeps
  // off within the value and the subtraction from wrapping.
  while (pubs->size() - off >= 4) {
    const size_t len = size_t((*pubs)[off]) | size_t((*pubs)[off + 1]) << 8 | size_t((*pubs)[off + 2]) << 16;
    off += 3;
    if (len == 0 || len > pubs->size() - off) return qerr::Fail(CryptoInvalidValueLength, "PUBS");
    keys.emplace_back(pubs->begin() + long(off), pubs->begin() + long(off + len));
    off += len;
  }
  // KEXS and PUBS are parallel lists, so a name without a key at its position is as useless as a
  // missing entry.
  if (pos >= keys.size()) return qerr::Fail(CryptoMessageParameterNotFound, "KEXS not in PUBS");
  if (keys[pos].size() != 32) return qerr::Fail(CryptoInvalidValueLength, "PUBS");
  auto kex = crypto::NewCurve25519KEX();
  if (!kex) return Fail(kex.error());
  // The key pair is kept beside the secret because the secret was computed with it; the two belong
  // together and must not be replaced separately.
  cfg->kex = std::move(*kex);
  auto secret = cfg->kex->CalculateSharedKey(keys[pos]);
  if (!secret) return Fail(secret.error());
  cfg->sharedSecret = std::move(*secret);

  const Bytes* obit = get(TagOBIT);
  if (!obit) return qerr::Fail(CryptoMessageParameterNotFound, "OBIT");
  if (obit->size() != 8) return qerr::Fail(CryptoInvalidValueLength, "OBIT");
  cfg->obit = *obit;

  const Bytes* expy = get(TagEXPY);
  if (!expy) return qerr::Fail(CryptoMessageParameterNotFound, "EXPY");
  if (expy->size() != 8) return qerr::Fail(CryptoInvalidValueLength, "EXPY");
  uint64_t e = 0;
  for (int i = 0; i < 8; ++i) e |= uint64_t((*expy)[size_t(i)]) << (8 * i);
  // The cap comes before the signed cast. Without it, eight 0xFF bytes would turn into -1 and
  // IsExpired would report the config as expired at once.
  cfg->expiry_unix = int64_t(std::min<uint64_t>(e, (uint64_t(1) << 62) - 1));
  return cfg;
}

}  // namespace rodudo::handshake
