/*
 * Hands the process arguments to dgramprobe::Main and exits with its status.
 */
#include "dgramprobe/app.h"

int main(int argc, char** argv) { return dgramprobe::Main(argc, argv); }
