/*
 * Turns an argument list into one handler run. dispatch asks findCommand for the deepest command
 * that the words name, then parseFlags stores flag values into that command's tree and returns the
 * positionals. Help, unknown subcommands and the command's argument rule are settled before the
 * handler runs. A handler error or an UndefinedFlagError is printed once as an "Error: " line,
 * copied into err_message, and mapped to an exit status.
 */
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "command/command.hpp"
#include "command/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qv::command {
namespace {

bool isBoolFlag(const Flag* f) {
  return f && f->kind == FlagKind::Bool;
}

Result<bool> parseBool(const std::string& v) {
  // Only these spellings are accepted; "yes" or "on" fails with "expected true or false".
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  for (auto f : kFalse) {
    if (v == f) return false;
  }
  return base::fail("expected true or false");
}

Result<std::int64_t> parseInt(const std::string& text) {
  std::string s;
  // Underscores are dropped wherever they stand, so "1_000" reads as 1000.
  for (char c : text) {
    if (c != '_') s += c;
  }
  auto bad = [&] { return base::fail("expected an integer"); };
  if (s.empty()) return bad();
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int basis = 10;
  // A prefix needs at least two characters after the sign. For example, "0x1F" is 31, "0o17" and
  // "017" are both 15, and "0b101" is 5, while a lone "0" stays decimal zero.
  if (s.size() > i + 1 && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x')
      basis = 16, i += 2;
    else if (p == 'o')
      basis = 8, i += 2;
    else if (p == 'b')
      basis = 2, i += 2;
    else
      basis = 8, i += 1;
  }
  // Rejects a bare sign or a prefix with no digits after it, such as "-" or "0x".
  if (i >= s.size()) return bad();
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return bad();
    // A digit that is valid in hex but not in the chosen base fails here. For example, "09" fails
    // because the leading zero makes it octal.
    if (d >= basis) return bad();
    // Checks that v*basis+d stays at or below INT64_MAX before computing it. The negation happens
    // last, so the lowest value accepted is -INT64_MAX.
    if (v > (INT64_MAX - d) / basis) {
      return base::fail("the number is out of range");
    }
    v = v * basis + d;
  }
  return neg ? -v : v;
}

Result<> setValue(Flag& f, const std::string& value, const std::string& shown) {
  switch (f.kind) {
    case FlagKind::Bool: {
      auto b = parseBool(value);
      if (!b) {
        return base::fail(fmt::format("invalid argument {} for {} flag: {}", base::quote(value),
                                      base::quote(shown), b.error().message()));
      }
      f.b = *b;
      break;
    }
    case FlagKind::String:
      f.s = value;
      break;
    case FlagKind::StringList:
      // The first use on the command line replaces whatever the list held, and later uses of the
      // same flag append, so "--x a --x b" gives [a, b].
      if (!f.changed) f.list.clear();
      f.list.push_back(value);  // never split at commas
      break;
    case FlagKind::Int: {
      auto i = parseInt(value);
      if (!i) {
        return base::fail(fmt::format("invalid argument {} for {} flag: {}", base::quote(value),
                                      base::quote(shown), i.error().message()));
      }
      f.i = *i;
      break;
    }
  }
  // changed records that the command line set the flag; flagChanged reads it, and so does the list
  // rule above.
  f.changed = true;
  return {};
}

// Parses every flag among the arguments of the found command and returns the positionals.
// `help` is set when -h/--help appears.
Result<std::vector<std::string>> parseFlags(Command& cmd, const std::vector<std::string>& args,
                                            bool& help) {
  std::vector<std::string> positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      // Help is noted and parsing goes on, so an invalid flag after --help still fails before any
      // help is printed.
      if (name == "help") {
        help = true;
        continue;
      }
      Flag* f = cmd.lookupMutable(name);
      if (!f) return base::fail("unknown flag: --" + name);
      // Without "=", a bool flag means true, and any other kind takes the next argument whatever
      // it looks like. For example, "--path --json" sets path to "--json".
      if (!value) {
        if (f->kind == FlagKind::Bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return base::fail("flag needs an argument: --" + name);
        }
      }
      if (auto ok = setValue(*f, *value, "--" + name); !ok) return base::fail(ok.error());
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::string shorts = a.substr(1);
      for (size_t k = 0; k < shorts.size(); ++k) {
        char c = shorts[k];
        if (c == 'h') {
          help = true;
          continue;
        }
        Flag* f = cmd.lookupShort(c);
        if (!f) {
          return base::fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
        }
        std::string shown = std::string("-") + c;
        // Bool shorthands can be grouped, as in "-ab". In "-a=false" the rest of the group becomes
        // the value and ends the group.
        if (f->kind == FlagKind::Bool) {
          std::string v = "true";
          if (k + 1 < shorts.size() && shorts[k + 1] == '=') {
            v = shorts.substr(k + 2);
            k = shorts.size();
          }
          if (auto ok = setValue(*f, v, shown); !ok) return base::fail(ok.error());
          continue;
        }
        // A value-taking shorthand consumes the rest of the group ("-n5" or "-n=5"), or else the
        // next argument, and then ends the group.
        std::string rest = shorts.substr(k + 1);
        std::string v;
        if (!rest.empty()) {
          v = rest[0] == '=' ? rest.substr(1) : rest;
        } else if (i + 1 < args.size()) {
          v = args[++i];
        } else {
          return base::fail(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
        }
        if (auto ok = setValue(*f, v, shown); !ok) return base::fail(ok.error());
        break;
      }
      continue;
    }
    positionals.push_back(a);
  }
  return positionals;
}

