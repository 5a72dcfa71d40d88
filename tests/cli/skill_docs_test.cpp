// The agent skill documents built into qv must describe this build: every qv command line in them
// parses against the real command tree.
#include "cli/command.hpp"
#include "cli/root.hpp"
#include "cli/skills.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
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
      std::string message;
      int code = cli::execute(*root, argv, term, {}, message);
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

}  // namespace
}  // namespace qv::testing
