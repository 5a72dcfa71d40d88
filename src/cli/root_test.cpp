/*
 * Tests the real command tree in process. Each test builds the tree with newRootCommand, can swap
 * one command's handler for a recorder, and dispatches an argv through command::dispatch, with
 * string streams as the terminal and a fake world. The recorder copies positionals and chosen flag
 * values into Captured. Run hands back the exit code, both streams and the stored error message.
 * The tests cover flag inheritance and shadowing, repeatable and shorthand flags, parse errors,
 * reads of undefined flags, help text and completion candidates.
 */
#include "cli/root.hpp"

#include "cli/tree.hpp"
#include "tests/fakes/world.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace qv::cli {
namespace {

// Runs a command line in process against the real tree, with the handler of `target`
// replaced by one that records what it received.
struct Captured {
  // Stays false when parsing fails before the handler, which FlagSyntax checks for every error
  // case.
  bool ran = false;
  std::vector<std::string> args;
  // Only "path" is recorded here, and only "json" and "yes" in bools.
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> bools;
  // Holds --route or --email-column, whichever the target command defines; a command defining both
  // would keep the email-column values.
  std::vector<std::string> list;
  // Left at 0 when the command has no --tail flag.
  std::int64_t tail = 0;
};

struct Run {
  int code;
  // The message is what dispatch stored through its last argument; err is what the terminal
  // printed.
  std::string out, err, message;
};

// target is the word path from the root to the command whose handler is replaced, and argv need
// not start with it, as the db import test shows; a null cap keeps every real handler.
Run run(const std::vector<std::string>& target, const std::vector<std::string>& argv,
        Captured* cap) {
  auto root = newRootCommand();
  Command* cmd = root.get();
  // Walks one child per word, so an empty target leaves cmd at the root.
  for (const auto& w : target) cmd = cmd->findChild(w);
  EXPECT_NE(cmd, nullptr);
  if (cmd && cap) {
    // The recorder holds the Captured pointer, which stays valid because dispatch runs
    // synchronously inside this call.
    cmd->run = [cap](Invocation& inv) -> Result<int> {
      cap->ran = true;
      cap->args = inv.args;
      // Each read is guarded by lookup, because reading a flag the command does not define throws
      // UndefinedFlagError, as UndefinedFlagsFailLoudly shows.
      if (inv.command.lookup("path")) cap->strings["path"] = inv.flagString("path");
      for (auto name : {"json", "yes"}) {
        if (inv.command.lookup(name)) cap->bools[name] = inv.flagBool(name);
      }
      if (inv.command.lookup("route")) cap->list = inv.flagList("route");
      if (inv.command.lookup("email-column")) cap->list = inv.flagList("email-column");
      if (inv.command.lookup("tail")) cap->tail = inv.flagInt("tail");
      return 0;
    };
  }
  std::ostringstream out, err;
  base::Terminal term{out, err, -1, false, false, false};
  fakes::World world;
  std::string message;
  // The empty braces pass a default stop token.
  int code = command::dispatch(*root, argv, term, world, {}, message);
  return {code, out.str(), err.str(), message};
}

// Three placements of the fork's --path: after the subcommand, between fork and create, and in =
// form among the positionals; each must reach fork create. The project's own --path must still
// reach project up.
TEST(CommandTree, ForkPathShadowsProjectPathWhereverItIsWritten) {
  for (auto argv :
       std::vector<std::vector<std::string>>{{"project", "fork", "create", "x", "--path", "/w"},
                                             {"project", "fork", "--path", "/w", "create", "x"},
                                             {"project", "fork", "create", "--path=/w", "x"}}) {
    Captured cap;
    auto r = run({"project", "fork", "create"}, argv, &cap);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(cap.strings["path"], "/w");
    EXPECT_EQ(cap.args, std::vector<std::string>{"x"});
  }
  Captured cap;
  auto r = run({"project", "up"}, {"project", "--path", "/p", "up"}, &cap);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(cap.strings["path"], "/p");
}

// A --route value keeps its commas instead of being split. Positionals that spell command names
// stay arguments, and db import runs the handler installed on db snapshot.
TEST(CommandTree, RepeatableFlagsKeepCommasAndPositionalsMayNameCommands) {
  Captured cap;
  auto r =
      run({"project", "init"},
          {"project", "init", "--route", "web:3000:/a,/b", "--route=api:8080", "--json"}, &cap);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(cap.list, (std::vector<std::string>{"web:3000:/a,/b", "api:8080"}));
  EXPECT_TRUE(cap.bools["json"]);

  Captured status;
  ASSERT_EQ(run({"status"}, {"status", "project", "up"}, &status).code, 0);
  EXPECT_EQ(status.args, (std::vector<std::string>{"project", "up"}));

  Captured alias;
  ASSERT_EQ(run({"db", "snapshot"},
                {"db", "import", "postgres://x", "-y", "--email-column", "a.b,c"}, &alias)
                .code,
            0);
  EXPECT_EQ(alias.args, std::vector<std::string>{"postgres://x"});
  EXPECT_TRUE(alias.bools["yes"]);
  EXPECT_EQ(alias.list, std::vector<std::string>{"a.b,c"});
}

// Integers accept hex (0x10 gives 16) and underscores (1_000 gives 1000); with no --tail the
// default 100 arrives. 9223372036854775808 is one past the int64 maximum, so it is out of range.
TEST(CommandTree, FlagSyntax) {
  struct Case {
    std::vector<std::string> argv;
    std::int64_t tail;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{"project", "logs", "--tail", "5"}, 5, ""},
      {{"project", "logs", "--tail=0x10", "web"}, 16, ""},
      {{"project", "logs", "-f", "--tail", "1_000"}, 1000, ""},
      {{"project", "logs"}, 100, ""},
      {{"project", "logs", "--tail", "x"},
       0,
       "invalid argument \"x\" for \"--tail\" flag: expected an integer"},
      {{"project", "logs", "--tail", "9223372036854775808"},
       0,
       "invalid argument \"9223372036854775808\" for \"--tail\" flag: the number is out of range"},
      {{"project", "logs", "--tail"}, 0, "flag needs an argument: --tail"},
      {{"project", "logs", "--nope"}, 0, "unknown flag: --nope"},
      {{"project", "logs", "-z"}, 0, "unknown shorthand flag: 'z' in -z"},
      {{"project", "logs", "--follow=maybe"},
       0,
       "invalid argument \"maybe\" for \"--follow\" flag: expected true or false"},
  };
  for (const auto& c : cases) {
    Captured cap;
    auto r = run({"project", "logs"}, c.argv, &cap);
    if (c.error.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(cap.tail, c.tail);
    } else {
      // On every parse error the exit status is 1, the handler never runs, and the printed line is
      // the stored message between "Error: " and a newline.
      EXPECT_EQ(r.code, 1);
      EXPECT_FALSE(cap.ran);
      EXPECT_EQ(r.message, c.error);
      EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    }
  }
}

