// SPDX-License-Identifier: MIT
#include "base/fail.h"

#include <cstdlib>
#include <string>

#include "platform/foundation.h"

namespace vep {

void fail(std::string_view message, int status) {
  std::string line = "vepaudio: ";
  line += message;
  line += '\n';
  // One write of the whole line. If standard error cannot take it, the
  // process still ends with the status it was given.
  FileHandle::fileHandleWithStandardError().writeData(line);
  exit(status);
}

}  // namespace vep
