// The command line of mpgateway and the files it names, turned into the gateway's settings.
//
// Files holding secrets (the leaf key, the tokens, the obfuscation sign, the key triple) must
// not be readable or writable by group or others (mode 0600 or stricter); they are refused
// otherwise. Every file is bounded in size before it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/control/records.h"
#include "mpcore/control/service.h"

namespace gateway {

using Bytes = std::vector<uint8_t>;

// The command port when none is given.
inline constexpr uint16_t kDefaultCommandPort = 8288;

struct Settings {
  std::vector<common::conn::Endpoint> listen;  // UDP addresses of the server role
  std::vector<Bytes> chainDer;                 // leaf first
  std::string keyPem;
  mpcore::control::ControlConfig control;
  std::vector<uint8_t> sign;  // empty: clear addresses
  bool ppv2 = false;          // defaults for devices no report has bound
  bool toa = false;
  bool blockPrivate = true;
  bool tlsVariant = false;  // version 101 is offered too, with the same certificate and key
  common::Duration udpIdle = std::chrono::seconds(60);
  common::Duration headerTimeout = std::chrono::seconds(10);
  std::optional<uint16_t> commandPort = kDefaultCommandPort;  // none: no command socket
  std::string logLevel = "info";
};

// Parses the arguments after the program name and reads the files they name. The error of a
// bad flag reads as the flag parser words it; a file's error names the file. Help is the
// parser's help error.
[[nodiscard]] common::Result<Settings> ParseSettings(std::span<const std::string> args);
// The usage text.
std::string Usage();

// Reads a file of at most `maxBytes`; with `secret` set, a file open to group or others is
// refused with "PATH: mode 0NNN lets others read it; want 0600".
[[nodiscard]] common::Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes, bool secret);
// Every certificate of a PEM text, as DER, in order. Fails when there is none.
[[nodiscard]] common::Result<std::vector<Bytes>> PemCertificates(const std::string& pem);
// One token a line; blank lines and lines starting with '#' are skipped; spaces around are cut.
std::set<std::string> ParseTokens(std::string_view text);
// Three lines: key ID, cipher text, signature.
[[nodiscard]] common::Result<mpcore::control::PrivateAuthArgs> ParseKeyTriple(std::string_view text);

}  // namespace gateway
