// The static test pages (setting ENABLE_TEST_WEB): files of one folder served for every path that
// no REST route takes. Folders are never listed, except the root, which serves index.html when
// present and a plain list of its entries otherwise.
#pragma once

#include <string>

#include "pkg/api/http_server.h"

namespace pkg::api {

// "web" beside the running program, or beside /usr/local/bin/mp-strandway/pathwarden when the
// program's path cannot be read.
std::string DefaultWebDir();

HttpHandler NewStaticHandler(std::string dir);

}  // namespace pkg::api
