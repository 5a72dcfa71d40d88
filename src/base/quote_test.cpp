/*
 * Table-driven checks of quote and shown against their expected output.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

TEST(Quote, FollowsGoPercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"shop", R"("shop")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x7f", R"("\x7f")"},
      {"\x80", R"("\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x9f\x98\x80 \xe4\xb8\xad", "\"\xf0\x9f\x98\x80 \xe4\xb8\xad\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"a/b", R"("a/b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

// Plain slots keep printable names and paths as they are and quote anything else whole.
TEST(Quote, ShownEscapesOnlyWhatATerminalWouldObey) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Printable text, spaces, quotes and backslashes included, comes back unchanged; one character
  // that needs an escape quotes the whole text, so its '"' is then escaped too.
  const Case cases[] = {
      {"shop", "shop"},
      {"/home/a b/caf\xc3\xa9", "/home/a b/caf\xc3\xa9"},
      {"say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"", ""},
      {"shop\x1b]0;owned\a", R"("shop\x1b]0;owned\a")"},
      {"a\nb", R"("a\nb")"},
      {"a\"b\rc", R"("a\"b\rc")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::base
