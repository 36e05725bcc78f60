// SPDX-License-Identifier: MIT
// Property-list values and their JSON form.
#include <charconv>

#include "platform/foundation.h"

// The pointer refers to the value inside this object, and a later set() may replace or move it. A
// missing key and a value that is no dictionary both give null.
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
  // New keys go to the end, so appendValue writes them in the order they were first set.
  dictionary_.push_back(Entry{std::move(key), std::move(value)});
}

namespace {

// Hand-written: the Debian JSON libraries do not escape '/', which the
// report's readers get from us, and report bad input by exception, which we
// build without.
bool appendString(Data& out, const std::string& text) {
  // Checked before the opening quote, so a refused string adds nothing to out.
  if (!IsValidUTF8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below.
    unsigned char c = static_cast<unsigned char>(ch);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '/': escape = "\\/"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    if (escape) {
      out.insert(out.end(), escape, escape + 2);
    } else if (c < 0x20) {
      const char hex[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.insert(out.end(), hex, hex + sizeof hex);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return true;
}

void appendText(Data& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Writes depth first by calling itself for nested values. One bad string makes every enclosing
// call return false and leaves out partly written, so the caller must discard it.
bool appendValue(Data& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      appendText(out, "null");
      return true;
    case Value::Kind::Boolean:
      appendText(out, value.boolean() ? "true" : "false");
      return true;
    case Value::Kind::Integer: {
      // A 64-bit integer takes at most 20 characters with its sign; to_chars adds no NUL, so the
      // end it returns sets the length.
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, value.integer()).ptr;
      out.insert(out.end(), digits, end);
      return true;
    }
    case Value::Kind::String:
      return appendString(out, value.string());
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendValue(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::Kind::Dictionary: {
      out.push_back('{');
      bool first = true;
      for (const Value::Entry& entry : value.dictionary()) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendString(out, entry.key)) return false;
        out.push_back(':');
        if (!appendValue(out, entry.value)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

// options: the output is always compact; no option changes it.
std::optional<Data> JSONSerialization::dataWithJSONObject(const Value& object,
                                                          int /*options*/) {
  // A bare string, number, boolean or null is refused at the top level, though each may appear
  // inside an array or dictionary.
  if (!object.isArray() && !object.isDictionary()) return std::nullopt;
  Data out;
  if (!appendValue(out, object)) return std::nullopt;
  return out;
}
