// SPDX-License-Identifier: MIT
// Property-list values.
#include "platform/foundation.h"

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Dictionary) return nullptr;
  for (const Entry& entry : dictionary_) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

void Value::set(std::string key, Value value) {
  // A null value becomes an empty dictionary; any other kind keeps what it
  // holds and ignores the call.
  if (kind_ == Kind::Null) kind_ = Kind::Dictionary;
  if (kind_ != Kind::Dictionary) return;
  for (Entry& entry : dictionary_) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  dictionary_.push_back(Entry{std::move(key), std::move(value)});
}
