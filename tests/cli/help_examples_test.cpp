// Every qv command line that a help text shows must work as shown: it parses against the real
// command tree, and its values pass the checks the command makes before it does anything.
#include "cli/root.hpp"
#include "command/command.hpp"
#include "config/config.hpp"
#include "minio/bucket_name.hpp"
#include "paths/paths.hpp"
#include "project/declaration.hpp"
#include "project/fork.hpp"
#include "tests/fakes/world.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

struct Example {
  std::string command;  // whose help shows it
  std::string line;
};

// The command lines of a help text: indented lines that start with "qv " (the words after two
// blanks are the explanation beside the example), and 'qv ...' quoted inside sentences.
std::vector<std::string> examplesIn(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto start = line.find_first_not_of(' ');
    if (start != std::string::npos && start > 0 && line.compare(start, 3, "qv ") == 0) {
      std::string example = line.substr(start);
      if (auto gap = example.find("  "); gap != std::string::npos) example.resize(gap);
      out.push_back(example);
    }
  }
  static const std::regex quoted("'(qv [^']*)'");
  for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

std::vector<Example> allExamples() {
  std::vector<Example> out;
  auto root = cli::newRootCommand();
  std::function<void(const cli::Command&)> walk = [&](const cli::Command& c) {
    for (const auto& text : {c.short_text, c.long_text}) {
      for (auto& line : examplesIn(text)) out.push_back({c.path(), line});
    }
    for (const auto& child : c.children) walk(*child);
  };
  walk(*root);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The checks a command makes on its values before it contacts anything, for the commands whose
// examples carry values.
base::Result<> inputChecks(const cli::Invocation& inv) {
  const std::string path = inv.command.path();
  if (path == "qv project init") {
    // The example cannot know the checkout's compose.yml: every service it routes is taken as
    // one of it, so only the route syntax, ports and paths decide.
    project::initCompose compose;
    for (const auto& value : inv.flagList("route")) {
      compose.services[value.substr(0, value.find(':'))] = {};
    }
    if (auto routes = project::parseInitRoutes(inv.flagList("route"), compose); !routes) {
      return base::fail(std::move(routes).error());
    }
    if (const auto& name = inv.flagString("name"); !name.empty()) {
      return paths::checkProjectName(name, inv.flagBool("s3"));
    }
    return {};
  }
  if (path == "qv bucket create") return minio::checkBucketName(inv.args.at(0), true);
  if (path == "qv db create") return paths::validateProjectName(inv.args.at(0));
  if (path == "qv project fork create") {
    auto id = project::forkID(inv.args.at(0));
    if (!id) return base::fail(std::move(id).error());
    return {};
  }
  if (path == "qv config set-domain") {
    config::Config cfg = config::Default();
    cfg.RootDomain = inv.args.at(0);
    return config::Normalize(cfg);
  }
  return {};
}

// One command line through the real tree with every handler replaced by the command's own input
// checks: nothing is made; the parser, the argument rules and the checks decide.
struct Outcome {
  int code = -1;
  std::string err;
  std::string reached;  // the path of the command that ran, empty when none
  std::string checkError;
};

Outcome run(const std::string& line) {
  auto argv = words(line);
  Outcome o;
  if (argv.empty() || argv[0] != "qv") {
    o.err = "not a qv command line";
    return o;
  }
  argv.erase(argv.begin());
  auto root = cli::newRootCommand();
  std::function<void(cli::Command&)> stub = [&](cli::Command& c) {
    if (c.run) {
      c.run = [&o](cli::Invocation& inv) -> base::Result<int> {
        o.reached = inv.command.path();
        if (auto ok = inputChecks(inv); !ok) o.checkError = ok.error().message();
        return 0;
      };
    }
    for (auto& child : c.children) stub(*child);
  };
  stub(*root);
  std::ostringstream out, err;
  base::Terminal term{out, err, -1, false, false, false};
  fakes::World world;
  std::string message;
  o.code = command::dispatch(*root, argv, term, world, {}, message);
  o.err = err.str();
  return o;
}

TEST(HelpExamples, EveryExampleParsesAndPassesTheInputChecks) {
  auto examples = allExamples();
  for (const auto& example : examples) {
    SCOPED_TRACE(example.command + ": " + example.line);
    auto o = run(example.line);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.reached, "") << "no command ran for this example";
    EXPECT_EQ(o.checkError, "");
  }
  // The extraction finds the examples the help texts are known to hold (install, config,
  // db, bucket, project init, version, and the quoted 'qv install --force').
  EXPECT_GE(examples.size(), 12u);
  bool init = false;
  for (const auto& e : examples) init = init || e.command == "qv project init";
  EXPECT_TRUE(init);
}

// The checks refuse what the commands refuse, so an example that would fail its command fails
// the test above.
TEST(HelpExamples, TheChecksRefuseWhatTheCommandsRefuse) {
  for (const char* bad : {
           "qv project init --non-interactive --postgres --route web:3000 --route api:8080:/api",
           "qv project init --route web:abc",
           "qv project init --route web:3000:api",
           "qv project init --name Shop",
           "qv project init --name ab --s3",
           "qv bucket create Uploads",
           "qv project fork create ...",
           "qv install --dry-rnu",
           "qv config set-domain a b",
       }) {
    auto o = run(bad);
    EXPECT_TRUE(o.code != 0 || !o.checkError.empty()) << bad;
  }
  auto good = run("qv project init --route web:3000:/* --route api:8080:/api/*,/ws");
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.reached, "qv project init");
  EXPECT_EQ(good.checkError, "");
}

}  // namespace
}  // namespace qv::testing
