/*
 * Produces the help text of commands and adds the built-in help, completion and __complete
 * commands to a command tree. printHelp writes the description, usage, aliases, visible
 * subcommands and two flag tables. It uses printFlags to align the columns, and typeName and
 * defaultNote for each flag's suffixes. The completion scripts call the hidden __complete command
 * with the words typed so far; complete walks the tree along those words and prints candidates for
 * the last one. The help and __complete commands keep a raw pointer to root, so the root Command
 * must outlive them.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qv::cli {
namespace {

// Bool flags take no value, so they get no type word; the other kinds are shown as string,
// stringArray or int.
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
  return "";
}

// A default is shown only when it differs from its kind's zero value: a bool defaulting to true, a
// non-empty string or an int other than 0. List flags never show one.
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

// All left columns are built first to find the widest, then each right column starts 3 spaces past
// it. For example, with widths 10 and 14 the shorter row gets 14 - 10 + 3 = 7 spaces.
void printFlags(std::ostream& out, const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    // A flag with no shorthand is indented by six spaces, the width of "  -x, ", so its long name
    // lines up with the others.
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

// Hidden children are dropped and the rest sorted by name; both the help listing and completion
// use this.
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
  // The long text is used when present, otherwise the short one.
  const std::string& desc = cmd.long_text.empty() ? cmd.short_text : cmd.long_text;
  if (!desc.empty()) out << desc << "\n\n";

  auto children = visibleChildren(cmd);
  // The usage line puts the parent's path before the command's use string, which may hold argument
  // placeholders; the [command] line uses the full path instead.
  std::string parentPath = cmd.parent ? cmd.parent->path() + " " : "";
  out << "Usage:\n";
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
    // Names are padded to the longest name plus 2, so every short text starts in the same column.
    for (auto c : children) width = std::max(width, c->name().size());
    for (auto c : children) {
      out << "  " << c->name() << std::string(width - c->name().size() + 2, ' ') << c->short_text
          << "\n";
    }
  }

  // Own flags: local and own persistent; inherited: ancestors' persistent not hidden by a
  // nearer flag of the same name.
  std::vector<const Flag*> own, inherited;
  // A help flag is built here for each command, so -h appears among its own flags without being
  // stored on the command.
  Flag help = boolFlag("help", 'h', "help for " + cmd.name());
  for (const auto& f : cmd.local_flags) own.push_back(&f);
  for (const auto& f : cmd.persistent_flags) own.push_back(&f);
  own.push_back(&help);
  std::set<std::string> seen;
  for (auto f : own) seen.insert(f->name);
  for (const Command* c = cmd.parent; c; c = c->parent) {
    for (const auto& f : c->persistent_flags) {
      // Comparing lookup's result with this very flag is how shadowing is detected. seen also
      // drops names already listed among the own flags and keeps each inherited name once.
      if (cmd.lookup(f.name) == &f && seen.insert(f.name).second) inherited.push_back(&f);
    }
  }
  auto byName = [](const Flag* a, const Flag* b) { return a->name < b->name; };
  std::sort(own.begin(), own.end(), byName);
  std::sort(inherited.begin(), inherited.end(), byName);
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

// Each script passes the words up to the cursor to the hidden __complete command, discards its
// errors, and offers its output lines as candidates.
const char* kBash = R"SH(# bash completion for qv
_qv_complete() {
    local IFS=$'\n'
    local cur="${COMP_WORDS[COMP_CWORD]}"
    COMPREPLY=( $(compgen -W "$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)" -- "$cur") )
}
complete -o default -F _qv_complete qv
)SH";

const char* kZsh = R"SH(#compdef qv
# zsh completion for qv
_qv() {
    local -a completions
    completions=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    compadd -a completions
}
if [ "$funcstack[1]" = "_qv" ]; then
    _qv "$@"
else
    compdef _qv qv
fi
)SH";

const char* kFish = R"SH(# fish completion for qv
function __qv_complete
    set -l tokens (commandline -opc) (commandline -ct)
    qv __complete $tokens[2..-1] 2>/dev/null
end
complete -c qv -f -a '(__qv_complete)'
)SH";

// When the cursor is on an empty word, an extra argument is appended so that __complete still
// receives a last word to complete.
const char* kPowerShell = R"SH(# PowerShell completion for qv
Register-ArgumentCompleter -Native -CommandName 'qv' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') { $words += '""' }
    & qv __complete @words 2>$null | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)SH";

// Candidates for the last word, given the words before it.
void complete(const Command& root, const std::vector<std::string>& words, std::ostream& out) {
  // The last word is the partial one to match; only the words before it are walked to find the
  // current command.
  std::string partial = words.empty() ? "" : words.back();
  const Command* cur = &root;
  bool positional = false;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    // A long flag that is not bool and has no '=' also consumes the next word as its value, as in
    // --name x. Short flags are never looked up, so their values are walked as ordinary words.
    if (w.size() > 1 && w[0] == '-') {
      const Flag* f = w[1] == '-' ? cur->lookup(w.substr(2)) : nullptr;
      if (f && f->kind != FlagKind::Bool && w.find('=') == std::string::npos) ++i;
      continue;
    }
    // After the first word that is not a child command, all further words are positional and the
    // command no longer changes.
    if (positional) continue;
    if (auto child = cur->findChild(w)) {
      cur = child;
    } else {
      positional = true;
    }
  }
  std::vector<std::string> cands;
  // A partial word starting with '-' gets flag names: help, the local flags, and each persistent
  // flag that lookup resolves to from here, the same test printHelp uses.
  if (!partial.empty() && partial[0] == '-') {
    std::set<std::string> names{"help"};
    for (const auto& f : cur->local_flags) names.insert(f.name);
    for (const Command* c = cur; c; c = c->parent) {
      for (const auto& f : c->persistent_flags) {
        if (cur->lookup(f.name) == &f) names.insert(f.name);
      }
    }
    for (const auto& n : names) cands.push_back("--" + n);
  } else if (!positional) {
    for (auto c : visibleChildren(*cur)) cands.push_back(c->name());
    for (const auto& v : cur->valid_args) cands.push_back(v);
  }
  for (const auto& c : cands) {
    // Only candidates that start with the partial word are printed, so an empty partial matches
    // all of them.
    if (c.rfind(partial, 0) == 0) out << c << "\n";
  }
}

}  // namespace

void addBuiltins(Command& root) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_text = "Help about any command";
  help->long_text =
      "Help provides help for any command in the application.\n"
      "Simply type " +
      root.name() + " help [path to command] for full details.";
  Command* rootPtr = &root;
  // help walks its arguments down from root. An unknown word prints a notice and the root help,
  // but the command still exits 0.
  help->run = [rootPtr](Invocation& inv) -> Result<int> {
    const Command* target = rootPtr;
    for (const auto& w : inv.args) {
      auto child = target->findChild(w);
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
      "Generate the autocompletion script for qv for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  struct Shell {
    const char* name;
    const char* script;
    const char* how;
  };
  const Shell shells[] = {
      {"bash", kBash,
       "To load completions in your current shell session:\n\n\tsource <(qv completion bash)"},
      {"zsh", kZsh,
       "To load completions in your current shell session:\n\n\tsource <(qv completion zsh)"},
      {"fish", kFish,
       "To load completions in your current shell session:\n\n\tqv completion fish | source"},
      {"powershell", kPowerShell,
       "To load completions in your current shell session:\n\n\tqv completion powershell | "
       "Out-String | Invoke-Expression"},
  };
  for (const auto& sh : shells) {
    auto c = std::make_unique<Command>();
    c->use = sh.name;
    c->short_text = fmt::format("Generate the autocompletion script for {}", sh.name);
    c->long_text =
        fmt::format("Generate the autocompletion script for the {} shell.\n\n{}", sh.name, sh.how);
    c->args = noArgs();
    std::string script = sh.script;
    // Each lambda captures its own copy of the script text, so it doesn't depend on the shells
    // array, which ends with this function.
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
  hidden->hidden = true;
  // Flag parsing is off so that words like --name reach complete as plain arguments.
  hidden->disable_flag_parsing = true;
  hidden->run = [rootPtr](Invocation& inv) -> Result<int> {
    complete(*rootPtr, inv.args, inv.term.out);
    return 0;
  };
  root.add(std::move(hidden));
}

}  // namespace qv::cli
