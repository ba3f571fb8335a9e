// The seam to device registration: what the main process and a tunnel child ask of it. The
// registration client itself lives elsewhere; until it is linked the program has none and a
// public-mode start without a token fails.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "mpcore/cmd/client_config.h"

namespace mpcore::accstart {

// What one registration gives.
struct Access {
  std::string Token;
  std::string AuthCode;  // the plug-in authorisation code
  std::string RealAddr;
  std::vector<std::string> PublicAddrs;  // public addresses of the access points, in order
  std::vector<std::string> ProbeAddrs;   // probe addresses of the detect access points
};

class Registrar {
 public:
  virtual ~Registrar() = default;
  // The registration environment (`RegEnv`) whose servers the calls below use.
  virtual void SelectEnvironment(int regEnv) { (void)regEnv; }
  // Activates the device by vendor and serial number; the new data key on success.
  [[nodiscard]] virtual common::Result<std::string> ActivateDevice(const std::string& vendor,
                                                                   const std::string& sn) = 0;
  // Whether every public address is to be used; a failure counts as off.
  virtual bool MultiOperatorEnabled(const std::string& dataKey) = 0;
  // Registers with the data key and UUID of `config` (then per interface when that gives no
  // token). An Access without a token is returned as an error.
  [[nodiscard]] virtual common::Result<Access> Register(const cmd::ClientConfig& config, bool recommend) = 0;
};

}  // namespace mpcore::accstart
