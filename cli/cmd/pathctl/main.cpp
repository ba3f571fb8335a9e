// pathctl: command-line client of the SDK daemon's REST API.
#include "cli/cli/root.h"

int main(int argc, char** argv) { return cli::cli::Main(argc, argv); }
