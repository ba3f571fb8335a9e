/*
 * Reads the callback record afresh from its file on each call; a missing file yields a default
 * record, while a failed open is an error.
 */
#include "pkg/client/seams.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/utils/utils.h"

namespace pkg::client {

common::Result<model::Callback> FileCallback::GetCallback() {
  if (!utils::IsFileExists(file_)) return model::Callback{};
  std::ifstream in(file_, std::ios::binary);
  if (!in) return common::Fail("open " + file_ + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  return model::Decode<model::Callback>(buf.str(), true);
}

}  // namespace pkg::client
