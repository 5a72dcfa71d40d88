/*
 * Carries out an install in a fixed order. First come checks that write nothing: the config can be
 * read, mkcert is present if certificates are missing, and the container engine passes its check.
 * Then come the directories, config.json, the passwords, the certificates, the rendered embedded
 * assets, the compose.local.yml stub and state.json. Each step appends to one Summary, and
 * `recordAction` files a path under written or skipped according to the step's Action. `writeFile`
 * and `writeStub` set the policy for existing files. `NewDefaultInstaller` resolves every path
 * from the environment.
 */
#include "compose/installer.hpp"

#include "base/files.hpp"
#include "compose/assets.hpp"
#include "config/secrets.hpp"
#include "paths/paths.hpp"
#include "state/state.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace qv::compose {
namespace {

// rwxr-xr-x for created directories.
constexpr mode_t kDirMode = 0755;
// rw-r--r-- for written files.
constexpr mode_t kFileMode = 0644;

// Action::none makes recordAction ignore the path, while `status` can still carry "would
// conflict".
FileStep failed(base::Error error, std::string status = "") {
  return {Action::none, std::move(status), std::move(error)};
}

// stat follows symlinks, so a link to a directory counts as a directory. Anything else, including
// a regular file, falls through to make_dirs.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a missing directory (or, in a dry run, only notes it) and records it.
Result<> ensureDir(const std::string& path, bool dryRun, Summary& summary) {
  // An existing directory is not recorded. A dry run records the directory without creating it.
  if (isDirectory(path)) return {};
  if (!dryRun) {
    if (auto made = base::make_dirs(path, kDirMode); !made) {
      return base::wrap("creating directory " + path, std::move(made).error());
    }
  }
  summary.DirsCreated.push_back(path);
  return {};
}

// Action::none records nothing.
void recordAction(Summary& summary, const std::string& path, Action action) {
  if (action == Action::written) summary.FilesWritten.push_back(path);
  if (action == Action::skipped) summary.FilesSkipped.push_back(path);
}

// Whether a directory holds anything; a missing one holds nothing.
Result<bool> hasEntries(const std::string& path) {
  // Only ENOENT counts as empty. Other opendir failures, such as EACCES or ENOTDIR, are errors.
  // errno is read straight after the call, before anything else can change it.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return false;
    return base::fail(base::os_error("open", path, errno));
  }
  bool any = false;
  // Stops at the first entry other than "." and "..".
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return any;
}

// For example, {"a","b"} gives "a\nb" and an empty list gives "".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

// Action::none gives an empty status.
std::string statusForAction(Action action, bool dryRun) {
  if (action == Action::written) return dryRun ? "would write" : "written";
  if (action == Action::skipped) return "up to date";
  return "";
}

Result<Installer> NewDefaultInstaller(const base::Getenv& env) {
  Installer inst;
  // Each row pairs a resolver with the field it fills and the context for its error. Rows resolve
  // in order, and the first failure returns with the partly filled Installer discarded.
  const std::pair<Result<std::string> (*)(const base::Getenv&),
                  std::pair<std::string*, const char*>>
      steps[] = {
          {paths::Base, {&inst.QuorvaneDir, "resolving qv base dir"}},
          {paths::Certs, {&inst.CertsDir, "resolving certs dir"}},
          {paths::Data, {&inst.DataDir, "resolving data dir"}},
          {paths::ComposeLocal, {&inst.ComposeLocalPath, "resolving compose local path"}},
          {paths::Config, {&inst.ConfigPath, "resolving config path"}},
          {paths::State, {&inst.StatePath, "resolving state path"}},
          {paths::StateLock, {&inst.StateLockPath, "resolving state lock path"}},
          {paths::Secrets, {&inst.SecretsPath, "resolving secrets path"}},
      };
  for (const auto& [resolve, target] : steps) {
    auto path = resolve(env);
    if (!path) return base::wrap(target.second, std::move(path).error());
    *target.first = std::move(*path);
  }
  inst.RunMkcert = runMkcert;
  // `env` is captured by value, so the check stays valid after the caller's Getenv is gone.
  inst.FindMkcert = [env] { return findMkcert(env); };
  inst.Env = env;
  return inst;
}

