// SPDX-License-Identifier: MIT
#include "cli/run.h"

#include <gtest/gtest.h>

namespace vep {
namespace {

TEST(ParsePid, ConvertsOnlySignedAsciiDecimalInRange) {
  struct Case {
    const char* text;
    std::optional<int32_t> pid;
  };
  // Both 32-bit limits pass and one step beyond fails. Leading zeros do not count against the
  // range. Twenty nines would overflow even 64 bits, so the parser has to stop as soon as the
  // value leaves the 32-bit range.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"-0", 0},
      {"-17", -17},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"0000000000002147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
      {"1e3", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},  // full-width "12"
      {"\xD9\xA1\xD9\xA2", std::nullopt},          // Arabic-Indic "12"
  };
  for (const Case& c : cases) EXPECT_EQ(parsePid(c.text), c.pid) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace vep
