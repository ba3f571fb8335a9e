// The debug command socket of the main process and of a tunnel child, with what each process
// has of the objects its commands read.
#pragma once

#include <memory>
#include <string>

#include "mpcore/cmd/client_config.h"
#include "mpcore/cmd/debug_socket.h"

namespace mpcore::cmd {

// The sources of a process without acceleration client, metric service or user-space stack:
// "profiling" starts the profiling endpoint on 6061, "dumpMetricCfg" dumps the process's metric
// configuration store, everything else answers as missing.
std::shared_ptr<DebugSources> ProcessDebugSources();

// Starts the command socket on 127.0.0.1:port for the rest of the process, with the configured
// gateway list of `config` for "showConfig".
void StartProcessCliSock(const ClientConfig& config, int port,
                         std::shared_ptr<DebugSources> sources = ProcessDebugSources());

// For a process started as "tunstack <index>": reads the hand-over text from standard input,
// opens the child's command socket on `CLIBaseListenPort` + index + 1 when the text decodes, and
// puts the same text back as standard input for the child's own start-up. Returns false (and
// leaves the child to report the problem) when the text cannot be put back. `hook`, when given,
// receives the socket's sources, through which the child installs its own once it runs.
bool StartChildCliSock(const std::vector<std::string>& args,
                       std::shared_ptr<ForwardingDebugSources>* hook = nullptr);

}  // namespace mpcore::cmd
