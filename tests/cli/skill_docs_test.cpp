// The agent skill documents built into qv must describe this build: every qv command line in them
// parses against the real command tree, and every env variable and file they name is one that qv
// writes or reads.
#include "base/files.hpp"
#include "cli/handlers.hpp"
#include "cli/root.hpp"
#include "cli/skills.hpp"
#include "command/command.hpp"
#include "compose/assets.hpp"
#include "config/config.hpp"
#include "paths/paths.hpp"
#include "project/generate.hpp"
#include "project/resolve.hpp"
#include "tests/fakes/world.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

struct Doc {
  std::string path;
  std::string body;  // without the front matter
};

std::vector<Doc> documents() {
  std::vector<Doc> docs;
  for (const auto& f : cli::embeddedSkills()) {
    std::string text(f.data);
    auto close = text.find("\n---\n", 4);
    EXPECT_EQ(text.rfind("---\n", 0), 0u) << f.path;
    EXPECT_NE(close, std::string::npos) << f.path;
    docs.push_back(
        {std::string(f.path), close == std::string::npos ? text : text.substr(close + 5)});
  }
  return docs;
}

// The lines of a document split into the text outside code fences and the lines inside them.
struct Parts {
  std::vector<std::string> prose;  // paragraphs' lines, outside fences
  std::vector<std::string> code;   // lines inside fences
};

Parts split(const std::string& body) {
  Parts parts;
  std::istringstream in(body);
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    (fenced ? parts.code : parts.prose).push_back(line);
  }
  EXPECT_FALSE(fenced) << "an unclosed code fence";
  return parts;
}

