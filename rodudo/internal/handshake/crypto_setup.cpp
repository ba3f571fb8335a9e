/*
 * Holds the parts of the handshake that do not depend on a particular state machine: merging
 * outputs, trying keys on a packet, picking a sealer by level, and a file-backed credential cache.
 * The key helpers borrow the AEAD pointers they are given and treat null as keys not made yet. The
 * cache maps a host and entry to one file, checks the host name before touching the disk, and
 * creates files in the same private mode that reading demands.
 */
#include "rodudo/internal/handshake/crypto_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"

namespace rodudo::handshake {

using common::Fail;
using common::Result;

// Order is kept, with the other output's data and levels following this one's; once complete is
// set, a later merge cannot clear it.
void HandshakeOutput::Append(HandshakeOutput other) {
  for (auto& d : other.send) send.push_back(std::move(d));
  new_levels.insert(new_levels.end(), other.new_levels.begin(), other.new_levels.end());
  complete = complete || other.complete;
}

Result<OpenResult> OpenWithFallback(std::span<const OpenRung> rungs, std::span<uint8_t> dst,
                                    std::span<const uint8_t> src, protocol::PacketNumber pn,
                                    std::span<const uint8_t> ad) {
  // Stays empty if every rung is null, which separates having no keys from having keys that
  // failed.
  std::optional<common::Error> last;
  for (const OpenRung& rung : rungs) {
    if (rung.aead == nullptr) continue;
    auto r = rung.aead->Open(dst, src, pn, ad);
    if (r) return OpenResult{*r, rung.level};
    if (rung.final_on_failure) return Fail(r.error());
    last = r.error();
  }
  if (last) return Fail(*last);
  return Fail("CryptoSetup: no keys to open a packet");
}

Result<Sealer*> GquicSealerForLevel(std::string_view who, protocol::EncryptionLevel l, const GquicSealers& sealers) {
  auto have = [&](crypto::AEAD* aead, const char* name) -> Result<Sealer*> {
    if (aead == nullptr) return Fail(std::string(who) + ": no " + name);
    return aead;
  };
  switch (l) {
    case protocol::EncryptionUnencrypted: return have(sealers.null, "nullAEAD");
    case protocol::EncryptionSecure: return have(sealers.secure, "secureAEAD");
    case protocol::EncryptionForwardSecure: return have(sealers.forward_secure, "forwardSecureAEAD");
    case protocol::EncryptionDisabled: return have(sealers.disable, "disableAEAD");
    default: return Fail(std::string(who) + ": no encryption level specified");
  }
}

namespace {

// A host name usable inside a cache file name.
bool SafeForFileName(const std::string& host) {
  // The two dot names and the separators are refused because the host is appended to a path.
  if (host.empty() || host == "." || host == ".." || host.size() > 253) return false;
  for (char c : host) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

class FileHandshakeCache final : public HandshakeCache {
 public:
  // Without the dot, an empty directory would make Path start with a slash and point at the
  // filesystem root.
  explicit FileHandshakeCache(std::string dir) : dir_(dir.empty() ? "." : std::move(dir)) {}

  [[nodiscard]] Result<Bytes> Read(const std::string& host, Entry entry) override {
    if (!SafeForFileName(host)) return Fail("handshake cache: host name unusable in a file name");
    const std::string path = Path(host, entry);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Saved first, as later library calls may overwrite errno.
      const int err = errno;
      const std::string text = std::strerror(err);
      if (err == ENOENT) return Fail(common::Error("open " + path + ": " + text, common::ErrorKind::kEndOfInput));
      LOG_INFO("error when opening handshake cache {}: {}", path, text);
      return Fail("open " + path + ": " + text);
    }
    struct stat st;
    // Checks the opened descriptor rather than the path, so the result applies to the very file
    // being read. The size limit is 1 MiB, and any group or other permission bit disqualifies the
    // file: 0600 passes, 0644 does not.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1 << 20 || (st.st_mode & 077) != 0) {
      ::close(fd);
      return Fail("handshake cache " + path + ": not a private regular file");
    }
    Bytes out(size_t(st.st_size));
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::read(fd, out.data() + off, out.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fd);
    // The file may have shrunk since its size was taken, so only the bytes actually read are kept.
    out.resize(off);
    return out;
  }

  // Mode 0600, never replacing a file; errors of the write itself are ignored.
  void Write(const std::string& host, Entry entry, std::span<const uint8_t> data) override {
    if (!SafeForFileName(host)) return;
    const std::string path = Path(host, entry);
    // O_EXCL makes the existence check and the creation one atomic step, so two connections
    // storing the same entry cannot both write it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno != EEXIST) LOG_INFO("Cannot write cache to {}", path);
      return;
    }
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, std::min<size_t>(4096, data.size() - off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fd);
  }

 private:
  std::string Path(const std::string& host, Entry entry) const {
    // The enum value indexes the prefix table, so the two must keep the same order; kCert for host
    // "a" in "." gives "./cache_cert_a".
    return dir_ + "/" + kCacheFilePrefixes[static_cast<int>(entry)] + host;
  }

  const std::string dir_;
};

}  // namespace

std::unique_ptr<HandshakeCache> NewFileHandshakeCache(std::string dir) {
  return std::make_unique<FileHandshakeCache>(std::move(dir));
}

}  // namespace rodudo::handshake
