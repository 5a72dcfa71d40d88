/*
 * Renders a command's help page and builds the built-in help, completion and hidden __complete
 * commands. printHelp gathers the non-hidden subcommands from visibleChildren and splits flags
 * into the command's own and those inherited from ancestors, then hands each group to printFlags
 * for aligned columns. addBuiltins attaches three commands to the root, and the help and
 * __complete runners capture a pointer to it, so the root must stay at the same address.
 * __complete replays the typed words from the root to find the current command and prints matching
 * candidates, one per line, each with an optional tab-separated description.
 */
#include "command/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace qv::command {
namespace {

// The type word printed after a flag's name: booleans get none, so a switch reads "--verbose"
// while a string flag reads "--name string".
std::string typeName(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Bool:
      return "";
    case FlagKind::String:
      return "string";
    case FlagKind::StringList:
      return "stringArray";
    case FlagKind::Int:
      return "int";
  }
  // Reached only when kind holds a value outside the listed enumerators; it keeps every path
  // returning.
  return "";
}

// Suffix naming a default only when it is not the trivial one: a bool only when "true", a string
// only when non-empty, an int unless "0", a list never. An Int flag with def "5" gets " (default
// 5)".
std::string defaultNote(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Bool:
      return f.def == "true" ? " (default true)" : "";
    case FlagKind::String:
      return f.def.empty() ? "" : fmt::format(" (default \"{}\")", f.def);
    case FlagKind::StringList:
      return "";
    case FlagKind::Int:
      return f.def == "0" ? "" : fmt::format(" (default {})", f.def);
  }
  return "";
}

// Two passes: the first builds every left column and finds the widest, the second pads each row to
// that width plus three spaces. With left widths 20 and 14, both usage texts start at column 23,
// and the shorter row gets 9 spaces.
void printFlags(std::ostream& out, const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Without a shorthand the line is indented six spaces, so "--name" lines up under the "--" of
    // "  -h, --help".
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : fmt::format("      --{}", f->name);
    if (auto t = typeName(*f); !t.empty()) left += " " + t;
    width = std::max(width, left.size());
    rows.emplace_back(left, f->usage + defaultNote(*f));
  }
  for (const auto& [left, right] : rows) {
    out << left << std::string(width - left.size() + 3, ' ') << right << "\n";
  }
}

// Drops hidden children such as __complete and sorts the rest by name, so help and completion list
// subcommands alphabetically whatever order they were added in.
std::vector<const Command*> visibleChildren(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.children) {
    if (!c->hidden) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

}  // namespace