// Spans between backticks on one line.
std::vector<std::string> backticked(const std::string& line) {
  std::vector<std::string> spans;
  size_t at = 0;
  while (true) {
    auto open = line.find('`', at);
    if (open == std::string::npos) break;
    auto close = line.find('`', open + 1);
    if (close == std::string::npos) break;
    spans.push_back(line.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return spans;
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Every qv command line: in code blocks, lines that start with "qv " (a leading "$ " allowed,
// a trailing "# comment" dropped); in prose, backticked spans that start with "qv ".
std::vector<std::string> commandLines(const Doc& doc) {
  std::vector<std::string> lines;
  auto parts = split(doc.body);
  for (auto line : parts.code) {
    line = trim(line);
    if (line.rfind("$ ", 0) == 0) line = trim(line.substr(2));
    if (line.rfind("qv ", 0) != 0) continue;
    if (auto hash = line.find(" #"); hash != std::string::npos) line = trim(line.substr(0, hash));
    lines.push_back(line);
  }
  for (const auto& line : parts.prose) {
    for (const auto& span : backticked(line)) {
      if (span.rfind("qv ", 0) == 0) lines.push_back(span);
    }
  }
  return lines;
}

// Words of a command line as a shell would pass them.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      any = true;
    } else if (c == ' ' || c == '\t') {
      if (any || !cur.empty()) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (any || !cur.empty()) out.push_back(cur);
  return out;
}

TEST(SkillDocuments, EveryCommandLineParsesAgainstTheCommandTree) {
  size_t checked = 0;
  for (const auto& doc : documents()) {
    for (const auto& line : commandLines(doc)) {
      SCOPED_TRACE(doc.path + ": " + line);
      auto plain = std::regex_replace(line, std::regex("<[^>]+>"), "sample");
      for (char op : {'|', ';', '&', '<', '>'}) {
        EXPECT_EQ(plain.find(op), std::string::npos) << "keep command lines to one qv command";
      }
      auto argv = words(plain);
      ASSERT_FALSE(argv.empty());
      ASSERT_EQ(argv[0], "qv");
      argv.erase(argv.begin());

      // The real tree with every handler replaced: nothing runs, the parser and the argument
      // rules decide.
      auto root = cli::newRootCommand();
      const cli::Command* reached = nullptr;
      std::function<void(cli::Command&)> stub = [&](cli::Command& c) {
        if (c.run) {
          c.run = [&reached](cli::Invocation& inv) -> base::Result<int> {
            reached = &inv.command;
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
      int code = command::dispatch(*root, argv, term, world, {}, message);
      EXPECT_EQ(code, 0) << err.str();
      EXPECT_EQ(err.str(), "");
      bool asksForHelp = std::find(argv.begin(), argv.end(), "--help") != argv.end() ||
                         std::find(argv.begin(), argv.end(), "-h") != argv.end();
      // A group without a subcommand only prints its help; the documents name real commands.
      if (!asksForHelp) {
        EXPECT_NE(reached, nullptr) << "no command ran for this line";
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 50u);
}

// A name standing whole in the text: not part of a longer name or file name.
bool containsWhole(const std::string& text, const std::string& name) {
  auto partOfName = [](char c, bool dot) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || (dot && c == '.');
  };
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    size_t end = at + name.size();
    if ((at == 0 || !partOfName(text[at - 1], true)) &&
        (end == text.size() || !partOfName(text[end], false))) {
      return true;
    }
  }
  return false;
}

TEST(SkillDocuments, EveryEnvVariableAndFileIsOneQvWritesOrReads) {
  TempDir dir;
  const std::string home = dir.file("home");
  const auto env = base::mapEnvironment({{"HOME", home}});

  // What qv writes: the stack files, a project's generated files with both resources, the
  // .gitignore entries, and every path of the home directory.
  std::string written;
  std::set<std::string> homePaths;
  auto cfg = config::Default();
  for (const auto& entry : compose::walkAssets()) {
    written += entry.path + "\n";
    if (entry.dir) continue;
    auto bytes = compose::readAsset(entry.path);
    ASSERT_TRUE(bytes) << entry.path;
    written += compose::renderAsset(entry.path, *bytes, cfg) + "\n";
  }
  written += std::string(compose::kComposeLocalStub) + "\n";
  state::Database db{"shop", "shop", "pw", {}};
  state::Bucket bucket{"shop", "key", "secret", {}};
  written += project::initEnvFromRecords("shop", cfg.RootDomain, &db, &bucket);
  std::map<std::string, project::initService> services = {{"web", {}}, {"worker", {}}};
  std::vector<project::initRoute> routes = {{"web", "3000", {"/*", "/api/*"}}};
  auto envPath = paths::ProjectEnv(env, "shop");
  ASSERT_TRUE(envPath);
  written += project::initComposeQV("shop", cfg.RootDomain, *envPath, services, routes);
  written += project::initQVYAML("shop", cfg.RootDomain, true, true, routes);
  // The ignore list's file name is the one its caller, project init, passes in: the checkout's
  // .gitignore.
  ASSERT_TRUE(project::addQuorvaneGitignore(dir.file(".gitignore")));
  written += ".gitignore\n" + readFile(dir.file(".gitignore"));
  for (auto fn : {paths::Base, paths::Compose, paths::ComposeLocal, paths::Config, paths::State,
                  paths::StateLock, paths::Certs, paths::Data, paths::Projects}) {
    auto p = fn(env);
    ASSERT_TRUE(p);
    homePaths.insert(*p);
  }
  for (auto fn : {paths::Project, paths::ProjectEnv, paths::ProjectCompose}) {
    auto p = fn(env, "<project>");
    ASSERT_TRUE(p);
    homePaths.insert(*p);
  }
  for (const auto& p : homePaths) written += p + "\n";

  // What qv reads in a checkout: the Compose files it assembles (a file of another name is
  // left out) and the declaration it looks for.
  const std::string checkout = dir.file("shop");
  for (const char* f :
       {"compose.yml", "compose.dev.yml", "compose.local.yml", "compose.other.yml", ".env.qv"}) {
    writeFile(checkout + "/" + f, "services: {}\n");
  }
  writeFile(checkout + "/qv.yml", "project: shop\n");
  auto resolved = project::resolveProjectConfig(env, checkout);
  ASSERT_TRUE(resolved) << resolved.error().message();
  std::string read;
  for (const auto& f : resolved->ComposeFiles) read += f + "\n";
  read += resolved->EnvFile + "\n";
  // Every name Compose itself looks for: the base names as the refusal lists them, each override
  // name as found beside a base file.
  auto noCompose = project::checkoutComposeFiles(dir.file("empty"));
  ASSERT_FALSE(noCompose);
  read += noCompose.error().message() + "\n";
  for (const char* name : project::kComposeOverrideNames) {
    const std::string other = dir.file(std::string("with-") + name);
    writeFile(other + "/compose.yml", "services: {}\n");
    writeFile(other + "/" + name, "services: {}\n");
    auto found = project::checkoutComposeFiles(other);
    ASSERT_TRUE(found) << found.error().message();
    for (const auto& f : *found) read += f + "\n";
  }
  auto missing = project::resolveProjectIdentity(dir.file("home"));
  ASSERT_FALSE(missing);
  read += missing.error().message() + "\n";

  // Variables that move the home directory, shown by their effect.
  std::set<std::string> homeVariables;
  for (const char* name : {"QV_HOME", "XDG_CONFIG_HOME"}) {
    auto before = paths::Base(env);
    auto after = paths::Base(base::mapEnvironment({{"HOME", home}, {name, dir.file("elsewhere")}}));
    if (before && after && *before != *after) homeVariables.insert(name);
  }

  const std::regex variable(R"(\b[A-Z][A-Z0-9]*_[A-Z0-9_]*[A-Z0-9]\b)");
  const std::regex file(
      R"((^|[^A-Za-z0-9_.-])([A-Za-z0-9_-]*(\.[A-Za-z0-9_-]+)*\.(yml|yaml|json|lock)|\.env\.qv|\.gitignore)\b)");
  size_t variables = 0, files = 0, homeSpans = 0;
  for (const auto& doc : documents()) {
    std::istringstream in(doc.body);
    for (std::string line; std::getline(in, line);) {
      for (std::sregex_iterator it(line.begin(), line.end(), variable), end; it != end; ++it) {
        std::string name = it->str();
        SCOPED_TRACE(doc.path + ": " + name);
        EXPECT_TRUE(homeVariables.count(name) || containsWhole(written, name))
            << "neither written nor read by qv";
        ++variables;
      }
      for (std::sregex_iterator it(line.begin(), line.end(), file), end; it != end; ++it) {
        std::string name = (*it)[2].str();
        auto slash = name.rfind('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);
        SCOPED_TRACE(doc.path + ": " + name);
        EXPECT_TRUE(containsWhole(written, name) || containsWhole(read, name))
            << "neither written nor read by qv";
        ++files;
      }
      // A path in the home directory is one of its path rules, or a directory above one.
      for (const auto& span : backticked(line)) {
        if (span.rfind("~/.config/qv", 0) != 0) continue;
        std::string p = home + "/.config/qv" + span.substr(12);
        if (p.back() == '/') p.pop_back();
        SCOPED_TRACE(doc.path + ": " + span);
        bool known = false;
        for (const auto& rule : homePaths)
          known = known || rule == p || rule.rfind(p + "/", 0) == 0;
        EXPECT_TRUE(known) << "not a path of the home directory";
        ++homeSpans;
      }
    }
  }
  EXPECT_GT(variables, 20u);
  EXPECT_GT(files, 20u);
  EXPECT_GT(homeSpans, 3u);
}

// Every string literal of the program's own sources (its tests left out), adjacent literals
// joined, with the usual escapes read: the texts qv can print, in pieces where it inserts values.
std::vector<std::string> programLiterals() {
  std::vector<std::string> out;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(QV_SOURCE_DIR) + "/src")) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.ends_with("_test.cpp") ||
        !(path.ends_with(".cpp") || path.ends_with(".hpp")))
      continue;
    const std::string text = readFile(path);
    std::string current;
    bool open = false;  // a literal that the next adjacent one continues
    size_t i = 0;
    auto close = [&] {
      if (open) out.push_back(current);
      current.clear();
      open = false;
    };
    while (i < text.size()) {
      char c = text[i];
      if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
        i = text.find('\n', i);
        if (i == std::string::npos) break;
        continue;
      }
      if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
        i = text.find("*/", i + 2);
        if (i == std::string::npos) break;
        i += 2;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
        continue;
      }
      if (c == '\'') {  // a character literal, or a digit separator
        close();
        size_t end = i + 1;
        while (end < text.size() && text[end] != '\'' && text[end] != '\n') {
          end += text[end] == '\\' ? 2 : 1;
        }
        i = end + 1;
        continue;
      }
      if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
          (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
        size_t paren = text.find('(', i + 2);
        std::string delim = ")" + text.substr(i + 2, paren - i - 2) + "\"";
        size_t end = text.find(delim, paren);
        if (end == std::string::npos) break;
        current += text.substr(paren + 1, end - paren - 1);
        open = true;
        i = end + delim.size();
        continue;
      }
      if (c == '"') {
        size_t j = i + 1;
        for (; j < text.size() && text[j] != '"'; ++j) {
          if (text[j] != '\\') {
            current += text[j];
            continue;
          }
          char e = text[++j];
          current += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
        open = true;
        i = j + 1;
        continue;
      }
      close();
      ++i;
    }
    close();
  }
  return out;
}

// The texts a document quotes as qv's messages: every "double-quoted" span in its sections on
// errors and troubleshooting.
std::vector<std::string> quotedMessages(const Doc& doc) {
  std::vector<std::string> found;
  std::istringstream in(doc.body);
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      inSection = line.find("Error") != std::string::npos ||
                  line.find("Troubleshooting") != std::string::npos;
      continue;
    }
    if (!inSection) continue;
    for (size_t open = line.find('"'); open != std::string::npos;) {
      size_t close = line.find('"', open + 1);
      if (close == std::string::npos) break;
      found.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('"', close + 1);
    }
  }
  return found;
}

