/*
 * Table-driven gtest cases for hex_encode, sha256_hex, percent_encode and percent_decode. Each
 * case compares exact output strings, and the percent-decode cases also cover inputs that must
 * yield nullopt.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::base {
namespace {

TEST(Encoding, HexAndSha256) {
  // The explicit length of 4 keeps the leading NUL byte in the input.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Encoding, PercentEncode) {
  struct Case {
    std::string in, keep;
    bool plus;
    std::string out;
  };
  // These cases cover the unreserved set, the keep list, space-as-plus and bytes above 0x7f. The
  // "é" is two UTF-8 bytes, escaped separately.
  const Case cases[] = {
      {"AZaz09-_.~", "", false, "AZaz09-_.~"},
      {"a b/c?d=é", "", false, "a%20b%2Fc%3Fd%3D%C3%A9"},
      {"a b/c", "/", false, "a%20b/c"},
      {"a b+c", "", true, "a+b%2Bc"},
      {"u$&+,;=:@", "$&+,;=", false, "u$&+,;=%3A%40"},
      {std::string("\x00\x7f", 2), "", false, "%00%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in, c.keep, c.plus), c.out) << c.in;
  }
}

TEST(Encoding, PercentDecode) {
  struct Case {
    std::string in;
    bool plus;
    std::optional<std::string> out;
  };
  // The hex digits may be lower case. "+" stays "+" unless the plus flag is set. A cut-short or
  // non-hex escape gives nullopt, while an empty input gives an empty string.
  const Case cases[] = {
      {"a%20b%2fc%2F", false, "a b/c/"}, {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},          {"%C3%A9", false, "é"},
      {"%", false, std::nullopt},        {"a%2", false, std::nullopt},
      {"%zz", false, std::nullopt},      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qv::base
