// Product version, repository version and build time, stamped when the build is configured.
#pragma once

#include <string>

namespace common {

extern const char* const kProductVersion;
extern const char* const kRepoVersion;
extern const char* const kBuildTime;

// "%s [%s; %s]": the daemons' version line.
std::string DaemonVersionLine();
// "%s; %s; %s": the probe tools' version line.
std::string ToolVersionLine();

}  // namespace common
