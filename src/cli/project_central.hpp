#pragma once

#include "base/json.hpp"
#include "cli/tree.hpp"
#include "project/resolve.hpp"

#include <functional>
#include <string>
#include <vector>

// What project migrate and project sync share: each runs one step on the checkout named by
// --path (or the working directory) and its central configuration directory, and reports it
// the same way.
namespace qv::cli {

// The report of a step on a checkout's central configuration.
struct CentralReport {
  std::string project;
  std::string path;  // project root of the checkout
  std::string configDir;
  std::string envFile;      // central env file
  std::string composeFile;  // central compose.qv.yml
  // The command's own JSON fields, in order; they come after the files, before the operations.
  base::Json fields = base::Json::object();
  std::vector<std::string> operations;
  std::string summary;  // the last line of the text report
};

// The checkout and central files of a migration's or a sync's result, and its operations.
template <class Output>
CentralReport centralReport(const Output& out) {
  CentralReport r;
  r.project = out.Project;
  r.path = out.Path;
  r.configDir = out.ConfigDir;
  r.envFile = out.EnvFile;
  r.composeFile = out.ComposeFile;
  r.operations = out.Operations;
  return r;
}

using CentralStep = std::function<Result<CentralReport>(const project::projectIdentity&)>;

// Resolves the checkout, runs the step on it and prints the report: with --json one document
// (project, path, config_dir, env_file, compose_file, the command's fields, operations), else
// each operation line, then the summary. Errors of either are returned unchanged.
Result<int> runCentralStep(Invocation& inv, const CentralStep& step);

}  // namespace qv::cli
