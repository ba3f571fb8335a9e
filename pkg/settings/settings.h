// pathwarden's own settings: the folders it works in, the daemon settings ("sdk_config.json")
// and the log settings ("log_config.json"). Both files are read once at start; a missing,
// unreadable or malformed file never stops the daemon: the defaults apply and a warning says why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pkg::settings {

// Every file and folder the daemon uses, in one record so tests can point it at temp folders.
struct Paths {
  std::string config_dir = "/usr/local/etc/mp-strandway";
  std::string data_dir = "/usr/local/etc/mp-strandway/data";
  std::string lock_dir = "/var/mp-strandway/data";
  std::string proc_dir = "/proc";          // the process table
  std::string proc_sys_dir = "/proc/sys";  // kernel parameters
  std::string sys_class_net = "/sys/class/net";

  std::string SdkConfigFile() const { return config_dir + "/sdk_config.json"; }
  std::string LogConfigFile() const { return config_dir + "/log_config.json"; }
  std::string SysctlFile() const { return config_dir + "/sysctl.conf"; }
  std::string IfNameFile() const { return config_dir + "/mp_client_ifname.conf"; }
  std::string ExtendFile() const { return config_dir + "/mp_client_extend.conf"; }
  std::string StatusPortFile() const { return config_dir + "/quic_client.json"; }
  std::string RouteConfigFile() const { return config_dir + "/mp_route.json"; }
  std::string MetricConfigFile() const { return config_dir + "/metric.json"; }
  std::string ClientConfigFile() const { return data_dir + "/mp_client.json"; }
  std::string UuidFile() const { return data_dir + "/mp_client_uuid.conf"; }
  std::string CallbackFile() const { return data_dir + "/mp_callback.json"; }
  // The cores this daemon started and has not reaped yet, one PID a line.
  std::string CorePidFile() const { return lock_dir + "/mp-strandway.pid"; }
};

// The daemon settings.
struct SdkConfig {
  std::string Env = "prod";       // "env": prod, pre, test (dev: canned diagnosis replies)
  bool EnableMockRoutes = false;  // "ENABLE_MOCK_ROUTES"
  bool EnableTestWeb = false;     // "ENABLE_TEST_WEB"
  int64_t ProgRetryInterval = 5;  // "PROG_RETRY_INTERVAL", seconds (the supervisor uses >= 1)
  std::string IP = "127.0.0.1";   // "ip" of the REST API
  std::string Port = "9801";      // "port" of the REST API, as text
  // "apiTokenFile": the bearer token that non-loopback clients must send; required (mode 0600)
  // before the REST API listens on a non-loopback address.
  std::string ApiTokenFile;
  // "coreProgram": the program file of mp-strandway.
  std::string CoreProgram = "/usr/local/bin/mp-strandway/mp-strandway";
  // "regHostProd", "regHostPre", "regHostTest": registration REST hosts by environment; an empty
  // host leaves the registration base URL empty.
  std::string RegHostProd;
  std::string RegHostPre;
  std::string RegHostTest;
  // "testProbeAddr": probe address (host:port) of the core's test mode when PROBE_ADDR is unset.
  std::string TestProbeAddr;
  // "caFile": CA bundle for the daemon's TLS clients; empty uses the system roots.
  std::string CaFile;
  // "stopDrainSeconds": how long a stop waits for the callback component to drain.
  int64_t StopDrainSeconds = 10;
  // "controllerProd", "controllerTest", "controllerPre", "controllerIntl": host:port of the
  // cloud controller by registerEnv (port 9300 in deployments); an empty one means no control
  // stream.
  std::string ControllerProd;
  std::string ControllerTest;
  std::string ControllerPre;
  std::string ControllerIntl;
  // "controllerHeartbeatSeconds": the control stream is opened again when no heartbeat came for
  // longer than this (values below 1 give the default).
  int64_t ControllerHeartbeatSeconds = 30;
  // "wgProgram", "wgQuickProgram": the WireGuard tools.
  std::string WgProgram = "/usr/local/bin/mp-strandway/wg";
  std::string WgQuickProgram = "/usr/local/bin/mp-strandway/wg-quick";

  bool operator==(const SdkConfig&) const = default;
};

// The log settings.
struct LogConfig {
  std::string LogLevel = "info";    // "logLevel"
  bool AutoUpload = false;          // "autoUpload"
  int32_t UploadInterval = 10;      // "uploadInterval", minutes
  std::string LogDir = "/var/log";  // "logDir"
  std::string RegCenterUrl;         // derived from Env; empty when the file was not read

  bool operator==(const LogConfig&) const = default;
};

// Reads the daemon settings from `path`. Missing file: defaults, silently. Unreadable or
// malformed: a warning ("open sdk config file failed: %v", "read sdk config file failed: %v",
// "Unmarshal sdk config json failed: %v") and defaults. After a good decode
// PROG_RETRY_INTERVAL 0 becomes 5, a blank ip, port or env its default, and a negative
// stopDrainSeconds 0.
SdkConfig LoadSdkConfig(const std::string& path);

// Reads the log settings; needs the daemon settings for the registration base URL.
LogConfig LoadLogConfig(const std::string& path, const SdkConfig& sdk);

// Checks a log folder: absolute, created when missing (0755), a directory, writable.
// Errors: "must be an absolute path", "failed to create directory: %v",
// "failed to stat directory after creation: %v", "failed to stat directory: %v",
// "not a directory", "no write permission: %v".
[[nodiscard]] common::Result<void> ValidateLogDir(const std::string& dir);

// True for the accepted level names, compared without regard to case: panic, fatal, error,
// warn, warning, info, debug, trace.
bool IsLogLevelName(std::string_view level);

// "%+v" of the daemon settings, as the start-up logs it.
std::string Describe(const SdkConfig& c);

}  // namespace pkg::settings
