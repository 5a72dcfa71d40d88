/*
 * Table-driven test of mkcertCARoot. Each case's variable map becomes a Getenv through
 * mapEnvironment, and cases are chosen per platform to match the lookup order that platform uses.
 */
#include "compose/certificate_check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv::compose {
namespace {

// Where mkcert keeps its CA, by the variables it reads, in the order it reads them.
TEST(MkcertCARoot, FollowsTheVariablesMkcertReads) {
  // One scenario: a label for the failure trace, the variables that are set, and the expected
  // directory.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"CAROOT wins", {{"CAROOT", "/ca"}, {"XDG_DATA_HOME", "/data"}, {"HOME", "/h"}}, "/ca"},
#ifdef __APPLE__
      {"the home's application support", {{"HOME", "/h"}}, "/h/Library/Application Support/mkcert"},
#else
      {"the data home", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/h"}}, "/data/mkcert"},
      {"an empty data home is unset",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/mkcert"},
      {"the home's data directory", {{"HOME", "/h"}}, "/h/.local/share/mkcert"},
#endif
      {"an empty CAROOT is unset", {{"CAROOT", ""}, {"HOME", ""}}, ""},
      {"nothing to go on", {}, ""},
  };
  for (const auto& c : cases) {
    // Labels each failure with its case, so the loop can carry on past a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mkcertCARoot(base::mapEnvironment(c.env)), c.want);
  }
}

}  // namespace
}  // namespace qv::compose
