/*
 * Hands the command line to synprobe::Main and returns its exit status.
 */
#include "synprobe/app.h"

int main(int argc, char** argv) { return synprobe::Main(argc, argv); }