// The error table and the troubleshooting notes quote messages that qv really prints: each piece
// between the placeholders a document writes (<name>, …) is text of the program.
TEST(SkillDocuments, QuotedMessagesAreOnesQvPrints) {
  const auto literals = programLiterals();
  ASSERT_GT(literals.size(), 500u);
  auto printed = [&](const std::string& piece) {
    return std::any_of(literals.begin(), literals.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
  };
  // The check itself: a message of the program passes, one it does not have fails.
  EXPECT_TRUE(printed("could not find exactly one running Quorvane Postgres container — run"));
  EXPECT_FALSE(printed("quorvane is not installed; run 'qv install' first"));

  size_t quoted = 0;
  for (const auto& doc : documents()) {
    for (const auto& message : quotedMessages(doc)) {
      SCOPED_TRACE(doc.path + ": \"" + message + "\"");
      std::string pieces = std::regex_replace(message, std::regex("<[^>]*>|…|\\.\\.\\."), "\x01");
      std::istringstream split(pieces);
      size_t checked = 0;
      for (std::string piece; std::getline(split, piece, '\x01');) {
        if (piece.size() < 3) continue;
        EXPECT_TRUE(printed(piece)) << "qv prints no such text: \"" << piece << "\"";
        ++checked;
      }
      EXPECT_GT(checked, 0u);
      ++quoted;
    }
  }
  EXPECT_GT(quoted, 15u);
}

// Agents find a skill by its directory and check the name in its front matter against it.
TEST(SkillDocuments, FrontMatterNamesTheirDirectory) {
  size_t seen = 0;
  for (const auto& f : cli::embeddedSkills()) {
    std::string path(f.path);
    if (!path.ends_with("/SKILL.md")) continue;
    std::string dir = path.substr(0, path.size() - std::string("/SKILL.md").size());
    dir = dir.substr(dir.find_last_of('/') + 1);
    std::string text(f.data);
    std::string front = text.substr(0, text.find("\n---\n", 4));
    std::smatch name, description;
    ASSERT_TRUE(std::regex_search(front, name, std::regex("\nname: ([^\n]*)\n"))) << path;
    EXPECT_EQ(name[1].str(), dir) << path;
    EXPECT_TRUE(std::regex_search(front, description, std::regex("\ndescription: [^\n]{20,}")))
        << path;
    ++seen;
  }
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace qv::testing
