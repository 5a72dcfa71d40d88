// Prompts as a user meets them at a terminal, and as a script or an agent meets them without one.
#include "base/files.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

class Prompts : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installed home; the engine is one that does not exist, so nothing past a prompt runs.
    writeFile(dir_.path() + "/qv/compose.yml", "services: {}\n");
    opts_.env = {{"QV_HOME", dir_.path() + "/qv"},
                 {"HOME", dir_.path()},
                 {"DOCKER_HOST", "unix://" + dir_.file("no-engine.sock")}};
    opts_.dir = dir_.path();
  }
  TempDir dir_;
  RunOptions opts_;
};

const char* const kWarning =
    "This will permanently delete all data in qv volumes (databases, buckets, cache).\n"
    "Type 'yes' to confirm: ";

// Without a terminal, a prompt that gets no line says which flag goes without it; a line that
// comes is still an answer.
TEST_F(Prompts, WithoutATerminal) {
  for (std::string input : {"", "yes"}) {
    SCOPED_TRACE("input \"" + input + "\"");
    RunOptions o = opts_;
    o.input = input;
    auto r = runQv({"down", "--volumes"}, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(kWarning) +
                         "\nError: standard input is not a terminal; pass --yes\n"
                         "standard input is not a terminal; pass --yes\n");
  }
  RunOptions o = opts_;
  o.input = "no\n";
  auto declined = runQv({"down", "-v"}, o);
  EXPECT_EQ(declined.code, 0);
  EXPECT_EQ(declined.err, std::string(kWarning) + "Aborted.\n");

  // The interview of project init says the same with its own flag.
  const std::string checkout = dir_.file("shop");
  writeFile(checkout + "/compose.yml", "services:\n  web:\n    image: example/web\n");
  o = opts_;
  o.dir = checkout;
  auto init = runQv({"project", "init"}, o);
  EXPECT_EQ(init.code, 1);
  EXPECT_EQ(init.err,
            "Error: standard input is not a terminal; pass --non-interactive\n"
            "standard input is not a terminal; pass --non-interactive\n");
  EXPECT_FALSE(*base::exists(checkout + "/qv.yml"));
}

// At a terminal the prompt waits for the user: a typed answer counts as before, and Ctrl-D (the
// end of input a user types) is still the end of input, not a missing terminal.
TEST_F(Prompts, AtATerminal) {
  {
    PtyProgram down({qvBinary(), "down", "--volumes"}, opts_);
    ASSERT_TRUE(down.waitFor("Type 'yes' to confirm: ")) << down.screen();
    down.type("nope\r");
    auto r = down.finish();
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("nope\r\nAborted.\r\n"), std::string::npos) << r.out;
  }
  {
    PtyProgram down({qvBinary(), "down", "--volumes"}, opts_);
    ASSERT_TRUE(down.waitFor("Type 'yes' to confirm: ")) << down.screen();
    down.type("\x04");
    auto r = down.finish();
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Error: reading confirmation: EOF\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not a terminal"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace qv::testing