TEST(CommandTree, CombinedShorthandsAndDoubleDash) {
  Captured cap;
  // The bare -- ends flag parsing, so --not-a-flag arrives as a positional.
  auto r = run({"down"}, {"down", "-v", "--yes", "--", "--not-a-flag"}, &cap);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(cap.bools["yes"]);
  EXPECT_EQ(cap.args, std::vector<std::string>{"--not-a-flag"});
  // -y stands for --yes wherever --yes exists.
  const std::pair<std::vector<std::string>, std::vector<std::string>> yes[] = {
      {{"project", "fork", "rm"}, {"project", "fork", "rm", "-y", "x"}},
      {{"db", "rm"}, {"db", "rm", "shop", "-y"}},
      {{"bucket", "rm"}, {"bucket", "rm", "-y", "shop"}},
      {{"down"}, {"down", "-vy"}},
      {{"db", "snapshot"}, {"db", "snapshot", "-y", "postgres://x"}},
  };
  for (const auto& [target, argv] : yes) {
    Captured cap;
    ASSERT_EQ(run(target, argv, &cap).code, 0) << argv[0];
    EXPECT_TRUE(cap.bools["yes"]) << argv[0];
  }
  // Every --yes in the tree has the shorthand.
  std::vector<const Command*> todo;
  auto root = newRootCommand();
  todo.push_back(root.get());
  while (!todo.empty()) {
    const Command* c = todo.back();
    todo.pop_back();
    for (const auto& child : c->children) todo.push_back(child.get());
    for (const auto* flags : {&c->local_flags, &c->persistent_flags}) {
      for (const auto& f : *flags) {
        if (f.name == "yes") {
          EXPECT_EQ(f.shorthand, 'y') << c->path();
        }
      }
    }
  }
}