void printHelp(const Command& cmd, std::ostream& out) {
  // The long text wins and the short text is the fallback; with neither, no description and no
  // blank line are written.
  const std::string& desc = cmd.long_text.empty() ? cmd.short_text : cmd.long_text;
  if (!desc.empty()) out << desc << "\n\n";

  auto children = visibleChildren(cmd);
  // The runnable usage joins the parent's path with this command's use string, so placeholders in
  // use such as "help [command]" appear; for the root the prefix is empty.
  std::string parentPath = cmd.parent ? cmd.parent->path() + " " : "";
  out << "Usage:\n";
  // A command with neither run nor visible children gets an empty Usage section.
  if (cmd.run) out << "  " << parentPath << cmd.use << " [flags]\n";
  if (!children.empty()) out << "  " << cmd.path() << " [command]\n";

  if (!cmd.aliases.empty()) {
    out << "\nAliases:\n  " << cmd.name();
    for (const auto& a : cmd.aliases) out << ", " << a;
    out << "\n";
  }

  if (!children.empty()) {
    out << "\nAvailable Commands:\n";
    size_t width = 0;
    // Width of the longest name; each short text then starts two spaces past it.
    for (auto c : children) width = std::max(width, c->name().size());
    for (auto c : children) {
      out << "  " << c->name() << std::string(width - c->name().size() + 2, ' ') << c->short_text
          << "\n";
    }
  }

  // Own flags: local and own persistent; inherited: ancestors' persistent not hidden by a
  // nearer flag of the same name.
  std::vector<const Flag*> own, inherited;
  // Every command accepts --help, so the flag is made here and lives until printing ends. It also
  // goes into seen, so an ancestor's persistent "help" is never listed as inherited.
  Flag help = boolFlag("help", 'h', "help for " + cmd.name());
  for (const auto& f : cmd.local_flags) own.push_back(&f);
  for (const auto& f : cmd.persistent_flags) own.push_back(&f);
  own.push_back(&help);
  std::set<std::string> seen;
  for (auto f : own) seen.insert(f->name);
  // Walks the ancestors nearest first. lookup(f.name) == &f keeps only a flag that cmd actually
  // resolves to, so a nearer flag of the same name shadows it, and seen drops names already
  // listed.
  for (const Command* c = cmd.parent; c; c = c->parent) {
    for (const auto& f : c->persistent_flags) {
      if (cmd.lookup(f.name) == &f && seen.insert(f.name).second) inherited.push_back(&f);
    }
  }
  auto byName = [](const Flag* a, const Flag* b) { return a->name < b->name; };
  // Sorting after collection places help among the own flags by name rather than last.
  std::sort(own.begin(), own.end(), byName);
  std::sort(inherited.begin(), inherited.end(), byName);
  // This section is always printed, because own holds at least help.
  out << "\nFlags:\n";
  printFlags(out, own);
  if (!inherited.empty()) {
    out << "\nGlobal Flags:\n";
    printFlags(out, inherited);
  }
  if (!children.empty()) {
    out << "\nUse \"" << cmd.path()
        << " [command] --help\" for more information about a command.\n";
  }
}

namespace {

// A value goes to the shell as one word on one line: nothing blank or unprintable in it.
bool plainValue(const std::string& v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    // Catches space, tab, line ends and every control byte; bytes above 0x7f pass, so UTF-8 values
    // are kept.
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// A description on one line: control characters, tabs and line ends become spaces.
std::string oneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // The cast keeps bytes above 0x7f, which are negative as plain char on some platforms, from
    // being turned into spaces.
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = ' ';
  }
  return out;
}

// Candidates for the last word, given the words before it: subcommands and the command's fixed
// values with their short texts, flags with their usage texts, then what the command's own
// completer offers. Nothing is offered for the value of a flag that takes one, so the shell's own
// completion (file names in bash) serves it.
void complete(const Command& root, const std::vector<std::string>& words, const base::World& world,
              std::ostream& out) {
  // Only the last word, possibly empty, is completed; the loop below replays the words before it.
  std::string partial = words.empty() ? "" : words.back();
  const Command* cur = &root;
  CompletionLine line;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-" is not treated as a flag and falls through as an argument or subcommand name.
    if (w.size() > 1 && w[0] == '-') {
      // Every shorthand is a boolean; a long flag may take the next word.
      if (w[1] != '-') continue;
      std::string name = w.substr(2);
      std::optional<std::string> value;
      // "--out=x" splits into name "out" and value "x".
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const Flag* f = cur->lookup(name);
      // Unknown and boolean flags are skipped without consuming a following word.
      if (!f || f->kind == FlagKind::Bool) continue;
      if (!value) {
        // With words {"--out", ""}, i is 0 and i + 2 equals 2, so the partial word is this flag's
        // value and nothing is printed.
        if (i + 2 == words.size()) return;  // the word being completed is this flag's value
        value = words[++i];
        // bash hands over --flag=value as three words, the '=' alone in the middle.
        if (*value == "=") {
          // The same test after the lone "=": with {"--out", "=", ""}, i becomes 1 and 1 + 2
          // equals 3, so it returns.
          if (i + 2 == words.size()) return;
          value = words[++i];
        }
      }
      // A flag given twice keeps its later value.
      line.flags[name] = *value;
      continue;
    }
    // Subcommands are matched only before the first positional argument; after one, a word equal
    // to a child's name is just another argument.
    if (line.args.empty()) {
      if (auto child = cur->findChild(w)) {
        cur = child;
        continue;
      }
    }
    line.args.push_back(w);
  }
  std::vector<Candidate> cands;
  if (!partial.empty() && partial[0] == '-') {
    // The map keeps names sorted, and emplace keeps the first entry, so help and local flags win
    // over persistent flags of the same name.
    std::map<std::string, std::string> flags{{"help", "help for " + cur->name()}};
    for (const auto& f : cur->local_flags) flags.emplace(f.name, f.usage);
    for (const Command* c = cur; c; c = c->parent) {
      for (const auto& f : c->persistent_flags) {
        // The same shadowing test as printHelp: only the flag cur resolves to is offered.
        if (cur->lookup(f.name) == &f) flags.emplace(f.name, f.usage);
      }
    }
    for (const auto& [name, usage] : flags) cands.push_back({"--" + name, usage});
  } else {
    // Subcommands and fixed values are offered only for the first positional word.
    if (line.args.empty()) {
      for (auto c : visibleChildren(*cur)) cands.push_back({c->name(), c->short_text});
      for (const auto& v : cur->valid_args) cands.push_back({v, ""});
    }
    if (cur->complete_args) {
      for (auto& c : cur->complete_args(world, line)) cands.push_back(std::move(c));
    }
  }
  for (const auto& c : cands) {
    // rfind(partial, 0) is a prefix test, so an empty partial matches every candidate; values that
    // are blank or hold spaces or control bytes are dropped.
    if (c.value.rfind(partial, 0) != 0 || !plainValue(c.value)) continue;
    out << c.value;
    // A description left empty after cleaning is omitted together with its tab.
    if (auto d = oneLine(c.description); !d.empty()) out << '\t' << d;
    out << '\n';
  }
}

}  // namespace

