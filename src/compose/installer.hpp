#pragma once

#include "base/error.hpp"
#include "config/config.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Installs the shared stack into the home directory: the directory tree, config.json,
// state.json, the local TLS certificates and the rendered stack files.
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

struct Installer {
  std::string QuorvaneDir;
  std::string CertsDir;
  std::string DataDir;
  std::string ComposeLocalPath;
  std::string ConfigPath;
  std::string StatePath;
  std::string StateLockPath;
  MkcertRunner RunMkcert;  // may be empty: certificate generation then fails

  InstallResult Install(bool force, bool dryRun) const;

  // config.json: loads an existing one (action skipped) or takes the defaults, saving them
  // outside a dry run (action written). Errors come from config::Load / config::Save.
  Result<std::pair<config::Config, Action>> initConfig(bool dryRun) const;
  // state.json: writes the default document under the state lock when it is missing.
  // Errors: "reading state: %w", "writing default state: %w".
  Result<Action> initState(bool dryRun) const;
  // Generates each of the two certificates that has a file missing in CertsDir, appending a
  // report per file first. Errors as in the failure messages of the certificate step.
  Result<> ensureCertificates(const config::Config& cfg, bool dryRun, Summary& summary) const;
};

// An Installer on the home directory with RunMkcert set to runMkcert.
// Errors: "resolving <what>: %w" for the first path that cannot be resolved.
Result<Installer> NewDefaultInstaller();

// Writes rendered content unless an identical file is there; a differing file is refused
// without force ("%s already exists and differs ..."). Written in place with mode 0644.
FileStep writeFile(const std::string& path, std::string_view content, bool force, bool dryRun);
// Writes the stub only when no file is at the path, whatever an existing file holds.
FileStep writeStub(const std::string& path, std::string_view content, bool dryRun);

// Runs `mkcert` from PATH with no standard input, its output captured and shown only on
// failure: "mkcert [args]: <cause>: <output>".
Result<> runMkcert(const std::vector<std::string>& args);

// The status word of a written or skipped step: "would write", "written" or "up to date".
std::string statusForAction(Action action, bool dryRun);

}  // namespace qv::compose
