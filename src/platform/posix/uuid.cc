// SPDX-License-Identifier: MIT
// Random UUIDs from libuuid.
#include <uuid/uuid.h>

#include <cstring>

#include "platform/foundation.h"

UUID UUID::random() {
  UUID uuid;
  uuid_generate_random(uuid.bytes_);
  return uuid;
}

std::string UUID::UUIDString() const {
  // Room for 36 characters and the NUL that uuid_unparse_upper writes after them; the NUL is left
  // out of the result.
  char text[37];
  uuid_unparse_upper(bytes_, text);
  return std::string(text, 36);
}

bool UUID::operator==(const UUID& other) const {
  return std::memcmp(bytes_, other.bytes_, sizeof bytes_) == 0;
}
