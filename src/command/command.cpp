/*
 * Implements the command tree's argument rules, parent links and flag lookup, along with the flag
 * constructors and the Invocation accessors. Flag lookup resolves a name along the parent chain,
 * so a handler reads its ancestors' persistent flags through its own command. The accessors go
 * through that same lookup and throw UndefinedFlagError for a name that resolves to nothing, which
 * dispatch reports as an internal error.
 */
#include "command/command.hpp"

#include "base/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace qv::command {
namespace {

// Scans linearly and returns the first flag with that name. addFlag does not reject duplicates, so
// the earliest one added wins.
const Flag* findIn(const std::vector<Flag>& flags, const std::string& name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// --- arguments rules -------------------------------------------------------------------------

ArgRule exactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> std::optional<std::string> {
    // For example, exactArgs(1) given two words returns "accepts 1 arg(s), received 2".
    if (static_cast<int>(args.size()) != n) {
      return fmt::format("accepts {} arg(s), received {}", n, args.size());
    }
    return std::nullopt;
  };
}

ArgRule maximumArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> std::optional<std::string> {
    if (static_cast<int>(args.size()) > n) {
      return fmt::format("accepts at most {} arg(s), received {}", n, args.size());
    }
    return std::nullopt;
  };
}

ArgRule noArgs() {
  return
      [](const Command& cmd, const std::vector<std::string>& args) -> std::optional<std::string> {
        if (!args.empty()) {
          // Only the first surplus word is named, as if it were a mistyped subcommand.
          return fmt::format("unknown command {} for {}", base::quote(args[0]),
                             base::quote(cmd.path()));
        }
        return std::nullopt;
      };
}

ArgRule onlyValidArgs(int n, std::vector<std::string> valid) {
  auto exact = exactArgs(n);
  return [exact, valid](const Command& cmd,
                        const std::vector<std::string>& args) -> std::optional<std::string> {
    // The count is checked before membership, so a wrong count reports that message even when the
    // words are also invalid.
    if (auto e = exact(cmd, args)) return e;
    for (const auto& a : args) {
      if (std::find(valid.begin(), valid.end(), a) == valid.end()) {
        // The suggestion part comes from the command's subcommands, and this one has none.
        return fmt::format("invalid argument {} for {}{}", base::quote(a), base::quote(cmd.path()),
                           "");
      }
    }
    return std::nullopt;
  };
}

// --- Command ---------------------------------------------------------------------------------

std::string Command::name() const {
  // Takes the first word of the usage line; "logs [service]" gives "logs".
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::path() const {
  // Recurses up to the root and joins the names with spaces.
  return parent ? parent->path() + " " + name() : name();
}

Command& Command::add(std::unique_ptr<Command> child) {
  // The parent pointer stays valid because each child lives in its own heap allocation, which
  // growth of the vector does not move.
  child->parent = this;
  children.push_back(std::move(child));
  return *children.back();
}

Command* Command::findChild(const std::string& word) const {
  // Children are tried in insertion order, name before aliases, so an earlier child's alias
  // shadows a later child's name. Hidden children are still found.
  for (const auto& c : children) {
    if (c->name() == word) return c.get();
    for (const auto& a : c->aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

const Flag* Command::lookup(const std::string& flagName) const {
  if (auto f = findIn(local_flags, flagName)) return f;
  // At each level the command's own persistent flags are searched before its block list. So a
  // command that blocks a name still sees its own flag of that name, but none from above it.
  for (const Command* c = this; c; c = c->parent) {
    if (auto f = findIn(c->persistent_flags, flagName)) return f;
    const auto& blocked = c->blocked_flags;
    if (std::find(blocked.begin(), blocked.end(), flagName) != blocked.end()) return nullptr;
  }
  return nullptr;
}

Flag* Command::lookupMutable(const std::string& flagName) {
  // Returns the same flag that lookup finds, in writable form so that parsing can store values in
  // it.
  return const_cast<Flag*>(lookup(flagName));
}

Flag* Command::lookupShort(char ch) {
  for (auto& f : local_flags) {
    if (f.shorthand == ch) return &f;
  }
  // A persistent shorthand is returned only if looking up its long name lands on the same flag,
  // which also honours blocked names.
  for (Command* c = this; c; c = c->parent) {
    for (auto& f : c->persistent_flags) {
      // A long name defined nearer hides the same name further up, shorthand included.
      if (f.shorthand == ch && lookup(f.name) == &f) return &f;
    }
  }
  return nullptr;
}

Command& addFlag(Command& cmd, Flag flag, bool persistent) {
  auto& list = persistent ? cmd.persistent_flags : cmd.local_flags;
  list.push_back(std::move(flag));
  return cmd;
}

namespace {
Flag makeFlag(std::string name, char shorthand, FlagKind kind, std::string usage, std::string def) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.usage = std::move(usage);
  f.def = std::move(def);
  return f;
}
}  // namespace

Flag boolFlag(std::string name, char shorthand, std::string usage) {
  return makeFlag(std::move(name), shorthand, FlagKind::Bool, std::move(usage), "false");
}

Flag stringFlag(std::string name, char shorthand, std::string def, std::string usage) {
  // The parsed value starts at the default, so a flag left unset reads as its default.
  Flag f = makeFlag(std::move(name), shorthand, FlagKind::String, std::move(usage), def);
  f.s = std::move(def);
  return f;
}

Flag stringListFlag(std::string name, char shorthand, std::string usage) {
  // The "[]" default is text for help only; the list itself starts empty.
  return makeFlag(std::move(name), shorthand, FlagKind::StringList, std::move(usage), "[]");
}

Flag intFlag(std::string name, char shorthand, std::int64_t def, std::string usage) {
  Flag f =
      makeFlag(std::move(name), shorthand, FlagKind::Int, std::move(usage), std::to_string(def));
  // As with strings, an unset int flag reads as its default.
  f.i = def;
  return f;
}

// --- Invocation ------------------------------------------------------------------------------

namespace {
const Flag& mustFlag(const Command& cmd, const std::string& name) {
  const Flag* f = cmd.lookup(name);
  if (!f) {
    // Thrown rather than returned because the accessors hand back values, not Results; dispatch
    // catches it around the handler.
    throw UndefinedFlagError(fmt::format("{} asked for flag --{}, which it does not define",
                                         base::quote(cmd.path()), name));
  }
  return *f;
}
}  // namespace

bool Invocation::json() const {
  return flagBool("json");
}
bool Invocation::flagBool(const std::string& n) const {
  return mustFlag(command, n).b;
}
const std::string& Invocation::flagString(const std::string& n) const {
  return mustFlag(command, n).s;
}
const std::vector<std::string>& Invocation::flagList(const std::string& n) const {
  return mustFlag(command, n).list;
}
std::int64_t Invocation::flagInt(const std::string& n) const {
  return mustFlag(command, n).i;
}
bool Invocation::flagChanged(const std::string& n) const {
  return mustFlag(command, n).changed;
}

}  // namespace qv::command