// A handler that asks for a flag its command does not define is a fault of the program: it
// fails loudly, naming the command and the flag, instead of reading a silent default.
TEST(CommandTree, UndefinedFlagNamesFailLoudly) {
  struct Case {
    const char* what;
    std::function<void(const Invocation&)> read;
  };
  const Case cases[] = {
      {"bool", [](const Invocation& inv) { (void)inv.flagBool("yse"); }},
      {"string", [](const Invocation& inv) { (void)inv.flagString("yse"); }},
      {"list", [](const Invocation& inv) { (void)inv.flagList("yse"); }},
      {"int", [](const Invocation& inv) { (void)inv.flagInt("yse"); }},
      {"changed", [](const Invocation& inv) { (void)inv.flagChanged("yse"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = newRootCommand();
    Command* rm = root->findChild("db")->findChild("rm");
    bool after = false;
    // Reading the defined --yes succeeds first; the undefined read then throws, so after stays
    // false and dispatch turns the throw into exit 1 with the message below.
    rm->run = [&](Invocation& inv) -> Result<int> {
      EXPECT_TRUE(inv.flagBool("yes"));  // defined: read as given
      c.read(inv);
      after = true;
      return 0;
    };
    std::ostringstream out, err;
    base::Terminal term{out, err, -1, false, false, false};
    fakes::World world;
    std::string message;
    int code = command::dispatch(*root, {"db", "rm", "shop", "--yes"}, term, world, {}, message);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(after);
    const std::string want =
        "internal error: \"qv db rm\" asked for flag --yse, which it does not define";
    EXPECT_EQ(message, want);
    EXPECT_EQ(err.str(), "Error: " + want + "\n");
  }

  // The same holds for a flag that only a sibling or a child defines.
  auto root = newRootCommand();
  std::ostringstream out, err;
  base::Terminal term{out, err, -1, false, false, false};
  fakes::World world;
  // An Invocation built by hand on db snapshot: --json is defined there and reads its default
  // false, while --path is not.
  Invocation db{term, world, {}, *root->findChild("db")->findChild("snapshot"), {}};
  EXPECT_FALSE(db.flagBool("json"));
  EXPECT_THROW((void)db.flagString("path"), command::UndefinedFlagError);
  // The project command defines --path itself, so it reads the empty default, while --postgres is
  // unknown to it.
  Invocation project{term, world, {}, *root->findChild("project"), {}};
  EXPECT_EQ(project.flagString("path"), "");
  EXPECT_THROW((void)project.flagBool("postgres"), command::UndefinedFlagError);
}

// The values of completion output, one per line, without their descriptions.
std::string values(const std::string& out) {
  std::istringstream in(out);
  std::string line, v;
  while (std::getline(in, line)) v += line.substr(0, line.find('\t')) + "\n";
  return v;
}

TEST(CommandTree, HelpAndCompletionCandidates) {
  // A null cap leaves the real handlers, so help and completion produce their own output.
  auto r = run({}, {"db", "create", "--help"}, nullptr);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Usage:\n  qv db create <name> [flags]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--json"), std::string::npos);

  auto help = run({}, {"help", "project", "fork"}, nullptr);
  EXPECT_NE(help.out.find("Create and manage isolated Postgres"), std::string::npos);

  // The trailing empty word asks for candidates for the next word; the expected list is sorted by
  // name.
  auto c = run({}, {"__complete", "project", "fork", ""}, nullptr);
  EXPECT_EQ(values(c.out), "create\ndown\nls\nprune\nrm\nsync\nup\n");
  // Commands and flags come with their short texts, for the shells that show them.
  EXPECT_NE(c.out.find("prune\tRemove every fork whose worktree is gone\n"), std::string::npos);
  // Each fork command offers only the flags that mean something to it; the project's --path
  // never reaches the fork commands, nor project ls.
  for (const auto& [words, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"project", "fork", "ls", "--"}, "--help\n--json\n"},
           {{"project", "fork", "up", "--"}, "--help\n--json\n--path\n"},
           {{"project", "fork", "create", "--"}, "--fast\n--help\n--json\n--path\n"},
           {{"project", "fork", "sync", "--"}, "--fast\n--help\n--json\n--path\n--yes\n"},
           {{"project", "fork", "rm", "--"}, "--force\n--help\n--json\n--path\n--yes\n"},
           {{"project", "fork", "prune", "--"}, "--help\n--json\n--yes\n"},
           {{"project", "ls", "--"}, "--help\n--json\n"},
           {{"db", "ls", "--"}, "--check\n--help\n--json\n"},
       }) {
    std::vector<std::string> argv{"__complete"};
    argv.insert(argv.end(), words.begin(), words.end());
    // words[2] labels a failing case by its third word.
    EXPECT_EQ(values(run({}, argv, nullptr).out), want) << words[2];
  }
  auto f = run({}, {"__complete", "down", "--"}, nullptr);
  // Compared in full, so descriptions after the tab and the order of flags must match exactly.
  EXPECT_EQ(f.out,
            "--help\thelp for down\n--json\tOutput in JSON format\n--volumes\tRemove volumes "
            "(permanently deletes data)\n--yes\tSkip confirmation prompt\n");
  auto s = run({}, {"__complete", "skill", "c"}, nullptr);
  // The partial word "c" narrows the providers to those starting with it, printed without
  // descriptions.
  EXPECT_EQ(s.out, "claude\ncodex\n");
}

}  // namespace
}  // namespace qv::cli
