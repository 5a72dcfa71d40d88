#include "command/command.hpp"

#include "command/help.hpp"
#include "tests/fakes/world.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

namespace qv::command {
namespace {

// What a command's own completer is told and what reaches the shell: the positional arguments
// typed so far, string flag values wherever they stand, nothing while a flag's value is typed,
// only values that are one plain word, and descriptions on one line.
TEST(CommandTree, CompletionAsksTheCommandsCompleter) {
  Command root;
  root.use = "app";
  addFlag(root, stringFlag("path", 0, "", "a path"), true);
  addFlag(root, boolFlag("json", 0, "json"), true);
  auto logs = std::make_unique<Command>();
  logs->use = "logs [service]";
  logs->run = [](Invocation&) -> Result<int> { return 0; };
  addFlag(*logs, intFlag("tail", 0, 100, "lines"));
  std::vector<CompletionLine> asked;
  fakes::World world;
  const base::World* seen = nullptr;
  logs->complete_args = [&asked, &seen](const base::World& w, const CompletionLine& line) {
    seen = &w;
    asked.push_back(line);
    return std::vector<Candidate>{{"web", "nginx:1.27"},
                                  {"worker", ""},
                                  {"two words", "dropped"},
                                  {"bad\nname", "dropped"},
                                  {"wide", "first\tsecond\nthird"}};
  };
  root.add(std::move(logs));
  addBuiltins(root, {});

  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::vector<std::string> args;  // what the completer saw; nothing asked when out is empty
    std::map<std::string, std::string> flags;
  };
  const Case cases[] = {
      {{"logs", "w"}, "web\tnginx:1.27\nworker\nwide\tfirst second third\n", {}, {}},
      {{"logs", "--path", "/p", "--tail", "5", "--json", "we"},
       "web\tnginx:1.27\n",
       {},
       {{"path", "/p"}, {"tail", "5"}}},
      {{"--path=/q", "logs", "wo"}, "worker\n", {}, {{"path", "/q"}}},
      {{"logs", "--path", "=", "/b", "wo"}, "worker\n", {}, {{"path", "/b"}}},
      {{"logs", "web", "w"}, "web\tnginx:1.27\nworker\nwide\tfirst second third\n", {"web"}, {}},
      // The value of a flag: the shell's own completion serves it.
      {{"logs", "--path", ""}, "", {}, {}},
      {{"logs", "--tail", "w"}, "", {}, {}},
      {{"logs", "--path", "=", ""}, "", {}, {}},
  };
  for (const auto& c : cases) {
    asked.clear();
    std::vector<std::string> argv{"__complete"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::ostringstream out, err;
    base::Terminal term{out, err, -1, false, false, false};
    std::string message;
    EXPECT_EQ(dispatch(root, argv, term, world, {}, message), 0);
    EXPECT_EQ(out.str(), c.out) << c.words.back();
    EXPECT_EQ(err.str(), "");
    if (c.out.empty()) {
      EXPECT_TRUE(asked.empty()) << c.words.back();
      continue;
    }
    EXPECT_EQ(seen, &world.get()) << "the completer reads the world the run was given";
    ASSERT_EQ(asked.size(), 1u) << c.words.back();
    EXPECT_EQ(asked[0].args, c.args);
    EXPECT_EQ(asked[0].flags, c.flags);
  }
}

// A handler's error is printed once as the parser's line and handed to the entry bare; the run
// ends with the error's own exit status, which survives wrapping, or 1.
TEST(CommandTree, HandlerErrorsCarryTheirExitStatus) {
  struct Case {
    std::function<Result<int>()> handler;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {[]() -> Result<int> { return base::fail("plain"); }, 1, "plain"},
      {[]() -> Result<int> {
         return base::wrap("running tool",
                           base::Error("tool exited with status 3").with_exit_status(3));
       },
       3, "running tool: tool exited with status 3"},
      {[]() -> Result<int> { return 2; }, 2, ""},
  };
  for (const auto& c : cases) {
    Command root;
    root.use = "app";
    root.run = [&c](Invocation&) { return c.handler(); };
    std::ostringstream out, err;
    base::Terminal term{out, err, -1, false, false, false};
    std::string message;
    fakes::World world;
    EXPECT_EQ(dispatch(root, {}, term, world, {}, message), c.status);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(err.str(), c.message.empty() ? "" : "Error: " + c.message + "\n");
  }
}

}  // namespace
}  // namespace qv::command