InstallResult Installer::Install(bool force, bool dryRun) const {
  // Failures before the certificate step, and most after it, return without the summary, even when
  // directories or files were already created.
  auto noSummary = [](base::Error error) { return InstallResult{std::nullopt, std::move(error)}; };
  Summary summary;

  // Nothing is written before the configuration reads and what install needs is there.
  {
    auto present = base::exists(ConfigPath);
    if (!present) return noSummary(std::move(present.error()).wrap("initialising config"));
    // A missing config is not saved here: the defaults stand in so that certificate names can be
    // checked. initConfig loads or creates it again later.
    auto cfg = *present ? config::Load(ConfigPath) : Result<config::Config>(config::Default());
    if (!cfg) return noSummary(std::move(cfg.error()).wrap("initialising config"));
    auto missing = certificatesMissing(*cfg);
    if (!missing) return noSummary(std::move(missing).error());
    // mkcert is only looked for when a certificate actually has to be made.
    if (*missing && FindMkcert) {
      if (auto found = FindMkcert(); !found) return noSummary(std::move(found).error());
    }
    if (CheckEngine) {
      if (auto engine = CheckEngine(); !engine) return noSummary(std::move(engine).error());
    }
  }
  // Decided before initState creates state.json. Checking afterwards would always find a state
  // file and never generate passwords.
  auto newSecrets = needsSecrets();
  if (!newSecrets) return noSummary(std::move(newSecrets.error()).wrap("checking the home"));

  // The base directory comes first, so the others are created beneath it.
  for (const auto* dir : {&QuorvaneDir, &CertsDir, &DataDir}) {
    if (auto made = ensureDir(*dir, dryRun, summary); !made) return noSummary(made.error());
  }

  auto configured = initConfig(dryRun);
  if (!configured) return noSummary(std::move(configured.error()).wrap("initialising config"));
  const auto& [cfg, configAction] = *configured;
  summary.FileReports.push_back({ConfigPath, statusForAction(configAction, dryRun)});
  recordAction(summary, ConfigPath, configAction);
  summary.ConfigInit = configAction == Action::written;

  // The stack's passwords, generated once for a new home; an older home keeps its own.
  if (*newSecrets) {
    // With no Env, an empty environment is used, so no passwords are taken from the user's
    // variables.
    auto secrets = config::GenerateSecrets(Env ? Env : base::mapEnvironment({}));
    if (!secrets)
      return noSummary(std::move(secrets.error()).wrap("generating the stack's passwords"));
    if (!dryRun) {
      if (auto written = config::WriteSecrets(SecretsPath, *secrets); !written) {
        return noSummary(std::move(written.error()).wrap("writing the stack's passwords"));
      }
    }
    // Recorded as written in a dry run too.
    summary.FileReports.push_back({SecretsPath, dryRun ? "would generate" : "generated"});
    recordAction(summary, SecretsPath, Action::written);
  } else {
    auto present = base::exists(SecretsPath);
    if (!present) return noSummary(std::move(present.error()).wrap("checking the home"));
    // An older home without a secrets file reports nothing for it.
    if (*present) {
      summary.FileReports.push_back({SecretsPath, "up to date"});
      recordAction(summary, SecretsPath, Action::skipped);
    }
  }

  // A certificate failure is the one late failure that keeps the summary gathered so far.
  if (auto certs = ensureCertificates(cfg, dryRun, summary); !certs) {
    return {std::move(summary), std::move(certs).error()};
  }

  std::vector<std::string> conflicts;
  for (const auto& entry : walkAssets()) {
    std::string target = base::join_path(QuorvaneDir, entry.path);
    if (entry.dir) {
      if (auto made = ensureDir(target, dryRun, summary); !made) return noSummary(made.error());
      continue;
    }
    auto embedded = readAsset(entry.path);
    if (!embedded) {
      return noSummary(std::move(embedded.error()).wrap("reading embedded asset " + entry.path));
    }
    // In a real run the first failing asset stops the install. In a dry run each conflict is
    // collected and the remaining assets are still checked.
    FileStep step = writeFile(target, renderAsset(entry.path, *embedded, cfg), force, dryRun);
    summary.FileReports.push_back({target, step.status});
    if (step.error) {
      if (!dryRun) return noSummary(std::move(*step.error).wrap("installing " + target));
      conflicts.push_back(step.error->message());
      continue;
    }
    recordAction(summary, target, step.action);
  }

  // The stub is never overwritten, and `force` does not apply to it.
  FileStep stub = writeStub(ComposeLocalPath, kComposeLocalStub, dryRun);
  if (stub.error) return noSummary(std::move(*stub.error).wrap("installing compose.local.yml"));
  summary.FileReports.push_back({ComposeLocalPath, stub.status});
  recordAction(summary, ComposeLocalPath, stub.action);

  auto stateAction = initState(dryRun);
  if (!stateAction) return noSummary(std::move(stateAction.error()).wrap("initialising state"));
  summary.StateInit = *stateAction == Action::written;

  // All dry-run conflicts are returned together, one message per line, with the full summary.
  if (!conflicts.empty()) return {std::move(summary), base::Error(joinLines(conflicts))};
  return {std::move(summary), std::nullopt};
}

