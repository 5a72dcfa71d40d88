#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Installs the shared stack into the home directory: the directory tree, config.json, the
// stack's generated passwords, state.json, the local TLS certificates and the rendered stack
// files.
namespace qv::compose {

using base::Result;

// One installed or generated file and what happened to it ("written", "up to date", ...).
struct FileReport {
  std::string path;
  std::string status;
};

// What one install did, or in a dry run would do.
struct Summary {
  std::vector<std::string> DirsCreated;
  std::vector<std::string> FilesWritten;
  std::vector<std::string> FilesSkipped;
  bool StateInit = false;
  bool ConfigInit = false;
  std::vector<FileReport> FileReports;
  std::vector<FileReport> CertificateReports;
};

// The decision a file step took; it chooses the Summary list the path goes to.
enum class Action { none, written, skipped };

// An install outcome: a summary and no error (success); a summary and an error (the summary
// is complete as far as it went: certificate failure, conflicts in a dry run); or no summary
// and an error (an earlier failure).
struct InstallResult {
  std::optional<Summary> summary;
  std::optional<base::Error> error;
};

// The outcome of one file step. On failure `error` is set; `status` is still meaningful for a
// conflict ("would conflict").
struct FileStep {
  Action action = Action::none;
  std::string status;
  std::optional<base::Error> error;
};

// Runs the certificate tool with an argument list (without the program name).
using MkcertRunner = std::function<Result<>(const std::vector<std::string>&)>;
// A check of something install needs, run before it writes anything.
using Prerequisite = std::function<Result<>()>;

struct Installer {
  std::string QuorvaneDir;
  std::string CertsDir;
  std::string DataDir;
  std::string ComposeLocalPath;
  std::string ConfigPath;
  std::string StatePath;
  std::string StateLockPath;
  std::string SecretsPath;
  MkcertRunner RunMkcert;    // may be empty: certificate generation then fails
  Prerequisite FindMkcert;   // when certificates are missing; may be empty (not checked)
  Prerequisite CheckEngine;  // may be empty (not checked)
  // The settings the user gives (the stack's passwords, QV_DATA_DIR); empty: none.
  base::Getenv Env;
  // Tells the person running install something on the way (the local CA note); may be empty.
  std::function<void(std::string_view)> Note;

  // Checks the prerequisites first, then creates the tree: directories, config.json, the
  // secrets file on a new home, the certificates, the stack files, compose.local.yml and
  // state.json.
  InstallResult Install(bool force, bool dryRun) const;

  // config.json: loads an existing one (action skipped) or takes the defaults, saving them
  // outside a dry run (action written). Errors come from config::Load / config::Save.
  Result<std::pair<config::Config, Action>> initConfig(bool dryRun) const;
  // state.json: writes the default document under the state lock when it is missing.
  // Errors: "reading state: <cause>", "writing default state: <cause>".
  Result<Action> initState(bool dryRun) const;
  // Generates each of the two certificates that has a file missing in CertsDir, appending a
  // report per file once it is made (in a dry run: would be made). Errors as in the failure
  // messages of the certificate step.
  Result<> ensureCertificates(const config::Config& cfg, bool dryRun, Summary& summary) const;
  // Whether a certificate of the configuration is missing ("checking certificate %s: <cause>").
  Result<bool> certificatesMissing(const config::Config& cfg) const;
  // Whether the home is new for its passwords: no secrets file, no state.json, and no
  // PostgreSQL or MinIO data in the data directory (QV_DATA_DIR or DataDir). Only such a home
  // gets generated ones; an older one keeps the passwords its data was made with.
  Result<bool> needsSecrets() const;
};

// An Installer on the home directory that `env` names, with RunMkcert set to runMkcert,
// FindMkcert to findMkcert and Env to `env` (CheckEngine is the caller's).
// Errors: "resolving <what>: <cause>" for the first path that cannot be resolved.
Result<Installer> NewDefaultInstaller(const base::Getenv& env);

// Writes rendered content unless an identical file is there; a differing file is refused
// without force ("%s already exists and differs ..."). Written in place with mode 0644.
FileStep writeFile(const std::string& path, std::string_view content, bool force, bool dryRun);
// Writes the stub only when no file is at the path, whatever an existing file holds.
FileStep writeStub(const std::string& path, std::string_view content, bool dryRun);

// Runs `mkcert` from PATH with no standard input, its output captured and shown only on
// failure: "mkcert [args]: <cause>: <output>".
Result<> runMkcert(const std::vector<std::string>& args);
// Fails unless `mkcert` is on PATH, saying what it is needed for.
Result<> findMkcert(const base::Getenv& env);

// The status word of a written or skipped step: "would write", "written" or "up to date".
std::string statusForAction(Action action, bool dryRun);

}  // namespace qv::compose