// A flag that a command below `cmd` defines, for a flag written before the subcommand that takes
// it ("qv project fork --path W create x"), when `cmd` itself does not know it.
const Flag* lookupBelow(const Command& cmd, const std::string& name) {
  // Searches depth-first in child order, and the first flag of that name found anywhere below
  // wins.
  for (const auto& child : cmd.children) {
    if (auto f = child->lookup(name)) return f;
    if (auto f = lookupBelow(*child, name)) return f;
  }
  return nullptr;
}

// Walks the words to the command they name; flags are skipped (with their values when known).
// `rest` receives every argument except the words that named commands.
Command& findCommand(Command& root, const std::vector<std::string>& args,
                     std::vector<std::string>& rest) {
  Command* cur = &root;
  std::vector<bool> named(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      // A flag written with "=" carries its own value, so only a flag without one may need to skip
      // the next word. Shorthands are looked up only when they stand alone, such as "-p", not
      // inside groups.
      if (a.find('=') == std::string::npos) {
        const Flag* f = nullptr;
        if (a[1] == '-') {
          f = cur->lookup(a.substr(2));
          if (!f) f = lookupBelow(*cur, a.substr(2));
        } else if (a.size() == 2) {
          f = cur->lookupShort(a[1]);
        }
        // Skipping the value keeps it from being read as a subcommand. For example, "project fork
        // --path W create x" names create and leaves rest as ["--path", "W", "x"].
        if (f && !isBoolFlag(f)) ++i;
      }
      continue;
    }
    Command* child = cur->findChild(a);
    // The first word that names no child ends the walk; it and all later words stay in rest.
    if (!child) break;
    cur = child;
    named[i] = true;
  }
  rest.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    if (!named[i]) rest.push_back(args[i]);
  }
  return *cur;
}

int levenshtein(const std::string& a, const std::string& b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                         std::tolower(static_cast<unsigned char>(b[j - 1]))
                     ? 0
                     : 1;
      // Counts a deletion, an insertion or a substitution, comparing characters
      // case-insensitively. For example, "stauts" to "status" costs 2.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    prev = cur;
  }
  return prev[b.size()];
}

// Subcommands of `parent` whose names are near the typed word, as the "Did you mean this?" text.
std::string suggestionsFor(const Command& parent, const std::string& typed) {
  std::vector<std::string> found;
  for (const auto& c : parent.children) {
    if (c->hidden || c->name() == "help") continue;
    std::string lowered = base::toLower(typed);
    // The prefix test compares the lowered word with the name as written, so "ST" suggests
    // "status" by prefix.
    bool prefix = !lowered.empty() && c->name().rfind(lowered, 0) == 0;
    if (levenshtein(typed, c->name()) <= 2 || prefix) found.push_back(c->name());
  }
  if (found.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& f : found) out += "\t" + f + "\n";
  return out;
}

}  // namespace

int dispatch(Command& root, const std::vector<std::string>& argv, base::Terminal& term,
             const base::World& world, std::stop_token stop, std::string& err_message) {
  std::vector<std::string> rest;
  Command& cmd = findCommand(root, argv, rest);

  // `usageOf`: the command whose help the message points to, if any.
  auto failWith = [&](const std::string& msg, const Command* usageOf) {
    term.err << "Error: " << msg << "\n";
    if (usageOf) term.err << "Run '" << usageOf->path() << " --help' for usage.\n";
    term.err.flush();
    err_message = msg;
    return 1;
  };

  bool help = false;
  Result<std::vector<std::string>> positionals = rest;
  // With flag parsing disabled, every word after the command names, flags included, reaches the
  // handler, and help is never set.
  if (!cmd.disable_flag_parsing) positionals = parseFlags(cmd, rest, help);
  if (!positionals) return failWith(positionals.error().message(), nullptr);
  // Help wins over the argument checks and over an unknown subcommand: an unknown first word with
  // --help prints the root's help.
  if (help) {
    printHelp(cmd, term.out);
    return 0;
  }

  // A command with subcommands takes no words of its own: a word there is a mistyped or unknown
  // subcommand, and a script must not take it for success.
  if (!cmd.children.empty() && !positionals->empty()) {
    const std::string& word = (*positionals)[0];
    return failWith(fmt::format("unknown command {} for {}{}", base::quote(word),
                                base::quote(cmd.path()), suggestionsFor(cmd, word)),
                    &cmd);
  }
  // A group reached with no further words prints its help and exits 0.
  if (!cmd.run) {
    printHelp(cmd, term.out);
    return 0;
  }

  if (cmd.args) {
    if (auto msg = cmd.args(cmd, *positionals)) return failWith(*msg, nullptr);
  }

  Invocation inv{term, world, stop, cmd, *positionals};
  Result<int> result = 0;
  try {
    result = cmd.run(inv);
  } catch (const UndefinedFlagError& e) {
    term.out.flush();
    return failWith(std::string("internal error: ") + e.what(), nullptr);
  }
  term.out.flush();
  if (!result) {
    failWith(result.error().message(), nullptr);
    // Returns the error's own status, such as 3 from a wrapped tool failure, rather than the 1
    // from failWith.
    return result.error().exit_status();
  }
  return *result;
}

}  // namespace qv::command
