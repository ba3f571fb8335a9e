/*
 * Turns the command line and the files it names into one checked Settings value, stopping at the
 * first problem with a message that names the flag or file. ParseSettings drives the rest: it
 * parses the flags, then the listen list, then sends each file through ReadFileBounded, so size
 * and mode are checked before any content is parsed. Durations, port and log level are checked
 * last, so a bad file is reported ahead of them. Usage builds the same Flags, which keeps the help
 * text and the accepted flags the same.
 */
#include "gateway/options.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/flags.h"
#include "common/log.h"
#include "common/text.h"
#include "mpcore/control/service.h"

namespace gateway {

namespace {

// Also keeps the length within an int, which the cast in PemCertificates relies on.
constexpr size_t kMaxPemBytes = 1 << 20;
constexpr size_t kMaxSmallFile = 64 << 10;
// Bounds the token file as well as the hosts file.
constexpr size_t kMaxHostsFile = 4 << 20;
// The error text in ParseListen spells this number out; change both together.
constexpr size_t kMaxListen = 16;

// Each member registers its flag while it is initialised and keeps the pointer it gets back.
// Members are initialised in declaration order, so set must stay first. A copy would carry the
// pointers of the first object, so the struct is used in place.
struct Flags {
  common::FlagSet set{"mpgateway"};
  std::string* listen = set.String("listen", "0.0.0.0:4433",
                                   "UDP `addresses` of the server role, separated by commas");
  std::string* chain = set.String("chain", "", "certificate chain `file` (PEM, leaf first)");
  std::string* key = set.String("key", "", "private key `file` of the leaf (PEM, mode 0600)");
  std::string* tokens = set.String("tokens", "", "`file` of accepted device tokens, one a line (mode 0600)");
  std::string* keyTriple = set.String("key-triple", "",
                                      "`file` with the key ID, cipher text and signature key authentication "
                                      "accepts, one a line (mode 0600)");
  std::string* sign = set.String("sign", "", "obfuscation sign `file` shared with the devices (mode 0600)");
  std::string* hosts = set.String("hosts", "", "hosts `file` name lookups answer from");
  bool* ppv2 = set.Bool("ppv2", false, "send a PROXY v2 header to targets of devices no report has bound");
  bool* toa = set.Bool("toa", false, "dial targets of devices no report has bound with the client-address option");
  bool* blockPrivate = set.Bool("block-private", true, "refuse private and reserved target addresses");
  bool* tlsVariant = set.Bool("tls-variant", false, "also offer the TLS handshake variant (version 101)");
  common::Duration* udpIdle = set.Duration("udp-idle", std::chrono::seconds(60),
                                           "a relayed UDP flow ends after this long without a datagram");
  common::Duration* headerTimeout = set.Duration("header-timeout", std::chrono::seconds(10),
                                                 "a stream that sends no relay header in this long is closed");
  // Signed and wide, so that -1 and values beyond the port range reach the check in ParseSettings.
  int64_t* cmdPort = set.Int("cmd-port", kDefaultCommandPort,
                             "TCP `port` of the debug command socket on 127.0.0.1 (0: a free port, -1: none)");
  std::string* logLevel = set.String("log-level", "info", "`level`: error, warn, info, debug or trace");
};

// Returns a view into its input. Dropping '\r' lets files with CRLF line ends work, since Lines
// cuts at '\n' only.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The views point into text, which must outlive them. Empty lines are kept, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

common::Result<std::vector<common::conn::Endpoint>> ParseListen(std::string_view text) {
  std::vector<common::conn::Endpoint> out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view one = Trim(text.substr(0, comma));
    // Catches an empty flag, a doubled comma and a trailing one, which leaves an empty rest for
    // one more round.
    if (one.empty()) return common::Fail("-listen: empty address");
    auto ep = mpcore::control::ParseHostPort(one);
    if (!ep) return common::Fail("-listen " + std::string(one) + ": " + ep.error().Text());
    out.push_back(*ep);
    // Checked inside the loop, so a long list stops at its 17th address.
    if (out.size() > kMaxListen) return common::Fail("-listen: more than 16 addresses");
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

common::Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes, bool secret) {
  struct stat st {};
  // Follows symbolic links, so the checks below apply to the file a link points to.
  if (::stat(path.c_str(), &st) != 0) return common::Fail(path + ": " + std::strerror(errno));
  // Opening a pipe could block, and the size of a device says nothing about how much it would
  // deliver.
  if (!S_ISREG(st.st_mode)) return common::Fail(path + ": not a regular file");
  // Refuses every permission bit for group and others: 0640 & 077 leaves 040 and fails, while 0600
  // leaves 0.
  if (secret && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return common::Fail(path + ": mode " + mode + " lets others read it; want 0600");
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return common::Fail(path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(path + ": cannot be opened");
  std::string out;
  // One byte more than allowed, so a file that grew after the stat shows up as too large and is
  // not silently cut. A short read is the normal case; gcount gives the real length.
  out.resize(maxBytes + 1);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  if (out.size() > maxBytes) return common::Fail(path + ": larger than " + std::to_string(maxBytes) + " bytes");
  return out;
}

common::Result<std::vector<Bytes>> PemCertificates(const std::string& pem) {
  // The BIO reads the string's memory without copying it, so pem must stay unchanged until the
  // loop is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return common::Fail("out of memory");
  std::vector<Bytes> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(x, &X509_free);
    // With a null output this only returns the length; the second call writes the bytes.
    const int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0) return common::Fail("certificate cannot be encoded");
    Bytes der(static_cast<size_t>(len));
    // i2d_X509 moves the pointer past what it wrote, so it is given a separate one.
    uint8_t* p = der.data();
    i2d_X509(cert.get(), &p);
    out.push_back(std::move(der));
  }
  // Left in the thread's queue, it could be mistaken for the failure of a later OpenSSL call.
  ERR_clear_error();  // the end of the text reads as an error
  if (out.empty()) return common::Fail("no certificate in the PEM text");
  return out;
}

// Duplicates collapse in the set. A line that starts with '#' is a comment, so a token cannot
// begin with that character.
std::set<std::string> ParseTokens(std::string_view text) {
  std::set<std::string> out;
  for (std::string_view line : Lines(text)) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    out.emplace(line);
  }
  return out;
}

// The order of the lines decides which part is which. Blank lines are dropped, but there are no
// comments here: a '#' line counts as one of the three.
common::Result<mpcore::control::PrivateAuthArgs> ParseKeyTriple(std::string_view text) {
  std::vector<std::string> parts;
  for (std::string_view line : Lines(text)) {
    line = Trim(line);
    if (!line.empty()) parts.emplace_back(line);
  }
  if (parts.size() != 3) return common::Fail("want three lines: key ID, cipher text, signature");
  return mpcore::control::PrivateAuthArgs{parts[0], parts[1], parts[2]};
}

std::string Usage() {
  // Constructing Flags registers the flags; nothing is parsed.
  Flags f;
  return f.set.UsageText();
}

common::Result<Settings> ParseSettings(std::span<const std::string> args) {
  Flags f;
  if (auto r = f.set.Parse(args); !r) return std::unexpected(r.error());
  if (f.set.NArg() != 0) return common::Fail("unexpected argument: " + f.set.Arg(0));
  Settings s;
  auto listen = ParseListen(*f.listen);
  if (!listen) return std::unexpected(listen.error());
  s.listen = std::move(*listen);

  if (f.chain->empty() || f.key->empty()) return common::Fail("-chain and -key are required");
  // The chain is public, so its mode is not checked, unlike that of the key below.
  auto chainPem = ReadFileBounded(*f.chain, kMaxPemBytes, false);
  if (!chainPem) return std::unexpected(chainPem.error());
  auto chain = PemCertificates(*chainPem);
  if (!chain) return common::Fail(*f.chain + ": " + chain.error().Text());
  s.chainDer = std::move(*chain);
  auto key = ReadFileBounded(*f.key, kMaxPemBytes, true);
  if (!key) return std::unexpected(key.error());
  // Kept as PEM text; whether it fits the chain is found out in Gateway::Start.
  s.keyPem = std::move(*key);

  if (!f.tokens->empty()) {
    auto t = ReadFileBounded(*f.tokens, kMaxHostsFile, true);
    if (!t) return std::unexpected(t.error());
    s.control.tokens = ParseTokens(*t);
  }
  if (!f.keyTriple->empty()) {
    auto t = ReadFileBounded(*f.keyTriple, kMaxSmallFile, true);
    if (!t) return std::unexpected(t.error());
    auto triple = ParseKeyTriple(*t);
    if (!triple) return common::Fail(*f.keyTriple + ": " + triple.error().Text());
    s.control.riruzeKey = std::move(*triple);
  }
  if (!f.sign->empty()) {
    auto t = ReadFileBounded(*f.sign, kMaxSmallFile, true);
    if (!t) return std::unexpected(t.error());
    std::string_view v = *t;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    if (v.empty()) return common::Fail(*f.sign + ": empty sign");
    s.sign.assign(v.begin(), v.end());
  }
  if (!f.hosts->empty()) {
    auto t = ReadFileBounded(*f.hosts, kMaxHostsFile, false);
    if (!t) return std::unexpected(t.error());
    auto hosts = mpcore::control::ParseHosts(*t);
    if (!hosts) return common::Fail(*f.hosts + ": " + hosts.error().Text());
    s.control.hosts = std::move(*hosts);
  }
  s.ppv2 = *f.ppv2;
  s.toa = *f.toa;
  s.blockPrivate = *f.blockPrivate;
  s.tlsVariant = *f.tlsVariant;
  // Zero is refused too, so it cannot be used to mean "no limit".
  if (*f.udpIdle <= common::Duration::zero()) return common::Fail("-udp-idle must be positive");
  if (*f.headerTimeout <= common::Duration::zero()) return common::Fail("-header-timeout must be positive");
  s.udpIdle = *f.udpIdle;
  s.headerTimeout = *f.headerTimeout;
  // Must come before the cast below, which would turn 65536 into 0, the request for a free port.
  if (*f.cmdPort < -1 || *f.cmdPort > 65535) return common::Fail("-cmd-port must be -1 or a port");
  // An unset port means no command socket, while 0 stays a value and lets the system choose.
  if (*f.cmdPort == -1) {
    s.commandPort.reset();
  } else {
    s.commandPort = static_cast<uint16_t>(*f.cmdPort);
  }
  // Checked here so that a wrong name stops the start; the text itself is stored and main parses
  // it again.
  if (auto l = common::log::ParseLevel(*f.logLevel); !l) return common::Fail("-log-level: " + l.error().Text());
  s.logLevel = *f.logLevel;
  return s;
}

}  // namespace gateway
