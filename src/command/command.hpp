#pragma once

#include "base/error.hpp"
#include "base/terminal.hpp"
#include "base/world.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

// A small command tree: groups and leaves, persistent and local flags, argument rules,
// dispatch, help, suggestions and completion. It knows nothing of the program whose commands it
// holds: the program builds its tree and hands it to `dispatch`.
namespace qv::command {

using base::Result;

enum class FlagKind { Bool, String, StringList, Int };

struct Flag {
  std::string name;
  char shorthand = 0;
  FlagKind kind = FlagKind::Bool;
  std::string usage;
  std::string def;  // default, as text ("false", "", "0")

  // Parsed value.
  bool b = false;
  std::string s;
  std::vector<std::string> list;
  std::int64_t i = 0;
  bool changed = false;
};

class Command;

// A handler asked for a flag that its command does not define: a fault of the program, not of
// the command line. The entry reports it as an internal error.
class UndefinedFlagError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What a handler receives: the streams, the run's cancellation, the found command with its
// parsed flags, and the positional arguments.
struct Invocation {
  base::Terminal& term;
  const base::World& world;  // what the handler reaches outside the process through
  std::stop_token stop;
  const Command& command;
  std::vector<std::string> args;

  // The flags' values. A name the command does not define throws UndefinedFlagError.
  bool json() const;  // the global --json flag
  bool flagBool(const std::string& name) const;
  const std::string& flagString(const std::string& name) const;
  const std::vector<std::string>& flagList(const std::string& name) const;
  std::int64_t flagInt(const std::string& name) const;
  bool flagChanged(const std::string& name) const;
};

// A handler returns the exit status (0, or 1 for a silent failure such as an unhealthy
// status) or an error, which the entry prints.
using Handler = std::function<Result<int>(Invocation&)>;

// An argument rule returns an error message, or nothing when the arguments are acceptable.
using ArgRule =
    std::function<std::optional<std::string>(const Command&, const std::vector<std::string>&)>;
ArgRule exactArgs(int n);
ArgRule maximumArgs(int n);
ArgRule noArgs();
ArgRule onlyValidArgs(int n, std::vector<std::string> valid);

// One completion candidate; the description is shown by the shells that show them (zsh, fish).
struct Candidate {
  std::string value;
  std::string description;
};

// What a command's argument completer is told about the partial command line: the positional
// arguments typed before the word being completed, and the values given to the flags that take
// one (by long name) anywhere on the line.
struct CompletionLine {
  std::vector<std::string> args;
  std::map<std::string, std::string> flags;
};

// Offers values for the word being completed (the shell filters them by what is typed). It
// must be quick and must never fail loudly: on any trouble it offers nothing.
using ArgCompleter =
    std::function<std::vector<Candidate>(const base::World& world, const CompletionLine&)>;

class Command {
 public:
  std::string use;
  std::string short_text;
  std::string long_text;
  std::vector<std::string> aliases;
  ArgRule args;  // empty: any arguments accepted
  Handler run;   // empty: a group
  bool hidden = false;
  bool disable_flag_parsing = false;    // arguments reach the handler untouched
  std::vector<std::string> valid_args;  // offered by completion
  ArgCompleter complete_args;           // offered by completion after valid_args

  std::vector<Flag> local_flags;
  std::vector<Flag> persistent_flags;
  // Names of ancestors' persistent flags that do not reach this command and its subtree: a group
  // whose commands would take them for something they are not (the fork group and the project's
  // --path).
  std::vector<std::string> blocked_flags;
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;

  std::string name() const;
  std::string path() const;  // "qv project fork create"
  Command& add(std::unique_ptr<Command> child);
  Command* findChild(const std::string& word) const;

  // The flag as the command sees it: local, own persistent, then ancestors' persistent up to a
  // command that blocks the name.
  const Flag* lookup(const std::string& name) const;
  Flag* lookupMutable(const std::string& name);
  Flag* lookupShort(char c);
};

Command& addFlag(Command& cmd, Flag flag, bool persistent = false);
Flag boolFlag(std::string name, char shorthand, std::string usage);
Flag stringFlag(std::string name, char shorthand, std::string def, std::string usage);
Flag stringListFlag(std::string name, char shorthand, std::string usage);
Flag intFlag(std::string name, char shorthand, std::int64_t def, std::string usage);

// Parses argv (without the program name), runs one handler and returns the exit status: the
// handler's, or for an error the error's own (1 unless it carries another). Errors are printed
// on the terminal's error stream as the parser's "Error: " line; `err_message` receives the
// bare message for the entry to print again.
int dispatch(Command& root, const std::vector<std::string>& argv, base::Terminal& term,
             const base::World& world, std::stop_token stop, std::string& err_message);

}  // namespace qv::command
