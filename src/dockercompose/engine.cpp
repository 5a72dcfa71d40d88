/*
 * Reads the Compose version and builds the command lines and environments for running Compose.
 * parseComposeVersion turns `version --short` text into numbers, and progressFormatFor and
 * jsonStatusFor pick output formats from those numbers. composeEnvironment cleans our environment
 * into the engine's base. composeProcess joins an engine, a project and a subcommand (such as one
 * from logsCommand) into one process, layering the project's settings through engineEnvironment.
 * engineError turns a failed run into an error.
 */
#include "dockercompose/engine.hpp"

#include "dockercompose/project.hpp"

#include <charconv>

namespace qv::dockercompose {

base::Result<ComposeVersion> parseComposeVersion(std::string_view text) {
  std::string_view s = text;
  // Trailing newlines, carriage returns and spaces are dropped; at the front only spaces are
  // dropped.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // A leading "v" and everything from the first dash on are dropped, so "v2.40.3-desktop.1" reads
  // as 2.40.3.
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (size_t dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
  ComposeVersion v;
  int* parts[3] = {&v.major, &v.minor, &v.patch};
  const char* p = s.data();
  const char* end = s.data() + s.size();
  // Three dot-separated numbers are required. "2.26" fails because the text ends where the second
  // dot is expected. Characters left after the patch number are not checked.
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // A part that does not start with a digit fails here; "x.y.z" and the empty string do.
    if (ec != std::errc() || next == p) {
      return base::fail("unrecognised Compose version \"" + std::string(text) + "\"");
    }
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') {
        return base::fail("unrecognised Compose version \"" + std::string(text) + "\"");
      }
      ++p;
    }
  }
  return v;
}

std::vector<std::string> composeEnvironment(const std::vector<std::string>& parent) {
  std::vector<std::string> env;
  env.reserve(parent.size() + 2);
  for (const auto& kv : parent) {
    // Every inherited COMPOSE_* variable is removed whatever its value. MY_COMPOSE_SETTING stays
    // because only the prefix is tested.
    if (kv.rfind("COMPOSE_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.emplace_back("COMPOSE_PROFILES=");
  env.emplace_back("COMPOSE_COMPATIBILITY=");
  return env;
}

ProgressFormat progressFormatFor(const ComposeVersion& v) {
  // For example, 2.29.0 gives plain, while 2.29.1, 2.30.0 and 3.0.0 give json.
  bool json = v.major > 2 || (v.major == 2 && (v.minor > 29 || (v.minor == 29 && v.patch >= 1)));
  return json ? ProgressFormat::json : ProgressFormat::plain;
}

JSONStatus jsonStatusFor(const ComposeVersion& v) {
  // Major version 5 and later fill "status" with a state; earlier versions fill it with text.
  return v.major >= 5 ? JSONStatus::state : JSONStatus::text;
}

base::ProcessOptions composeProcess(const ComposeEngine& engine, const Project& project,
                                    const std::vector<std::string>& subcommand,
                                    const RunStyle& style) {
  base::ProcessOptions process;
  auto& args = process.argv;
  args = engine.command;
  args.insert(args.end(), {"-p", project.name});
  if (!project.working_dir.empty()) {
    args.insert(args.end(), {"--project-directory", project.working_dir});
  }
  for (const auto& f : project.compose_files) args.insert(args.end(), {"-f", f});
  for (const auto& e : project.env_files) args.insert(args.end(), {"--env-file", e});
  const char* progress = style.progress == ProgressFormat::json ? "json" : "plain";
  args.insert(args.end(), {"--progress", progress, "--ansi", style.color ? "always" : "never",
                           "--parallel", "4"});
  args.insert(args.end(), subcommand.begin(), subcommand.end());
  process.env = engineEnvironment(engine.env, project);
  if (project.compose_files.empty()) process.dir = project.working_dir;
  return process;
}

std::vector<std::string> logsCommand(const LogOptions& options) {
  std::vector<std::string> args = {"logs"};
  if (!options.color) args.push_back("--no-color");
  // The tail is passed through as given: "all" by default, or a line count such as "100".
  args.insert(args.end(), {"--tail", options.tail});
  if (options.follow) args.push_back("-f");
  if (!options.prefix) args.push_back("--no-log-prefix");
  args.insert(args.end(), options.services.begin(), options.services.end());
  return args;
}

base::Error engineError(std::string_view lastLine, const base::ProcessResult& result,
                        bool stopped) {
  // The code is cancelled whenever the run was stopped, even when a last line supplies the
  // message.
  base::Errc code = stopped ? base::Errc::cancelled : base::Errc::other;
  if (!lastLine.empty()) return base::Error(std::string(lastLine), code);
  // An interrupted Compose may end without a word (2.40 gives an empty error event).
  if (stopped) return base::Error("context canceled", code);
  return base::Error("docker compose: " + result.status_text(), code);
}

namespace {

std::string_view nameOf(std::string_view entry) {
  // An entry without "=" makes find return npos, so the whole entry is its name.
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> stackMountEnvironment(const std::vector<std::string>& parent,
                                               const std::string& certsDir,
                                               const std::string& dataDir) {
  auto setByUser = [&](std::string_view name) {
    for (const auto& e : parent) {
      // A variable counts as set only with a non-empty value: "QV_DATA_DIR=" has length name+1 and
      // is treated as unset.
      if (nameOf(e) == name && e.size() > name.size() + 1) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  if (!setByUser("QV_CERTS_DIR")) out.push_back("QV_CERTS_DIR=" + certsDir);
  if (!setByUser("QV_DATA_DIR")) out.push_back("QV_DATA_DIR=" + dataDir);
  return out;
}

std::vector<std::string> engineEnvironment(const std::vector<std::string>& base,
                                           const Project& project) {
  std::vector<std::string> out;
  for (const auto& e : base) {
    bool replaced = false;
    // A base entry is dropped when any project entry has the same name. The project's entries are
    // then appended in their own order, so base {A=1, B=2} with project {B=3} gives {A=1, B=3}.
    for (const auto& own : project.environment) replaced = replaced || nameOf(own) == nameOf(e);
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), project.environment.begin(), project.environment.end());
  return out;
}

}  // namespace qv::dockercompose