// An existing file is only loaded, never rewritten. A dry run returns the defaults without saving
// them.
Result<std::pair<config::Config, Action>> Installer::initConfig(bool dryRun) const {
  auto present = base::exists(ConfigPath);
  if (!present) return base::fail(std::move(present).error());
  if (*present) {
    auto cfg = config::Load(ConfigPath);
    if (!cfg) return base::fail(std::move(cfg).error());
    return std::pair{std::move(*cfg), Action::skipped};
  }
  config::Config cfg = config::Default();
  if (!dryRun) {
    if (auto saved = config::Save(ConfigPath, cfg); !saved) {
      return base::fail(std::move(saved).error());
    }
  }
  return std::pair{std::move(cfg), Action::written};
}

// An empty SecretsPath means secrets are never generated. A secrets file or state.json, checked in
// that order, marks an older home. After that, any entry under <data>/postgres or <data>/store
// does too, where <data> is QV_DATA_DIR or DataDir. An error from any check is returned.
Result<bool> Installer::needsSecrets() const {
  if (SecretsPath.empty()) return false;
  for (const auto* path : {&SecretsPath, &StatePath}) {
    auto present = base::exists(*path);
    if (!present) return base::fail(std::move(present).error());
    if (*present) return false;
  }
  std::string data = base::envOr(Env ? Env : base::mapEnvironment({}), "QV_DATA_DIR", DataDir);
  for (const char* service : {"postgres", "store"}) {
    auto used = hasEntries(base::join_path(data, service));
    if (!used) return base::fail(std::move(used).error());
    if (*used) return false;
  }
  return true;
}

// A dry run reports written without taking the lock. Otherwise the document returned by Read under
// the lock is written back. The lock is released before the write result is checked, so it is
// freed on failure too.
Result<Action> Installer::initState(bool dryRun) const {
  auto present = base::exists(StatePath);
  if (!present) return base::wrap("reading state", std::move(present).error());
  if (*present) return Action::skipped;
  if (dryRun) return Action::written;

  state::Manager manager{StatePath, StateLockPath};
  auto locked = manager.Read();
  if (!locked) return base::wrap("reading state", std::move(locked).error());
  auto written = locked->write(locked->state);
  locked->release();
  if (!written) return base::wrap("writing default state", std::move(written).error());
  return Action::written;
}

// Decides by the current contents: identical means skipped. Different without force is refused as
// a conflict. Different with force, or a missing file, is written atomically at 0644, or only
// reported in a dry run. Reading or writing errors come back as failed steps.
FileStep writeFile(const std::string& path, std::string_view content, bool force, bool dryRun) {
  auto present = base::exists(path);
  if (!present) return failed(std::move(present).error());
  if (*present) {
    auto current = base::read_file(path);
    if (!current) return failed(std::move(current.error()).wrap("reading existing " + path));
    if (*current == content) return {Action::skipped, "up to date", std::nullopt};
    if (!force) {
      return failed(base::Error(path + " already exists and differs from the embedded version (use "
                                       "--force to overwrite)"),
                    "would conflict");
    }
    if (dryRun) return {Action::written, "would write", std::nullopt};
    if (auto w = base::write_file_atomic(path, content, {.mode = kFileMode}); !w) {
      return failed(std::move(w.error()).wrap("overwriting " + path));
    }
    return {Action::written, "written", std::nullopt};
  }
  if (dryRun) return {Action::written, "would write", std::nullopt};
  if (auto w = base::write_file_atomic(path, content, {.mode = kFileMode}); !w) {
    return failed(std::move(w.error()).wrap("writing " + path));
  }
  return {Action::written, "written", std::nullopt};
}

// Any existing file, whatever it holds, counts as up to date.
FileStep writeStub(const std::string& path, std::string_view content, bool dryRun) {
  auto present = base::exists(path);
  if (!present) return failed(std::move(present).error());
  if (*present) return {Action::skipped, "up to date", std::nullopt};
  if (dryRun) return {Action::written, "would write", std::nullopt};
  if (auto w = base::write_file_atomic(path, content, {.mode = kFileMode}); !w) {
    return failed(std::move(w.error()).wrap("writing stub " + path));
  }
  return {Action::written, "written", std::nullopt};
}

}  // namespace qv::compose
