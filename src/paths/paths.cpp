/*
 * Resolves every location under the home directory from an environment lookup. Base picks QV_HOME,
 * then XDG_CONFIG_HOME, then HOME; each named file or subdirectory is joined onto it, and any
 * failure from Base is passed on. Project paths first pass validateProjectName, which only keeps a
 * name usable as one path segment. checkProjectName is the stricter rule for new names, and
 * suggestProjectName derives a name that passes it.
 */
#include "paths/paths.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"

#include <string>

namespace qv::paths {
namespace {

Result<std::string> underConfigDir(const base::Getenv& env, std::string_view app) {
  // An empty XDG_CONFIG_HOME counts as unset. A relative value is made absolute against the
  // working directory, while HOME below is joined as given.
  if (auto xdg = base::envOr(env, "XDG_CONFIG_HOME", ""); !xdg.empty()) {
    return base::absolute_path(base::join_path(xdg, app));
  }
  auto home = base::envOr(env, "HOME", "");
  if (home.empty()) {
    return base::fail("resolving user home directory: $HOME is not defined");
  }
  return base::join_path(base::join_path(home, ".config"), app);
}

}  // namespace

Result<std::string> Base(const base::Getenv& env) {
  // An empty QV_HOME counts as unset. absolute_path also resolves '.' and '..' and drops a
  // trailing slash, so "/a/./b/../c" becomes "/a/c".
  if (auto qv = base::envOr(env, "QV_HOME", ""); !qv.empty()) return base::absolute_path(qv);
  return underConfigDir(env, "qv");
}

Result<std::string> LegacyBase(const base::Getenv& env) {
  return underConfigDir(env, "kelvo");
}

Result<std::string> subdir(const base::Getenv& env, std::string_view name) {
  auto b = Base(env);
  if (!b) return b;
  return base::join_path(*b, name);
}

Result<std::string> file(const base::Getenv& env, std::string_view name) {
  return subdir(env, name);
}

Result<std::string> Certs(const base::Getenv& env) {
  return subdir(env, "certs");
}
Result<std::string> Data(const base::Getenv& env) {
  return subdir(env, "data");
}
Result<std::string> Projects(const base::Getenv& env) {
  return subdir(env, "projects");
}
Result<std::string> Compose(const base::Getenv& env) {
  return file(env, "compose.yml");
}
Result<std::string> ComposeLocal(const base::Getenv& env) {
  return file(env, "compose.local.yml");
}
Result<std::string> Config(const base::Getenv& env) {
  return file(env, "config.json");
}
Result<std::string> State(const base::Getenv& env) {
  return file(env, "state.json");
}
Result<std::string> StateLock(const base::Getenv& env) {
  return file(env, "state.json.lock");
}
Result<std::string> Secrets(const base::Getenv& env) {
  return file(env, "secrets.env");
}

Result<> validateProjectName(std::string_view name) {
  if (name.empty()) return base::fail("project name cannot be empty");
  bool control = false;
  // The bytes are unsigned, so values of 0x80 and above pass; only C0 controls and DEL count.
  // Spaces and dots inside a name are allowed.
  for (unsigned char c : name) control = control || c < 0x20 || c == 0x7f;
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || control) {
    return base::fail("invalid project name " + base::quote(name));
  }
  return {};
}

namespace {

bool lowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `<slug>-` and six lower-case hexadecimal digits: the form of every fork id.
bool forkShaped(std::string_view name) {
  // Below 8 characters there is no room for a slug before '-' and six digits. For "shop-1a2b3c",
  // index 4 is '-' and the last six are hex, so it matches; "api-cafe1" does not, because index 2
  // is 'i'.
  if (name.size() < 8 || name[name.size() - 7] != '-') return false;
  for (char c : name.substr(name.size() - 6)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<> checkProjectName(std::string_view name, bool bucket) {
  if (name.empty()) return base::fail("project name cannot be empty");
  auto invalid = [&](std::string_view why) {
    return base::fail("invalid project name " + base::quote(name) + ": " + std::string(why));
  };
  bool charset = true;
  for (char c : name) charset = charset && (lowerAlnum(c) || c == '-');
  // The charset test runs first, so every later message describes a name made only of a-z, 0-9 and
  // '-'.
  if (!charset || !lowerAlnum(name.front()) || !lowerAlnum(name.back())) {
    return invalid(
        "use lower-case letters (a-z), digits and '-', starting and ending with a letter or "
        "digit");
  }
  if (name.size() > kMaxProjectName) {
    return invalid("use at most " + std::to_string(kMaxProjectName) + " characters");
  }
  if (bucket && name.size() < kMinBucketProjectName) {
    return invalid("a project with S3 storage needs a name of at least " +
                   std::to_string(kMinBucketProjectName) + " characters");
  }
  if (name == "qv") return invalid("qv is the name of the shared stack itself");
  if (forkShaped(name)) {
    return invalid("a name ending in '-' and six hexadecimal digits is the form of a fork id");
  }
  return {};
}

std::string suggestProjectName(std::string_view directory, bool bucket) {
  std::string out;
  for (char c : directory) {
    // Only ASCII letters are lowered; any other byte, including each byte of a multi-byte
    // character, acts as a separator.
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowerAlnum(l)) {
      out += l;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  // Truncating can leave a '-' at the end: 62 'a's then ".b" gives 62 'a's, '-' and 'b', cut to
  // 63. That is why the strip comes after the cut.
  if (out.size() > kMaxProjectName) out.resize(kMaxProjectName);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Names still rejected, such as "qv", a fork-shaped name or one too short for a bucket, give an
  // empty suggestion.
  if (!checkProjectName(out, bucket)) return "";
  return out;
}

Result<std::string> Project(const base::Getenv& env, std::string_view name) {
  // Uses the looser path rule, not checkProjectName, so "my shop" still yields a path; the error
  // is passed on unchanged.
  if (auto ok = validateProjectName(name); !ok) return base::fail(std::move(ok).error());
  auto p = Projects(env);
  if (!p) return p;
  return base::join_path(*p, name);
}

Result<std::string> ProjectEnv(const base::Getenv& env, std::string_view name) {
  auto p = Project(env, name);
  if (!p) return p;
  return base::join_path(*p, "env");
}

Result<std::string> ProjectCompose(const base::Getenv& env, std::string_view name) {
  auto p = Project(env, name);
  if (!p) return p;
  return base::join_path(*p, "compose.qv.yml");
}

}  // namespace qv::paths
