// SPDX-License-Identifier: MIT
// Retained platform strings and UTF-8 repair.
//
// The repair is hand-written: glibc's iconv can only stop at or skip invalid
// bytes, and ICU is a large dependency for one small table.
#include <atomic>

#include "platform/foundation.h"

struct CFStringObject {
  mutable std::atomic<size_t> references{1};
  std::string text;
};

namespace {

// Trivially destructible, so safe at namespace scope during exit().
std::atomic<size_t> liveStrings{0};

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed sequence at text[at], or, when there is none,
// minus the length of its maximal invalid subpart (at least one byte).
// Follows the table of well-formed byte sequences in Unicode chapter 3.
long sequenceAt(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  size_t need;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;  // stray continuation byte, overlong C0/C1, or F5..FF
  }
  size_t matched = 1;
  for (size_t i = 1; i <= need; ++i) {
    if (at + i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[at + i]);
    bool ok = i == 1 ? (c >= low && c <= high) : isContinuation(c);
    if (!ok) break;
    ++matched;
  }
  if (matched == need + 1) return static_cast<long>(matched);
  return -static_cast<long>(matched);
}

}  // namespace

CFStringRef CFStringCreateWithUTF8(std::string_view text) {
  auto* string = new CFStringObject;
  string->text = ValidUTF8(text);
  liveStrings.fetch_add(1, std::memory_order_relaxed);
  return string;
}

CFStringRef CFRetain(CFStringRef string) {
  if (string) string->references.fetch_add(1, std::memory_order_relaxed);
  return string;
}

void CFRelease(CFStringRef string) {
  if (!string) return;
  if (string->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete string;
  liveStrings.fetch_sub(1, std::memory_order_relaxed);
}

std::string CFStringGetText(CFStringRef string) {
  return string ? string->text : std::string();
}

size_t CFStringLiveCount() {
  return liveStrings.load(std::memory_order_relaxed);
}

std::string ValidUTF8(std::string_view text) {
  if (IsValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t at = 0;
  while (at < text.size()) {
    long n = sequenceAt(text, at);
    if (n > 0) {
      out.append(text.substr(at, static_cast<size_t>(n)));
      at += static_cast<size_t>(n);
    } else {
      out.append(kReplacement);
      at += static_cast<size_t>(-n);
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    long n = sequenceAt(text, at);
    if (n < 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}
