// pathwarden, the SDK daemon.
#include "pkg/cmd/pathwarden/daemon.h"

int main(int argc, char** argv) {
  return pkg::cmd::RunDaemon(argc, argv, pkg::settings::Paths{}, pkg::cmd::DefaultSeams());
}
