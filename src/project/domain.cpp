/*
 * Carries the central env and compose.qv.yml files of each project directory from one root domain
 * to another, by rewriting lines and substrings rather than by parsing. envRootDomain and
 * composeRootDomains read which root a file names now. envForDomain and composeForDomain rewrite
 * text from one root to another with a config::Config built for each root, so hosts come out
 * exactly as Config forms them. moveToRootDomain walks the directories under projects/, plans each
 * one's new texts, and writes them atomically unless it is a dry run. It updates fork hostnames in
 * the locked state and writes the state once at the end.
 */
#include "project/domain.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"
#include "config/config.hpp"
#include "paths/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

namespace qv::project {
namespace {

// The host of name under root as Config forms it. With an empty root it is the part before the
// root, e.g. "shop.qv." for shop, as the tests bear out, and the readers use that as a prefix.
std::string hostOf(const std::string& name, const std::string& root) {
  return config::Config{root, std::nullopt}.ProjectHost(name);
}

// `text` split at every "\n"; joined again, the pieces give `text` back exactly.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing newline leaves a final empty piece, so "a\n" gives {"a", ""} and joinLines restores
  // the newline.
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.emplace_back(text.substr(start, nl - start));
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

// Inverse of splitLines: n pieces get n-1 newlines, so {""} and an empty vector both give "".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The project directories below the home's projects/: each holds the central files of one
// project or fork, named like it. Links and anything but a directory are left out.
std::vector<std::string> centralDirectories(const std::string& projects) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error opening or advancing the iterator ends the walk with what was found so far, so a
  // missing projects/ gives no names.
  for (std::filesystem::directory_iterator it(projects, ec), end; !ec && it != end;
       it.increment(ec)) {
    // is_symlink looks at the entry itself, so a link to a directory is skipped; an error in
    // either check drops the entry.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  // Sorted, so directories are handled, and files reported, in name order.
  std::sort(names.begin(), names.end());
  return names;
}

// One file moved to the new root domain: its new text, when it changes.
struct Planned {
  std::string path;
  std::string text;
  // Permission bits for the atomic write: 0600 for the env file and 0644 for the compose file.
  mode_t mode;
};

}  // namespace

std::string envRootDomain(std::string_view text, const std::string& name) {
  const std::string prefix = "APP_URL=https://" + hostOf(name, "");
  for (const auto& line : splitLines(text)) {
    // The length check refuses a line that ends right after the prefix, which would give an empty
    // root.
    if (line.starts_with(prefix) && line.size() > prefix.size()) return line.substr(prefix.size());
  }
  return "";
}

std::string envForDomain(std::string_view text, const std::string& name, const std::string& oldRoot,
                         const std::string& newRoot) {
  // One config per root, so each replaced line must be exactly what the old root produces and
  // becomes exactly what the new root produces.
  const config::Config before{oldRoot, std::nullopt};
  const config::Config after{newRoot, std::nullopt};
  // The trailing "/" ties the match to the whole old store host; only the part after it is kept
  // and rebuilt through StorePublicURL.
  const std::string storePrefix = "S3_PUBLIC_URL=https://" + before.ServiceHost("store") + "/";
  const std::string smsPrefix = "TALLIX_PUBLIC_URL=" + before.TallixPublicURL();
  std::vector<std::string> lines = splitLines(text);
  for (auto& line : lines) {
    // APP_URL and SMTP_FROM match whole lines only, so a line with anything appended is kept as it
    // is.
    if (line == "APP_URL=https://" + before.ProjectHost(name)) {
      line = "APP_URL=https://" + after.ProjectHost(name);
    } else if (line == "SMTP_FROM=" + before.SMTPFrom(name)) {
      line = "SMTP_FROM=" + after.SMTPFrom(name);
    } else if (line.starts_with(storePrefix)) {
      line = "S3_PUBLIC_URL=" + after.StorePublicURL(line.substr(storePrefix.size()));
    } else if (line.starts_with(smsPrefix) &&
               (line.size() == smsPrefix.size() || line[smsPrefix.size()] == '/')) {
      line = "TALLIX_PUBLIC_URL=" + after.TallixPublicURL() + line.substr(smsPrefix.size());
    }
  }
  return joinLines(lines);
}

// Scans for each Host(` with the project's host prefix and takes the text up to the next `) as a
// root. A root that is empty or holds a back quote, blank or newline is skipped, and each root is
// listed once.
std::vector<std::string> composeRootDomains(std::string_view text, const std::string& name) {
  const std::string rule = "Host(`" + hostOf(name, "");
  std::vector<std::string> roots;
  for (size_t at = 0; (at = text.find(rule, at)) != std::string_view::npos;) {
    at += rule.size();
    size_t end = text.find("`)", at);
    // An unclosed rule ends the scan; roots found before it are still returned.
    if (end == std::string_view::npos) break;
    std::string root(text.substr(at, end - at));
    if (!root.empty() && root.find_first_of("` \n") == std::string::npos &&
        std::find(roots.begin(), roots.end(), root) == roots.end()) {
      roots.push_back(std::move(root));
    }
    // The next search starts at the closing quote, past the root just read.
    at = end;
  }
  return roots;
}

std::string composeForDomain(std::string_view text, const std::string& name,
                             const std::string& oldRoot, const std::string& newRoot) {
  // Whole rules with the closing `) are matched, so shop.qv.testing is not touched when moving
  // from test.
  const std::string from = "Host(`" + hostOf(name, oldRoot) + "`)";
  const std::string to = "Host(`" + hostOf(name, newRoot) + "`)";
  std::string out(text);
  // Advancing by to.size() skips the inserted text, so a new host that contains the old rule is
  // not matched again.
  for (size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size()) {
    out.replace(at, from.size(), to);
  }
  return out;
}

Result<DomainMove> moveToRootDomain(const base::Getenv& env, const state::Manager& states,
                                    const std::string& rootDomain, bool dryRun) {
  auto projects = paths::Projects(env);
  if (!projects) return base::wrap("resolving projects directory", std::move(projects).error());
  const std::vector<std::string> names = centralDirectories(*projects);
  DomainMove out;
  // With no project directories the state is never read.
  if (names.empty()) return out;
  auto locked = states.Read();
  if (!locked) return base::wrap("reading state", std::move(locked).error());
  state::State& st = locked->state;

  bool forkHostsChanged = false;
  for (const std::string& name : names) {
    // A directory is a fork when the state records a fork under its name; any other directory is
    // treated as a project.
    const bool isFork = st.forks.count(name) != 0;
    const std::string what = std::string(isFork ? "fork " : "project ") + base::quote(name);
    const std::string dir = base::join_path(*projects, name);
    const std::string envPath = base::join_path(dir, "env");
    const std::string composePath = base::join_path(dir, "compose.qv.yml");
    // Each problem is recorded and the loop moves on, so one broken directory does not stop the
    // others.
    auto problem = [&](const std::string& why) {
      out.Problems.push_back(what + " still names its former root domain: " + why +
                             " — repair or remove it, then run 'qv install' again");
    };

    auto hasEnv = base::regular_file_exists(envPath);
    // An error from the existence check, or later from the read, becomes a problem for this
    // directory; a missing env file just skips it.
    if (!hasEnv) {
      problem(hasEnv.error().message());
      continue;
    }
    if (!*hasEnv) continue;  // nothing generated here names a host
    auto env = base::read_regular_file(envPath);
    if (!env) {
      problem(env.error().message());
      continue;
    }
    const std::string oldRoot = envRootDomain(*env, name);
    // Without a matching APP_URL line the old root is unknown, so nothing in the directory is
    // changed.
    if (oldRoot.empty()) {
      problem(envPath + " has no APP_URL line for " + hostOf(name, rootDomain));
      continue;
    }

    std::vector<Planned> planned;
    if (oldRoot != rootDomain) {
      // The env plan is made before the compose checks. A compose failure continues past the
      // writes, so the env file is left unchanged as well.
      planned.push_back({envPath, envForDomain(*env, name, oldRoot, rootDomain), 0600});
    }
    auto hasCompose = base::regular_file_exists(composePath);
    if (!hasCompose) {
      problem(hasCompose.error().message());
      continue;
    }
    if (*hasCompose) {
      auto compose = base::read_regular_file(composePath);
      if (!compose) {
        problem(compose.error().message());
        continue;
      }
      // Every root its router rules name is moved, not only the env file's: a run that stopped
      // between the two files finishes here.
      std::string moved = *compose;
      for (const std::string& root : composeRootDomains(*compose, name)) {
        if (root != rootDomain) moved = composeForDomain(moved, name, root, rootDomain);
      }
      // Only a changed text is planned, so a compose file that is already moved is left alone.
      if (moved != *compose) planned.push_back({composePath, moved, 0644});
    }

    bool failed = false;
    // Files are written in plan order, env first. A failed write stops this directory; an env file
    // already written stays, and the compose root scan on a later run finishes the move.
    for (const auto& file : planned) {
      if (!dryRun) {
        if (auto w = base::write_file_atomic(file.path, file.text, {.mode = file.mode}); !w) {
          problem(w.error().message());
          failed = true;
          break;
        }
      }
      // In a dry run every planned file is listed as rewritten without touching the disk.
      out.Rewritten.push_back(file.path);
    }
    if (failed) continue;
    // A fork's recorded host changes only after its files were written, or would be in a dry run,
    // and only when it differs.
    if (isFork) {
      state::Fork& fork = st.forks.at(name);
      const std::string host = hostOf(name, rootDomain);
      if (fork.hostname != host) {
        fork.hostname = host;
        forkHostsChanged = true;
      }
    }
  }
  // The state is written once, and only when a fork host changed outside a dry run.
  if (forkHostsChanged && !dryRun) {
    if (auto w = locked->write(st); !w) return base::wrap("updating state", std::move(w).error());
  }
  return out;
}

}  // namespace qv::project
