/*
 * Generates the stack's two TLS certificate pairs with mkcert when either file of a pair is
 * missing from the certs directory. The installer's methods build both requests from the
 * configuration, keep those with a missing file, and then either report them (dry run) or run
 * `mkcert -install` followed by one mkcert run per pair. All mkcert calls go through the injected
 * runner. `runMkcert` and `findMkcert` are the default implementations that run the real tool and
 * look for it on PATH.
 */
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/temp_dir.hpp"
#include "compose/installer.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qv::compose {
namespace {

// One certificate: its two files (certificate, then key) and the mkcert arguments that create
// exactly those files, given the directory they go to.
struct certificateRequest {
  // Always two entries: the certificate at index 0 and the key at index 1. `args` relies on this
  // order.
  std::vector<std::string> paths;
  std::vector<std::string> hosts;

  // Only the file names are kept, joined onto `dir`, with the hosts appended. For example, paths
  // "/certs/a.pem" and "/certs/a-key.pem" with hosts {"h"} give -cert-file <dir>/a.pem -key-file
  // <dir>/a-key.pem h.
  std::vector<std::string> args(const std::string& dir) const {
    std::vector<std::string> out = {"-cert-file", base::join_path(dir, fileName(paths[0])),
                                    "-key-file", base::join_path(dir, fileName(paths[1]))};
    out.insert(out.end(), hosts.begin(), hosts.end());
    return out;
  }
  // When there is no '/', rfind returns npos and npos + 1 wraps to 0, so the whole string is
  // returned.
  static std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
};

// The order here (service certificate, then wildcard) is the order the certificates are checked,
// generated and reported in.
std::vector<certificateRequest> certificateRequests(const config::Config& cfg,
                                                    const std::string& certsDir) {
  auto request = [&](const std::string& certName, const std::string& keyName,
                     std::vector<std::string> hosts) {
    return certificateRequest{
        {base::join_path(certsDir, certName), base::join_path(certsDir, keyName)},
        std::move(hosts)};
  };
  // The wildcard pair names only "*." plus the project domain, so it does not cover the bare
  // domain.
  return {
      request(cfg.ServiceCertFile(), cfg.ServiceCertKeyFile(),
              {cfg.ServiceHost("traefik"), cfg.ServiceHost("mail"), cfg.ServiceHost("store"),
               cfg.ServiceHost("sms")}),
      request(cfg.ProjectWildcardCertFile(), cfg.ProjectWildcardCertKeyFile(),
              {"*." + cfg.ProjectDomain()}),
  };
}

// For example, {"-install"} gives "[-install]" and an empty list gives "[]".
std::string bracketed(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

Result<std::vector<certificateRequest>> missingCertificates(const config::Config& cfg,
                                                            const std::string& certsDir) {
  std::vector<certificateRequest> missing;
  // A pair is counted once if either of its files is missing. The break after the move keeps the
  // moved-from request from being used again. An error from exists on any path aborts the whole
  // check.
  for (auto& request : certificateRequests(cfg, certsDir)) {
    for (const auto& path : request.paths) {
      auto present = base::exists(path);
      if (!present) return base::wrap("checking certificate " + path, std::move(present).error());
      if (!*present) {
        missing.push_back(std::move(request));
        break;
      }
    }
  }
  return missing;
}

// Whether the directory has no file yet: the home's first certificates.
bool emptyOrMissing(const std::string& dir) {
  // A directory that cannot be listed, including a missing one, counts as a first run. A leftover
  // temporary directory counts as an entry.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return ec || it == std::filesystem::directory_iterator();
}

// mkcert writes the pair into a private directory beside the certificates; both files move into
// place only once mkcert has made them whole, the key first, so that a reader never finds a
// half-written file and a stopped run leaves no pair that looks complete.
Result<> makeCertificate(const MkcertRunner& run, const certificateRequest& request,
                         const std::string& certsDir) {
  // The temporary directory is made inside certsDir under a dot-prefixed name.
  auto dir = base::TempDir::make(".qv-mkcert-", certsDir);
  if (!dir) return base::fail(std::move(dir).error());
  // A mkcert failure is returned as it is, and the caller adds the context.
  if (auto made = run(request.args(dir->path())); !made) return made;
  // Iterating in reverse moves paths[1], the key, before paths[0]. If the key move fails, the
  // certificate is not moved either.
  for (auto path = request.paths.rbegin(); path != request.paths.rend(); ++path) {
    auto moved = base::move_into_place(dir->file(certificateRequest::fileName(*path)), *path);
    if (!moved) return moved;
  }
  return {};
}

// The note shown before the local CA is installed on a first run.
constexpr const char* kLocalCANote =
    "'mkcert -install' adds a local certificate authority to this system's trust store (and to "
    "the browsers' it finds), so that browsers trust the stack's certificates; it may ask for "
    "your password.";

}  // namespace

// True when at least one pair has a missing file.
Result<bool> Installer::certificatesMissing(const config::Config& cfg) const {
  auto missing = missingCertificates(cfg, CertsDir);
  if (!missing) return base::fail(std::move(missing).error());
  return !missing->empty();
}

Result<> Installer::ensureCertificates(const config::Config& cfg, bool dryRun,
                                       Summary& summary) const {
  auto missing = missingCertificates(cfg, CertsDir);
  if (!missing) return base::fail(std::move(missing).error());
  if (missing->empty()) return {};

  // Checked before anything is generated, so the note appears only when the directory had no
  // entries at the start.
  bool firstTime = emptyOrMissing(CertsDir);
  if (dryRun) {
    // Nothing runs in a dry run. Both files of every missing pair are reported, even when only one
    // of them is absent.
    if (firstTime && Note) Note(std::string("Would run 'mkcert -install': ") + kLocalCANote);
    for (const auto& request : *missing) {
      for (const auto& path : request.paths) {
        summary.CertificateReports.push_back({path, "would generate"});
      }
    }
    return {};
  }

  // Checked after the dry-run branch, so a dry run works without a runner.
  if (!RunMkcert) return base::fail("generating certificates: mkcert runner is not configured");
  if (firstTime && Note) Note(std::string("Running 'mkcert -install': ") + kLocalCANote);
  // `-install` runs on every real generation, not only the first. The first-run flag only decides
  // whether the note is shown.
  if (auto ca = RunMkcert({"-install"}); !ca) {
    return base::wrap("installing the mkcert local CA", std::move(ca).error());
  }
  // Only what was made is reported.
  for (const auto& request : *missing) {
    // Stops at the first failed pair. Pairs made before it stay reported in the summary.
    if (auto made = makeCertificate(RunMkcert, request, CertsDir); !made) {
      return base::wrap("generating certificate", std::move(made).error());
    }
    for (const auto& path : request.paths)
      summary.CertificateReports.push_back({path, "generated"});
  }
  return {};
}

Result<> findMkcert(const base::Getenv& env) {
  // An empty result from find_executable means mkcert was not found.
  if (!base::find_executable("mkcert", env).empty()) return {};
  return base::fail(
      "mkcert was not found on PATH: qv install makes the stack's TLS certificates with it. "
      "Install mkcert (the package of that name) and run 'qv install' again; nothing was "
      "written");
}

Result<> runMkcert(const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv = {"mkcert"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.capture_stdout = true;
  options.capture_stderr = true;
  // Merging stderr into stdout puts everything mkcert printed into `out`, in one place for the
  // error message.
  options.merge_stderr = true;

  // For example, "mkcert [-install]: ".
  std::string prefix = "mkcert " + bracketed(args) + ": ";
  auto ran = base::run_process(options);
  // The substring drops the trailing ": ", leaving e.g. "mkcert [-install]" as the context for a
  // process that could not be run.
  if (!ran) return base::wrap(prefix.substr(0, prefix.size() - 2), std::move(ran).error());
  if (ran->ok()) return {};
  // Produces e.g. "mkcert [-install]: <status>: <output>". The output part is left out when mkcert
  // printed nothing.
  std::string message = prefix + ran->status_text();
  if (!ran->out.empty()) message += ": " + ran->out;
  return base::fail(std::move(message));
}

}  // namespace qv::compose
