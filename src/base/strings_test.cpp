#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

TEST(TrimSpace, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"yes", "yes"},
      {"  yes\n", "yes"},
      {"\r\nyes\r\n", "yes"},
      {"\tfirst line\nsecond\t", "first line\nsecond"},
      {"a b", "a b"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      // A no-break space (U+00A0) and a lone 0x85 byte are not ASCII white space.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {"\x85x\x85", "\x85x\x85"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(ToLower, LowersAsciiLettersAndLeavesOtherBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Shop.TEST", "shop.test"},
      {"az AZ 09 @[`{", "az az 09 @[`{"},
      {"\xc3\x89X.Test", "\xc3\x89x.test"},  // É stays as its two UTF-8 bytes
      {"\xc9\xd6\xff", "\xc9\xd6\xff"},      // Latin-1 capitals are not letters here
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::base