void addBuiltins(Command& root, const std::vector<ShellScript>& shells) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_text = "Help about any command";
  help->long_text =
      "Help provides help for any command in the application.\n"
      "Simply type " +
      root.name() + " help [path to command] for full details.";
  // The runners below keep this pointer, not a copy of the root.
  Command* rootPtr = &root;
  help->run = [rootPtr](Invocation& inv) -> Result<int> {
    const Command* target = rootPtr;
    for (const auto& w : inv.args) {
      auto child = target->findChild(w);
      // An unknown topic prints a notice followed by the root's help, and the exit status is still
      // 0.
      if (!child) {
        inv.term.out << "Unknown help topic [`" << w << "`]\n";
        printHelp(*rootPtr, inv.term.out);
        return 0;
      }
      target = child;
    }
    printHelp(*target, inv.term.out);
    return 0;
  };
  root.add(std::move(help));

  auto completion = std::make_unique<Command>();
  completion->use = "completion";
  completion->short_text = "Generate the autocompletion script for the specified shell";
  completion->long_text =
      "Generate the autocompletion script for " + root.name() +
      " for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  for (const auto& sh : shells) {
    auto c = std::make_unique<Command>();
    c->use = sh.shell;
    c->short_text = fmt::format("Generate the autocompletion script for {}", sh.shell);
    c->long_text =
        fmt::format("Generate the autocompletion script for the {} shell.\n\n{}", sh.shell, sh.how);
    // Each shell subcommand accepts no arguments.
    c->args = noArgs();
    // The script is copied into the runner, so it no longer depends on the shells vector.
    std::string script = sh.script;
    c->run = [script](Invocation& inv) -> Result<int> {
      inv.term.out << script;
      return 0;
    };
    completion->add(std::move(c));
  }
  root.add(std::move(completion));

  auto hidden = std::make_unique<Command>();
  hidden->use = "__complete";
  hidden->short_text = "Print completion candidates for a partial command line";
  // Hidden, so visibleChildren leaves it out of help listings and completion candidates.
  hidden->hidden = true;
  // The partial line holds flag words such as "--out", which complete must receive in inv.args
  // exactly as typed.
  hidden->disable_flag_parsing = true;
  hidden->run = [rootPtr](Invocation& inv) -> Result<int> {
    complete(*rootPtr, inv.args, inv.world, inv.term.out);
    return 0;
  };
  root.add(std::move(hidden));
}

}  // namespace qv::command
