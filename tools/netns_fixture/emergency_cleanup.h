// Last-resort cleanup for test resources when the test process is interrupted (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) or aborts (SIGABRT): registered child processes are killed, registered files
// and directories removed and registered network namespaces unmounted and removed. Destructors
// do the ordinary cleanup; this covers the exits that skip them. The handler uses only
// async-signal-safe calls and re-raises the signal with its default action afterwards.
#pragma once

#include <sys/types.h>

#include <string>

namespace tools::netns::emergency {

// Installs the handlers once per process; later calls do nothing.
void InstallHandlers();

// Each Add returns a registration to pass to Remove, or -1 when the table (256 entries) is full
// or the text is longer than 127 bytes.
int AddProcess(pid_t pid);
int AddNamespace(const std::string& name);  // a name of `ip netns`
int AddFile(const std::string& path);       // unlinked
int AddDirectory(const std::string& path);  // removed after the files, when empty
void Remove(int registration);

}  // namespace tools::netns::emergency
