// SPDX-License-Identifier: MIT
// Foundation stand-in: the standard-stream file handles, UUIDs, a thread
// sleep, retained platform strings, and the property-list values that
// describe a capture device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Data = std::vector<uint8_t>;

// A file handle over one of the standard descriptors. The handles are
// process-wide and never closed.
class FileHandle {
 public:
  static FileHandle& fileHandleWithStandardInput();
  // A pipe on standard output is grown to hold 1 MiB where the system
  // allows, as the handle is first asked for.
  static FileHandle& fileHandleWithStandardOutput();
  static FileHandle& fileHandleWithStandardError();

  // Blocks until at least one byte is there or the input has ended; an empty
  // result means the end (a read error counts as the end too).
  Data availableData();

  // Writes everything, through EINTR and short writes; errors are not
  // reported.
  void writeData(std::string_view text);

  // Writes everything, through EINTR and short writes. Returns 0, or the
  // errno of the write that failed.
  int write(std::span<const uint8_t> contents);

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_;
};

// A random (version 4) UUID.
class UUID {
 public:
  static UUID random();
  // Canonical text: 36 characters, upper-case hexadecimal digits in groups of
  // 8-4-4-4-12.
  std::string UUIDString() const;
  bool operator==(const UUID& other) const;

 private:
  uint8_t bytes_[16] = {};
};

struct Thread {
  // Sleeps the whole interval, through signal interruptions.
  static void sleepForTimeInterval(double seconds);
};

// A retained, immutable platform string. Its text is always valid UTF-8:
// invalid bytes given to the constructor are replaced with U+FFFD.
struct CFStringObject;
using CFStringRef = const CFStringObject*;
CFStringRef CFStringCreateWithUTF8(std::string_view text);  // retain count 1
CFStringRef CFRetain(CFStringRef string);
void CFRelease(CFStringRef string);
std::string CFStringGetText(CFStringRef string);  // a copy of the text
// Strings created and not yet released in this process, for leak checks.
size_t CFStringLiveCount();

// Replaces every invalid UTF-8 sequence in text with U+FFFD.
std::string ValidUTF8(std::string_view text);
bool IsValidUTF8(std::string_view text);

// A property-list value: what the platform's dictionaries, arrays, strings
// and Booleans hold.
class Value {
 public:
  enum class Kind { Null, Boolean, String, Array, Dictionary };
  struct Entry;
  using Array = std::vector<Value>;
  using Dictionary = std::vector<Entry>;  // in insertion order

  // Defined below Entry: each constructs a Dictionary, whose element type
  // must be complete by then.
  Value();
  Value(bool b);
  // No numbers: an integer would otherwise turn into a Boolean.
  Value(int) = delete;
  Value(std::string s);
  Value(const char* s);
  Value(Array a);
  Value(Dictionary d);

  bool isBoolean() const { return kind_ == Kind::Boolean; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isDictionary() const { return kind_ == Kind::Dictionary; }

  bool boolean() const { return boolean_; }
  const std::string& string() const { return string_; }
  const Array& array() const { return array_; }
  const Dictionary& dictionary() const { return dictionary_; }

  // For a dictionary: the value of key, or null when absent.
  const Value* find(std::string_view key) const;
  // For a dictionary: sets key (replacing an earlier value).
  void set(std::string key, Value value);

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::string string_;
  Array array_;
  Dictionary dictionary_;
};

struct Value::Entry {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(bool b) : kind_(Kind::Boolean), boolean_(b) {}
inline Value::Value(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
inline Value::Value(const char* s) : kind_(Kind::String), string_(s) {}
inline Value::Value(Array a) : kind_(Kind::Array), array_(std::move(a)) {}
inline Value::Value(Dictionary d) : kind_(Kind::Dictionary), dictionary_(std::move(d)) {}
