#include "base/files.hpp"
#include "base/process.hpp"
#include "compose/installer.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qv::compose {
namespace {

// One certificate: its two files (certificate, then key) and the mkcert arguments that create
// exactly those files.
struct certificateSpec {
  std::vector<std::string> paths;
  std::vector<std::string> args;
};

std::vector<certificateSpec> certificateSpecs(const config::Config& cfg,
                                              const std::string& certsDir) {
  auto spec = [&](const std::string& certName, const std::string& keyName,
                  std::vector<std::string> hosts) {
    std::string cert = base::join_path(certsDir, certName);
    std::string key = base::join_path(certsDir, keyName);
    std::vector<std::string> args = {"-cert-file", cert, "-key-file", key};
    args.insert(args.end(), hosts.begin(), hosts.end());
    return certificateSpec{{cert, key}, std::move(args)};
  };
  return {
      spec(cfg.ServiceCertFile(), cfg.ServiceCertKeyFile(),
           {cfg.ServiceHost("traefik"), cfg.ServiceHost("mail"), cfg.ServiceHost("store"),
            cfg.ServiceHost("sms")}),
      spec(cfg.ProjectWildcardCertFile(), cfg.ProjectWildcardCertKeyFile(),
           {"*." + cfg.ProjectDomain()}),
  };
}

std::string bracketed(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

}  // namespace

Result<> Installer::ensureCertificates(const config::Config& cfg, bool dryRun,
                                       Summary& summary) const {
  std::vector<certificateSpec> missing;
  for (auto& spec : certificateSpecs(cfg, CertsDir)) {
    for (const auto& path : spec.paths) {
      auto present = base::exists(path);
      if (!present) return base::wrap("checking certificate " + path, std::move(present).error());
      if (!*present) {
        missing.push_back(std::move(spec));
        break;
      }
    }
  }
  if (missing.empty()) return {};

  for (const auto& spec : missing) {
    for (const auto& path : spec.paths) {
      summary.CertificateReports.push_back({path, dryRun ? "would generate" : "generated"});
    }
  }
  if (dryRun) return {};

  if (!RunMkcert) return base::fail("generating certificates: mkcert runner is not configured");
  if (auto ca = RunMkcert({"-install"}); !ca) {
    return base::wrap("installing the mkcert local CA", std::move(ca).error());
  }
  for (const auto& spec : missing) {
    if (auto made = RunMkcert(spec.args); !made) {
      return base::wrap("generating certificate", std::move(made).error());
    }
  }
  return {};
}

Result<> runMkcert(const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv = {"mkcert"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  spec.merge_stderr = true;

  std::string prefix = "mkcert " + bracketed(args) + ": ";
  auto ran = base::run_process(spec);
  if (!ran) return base::wrap(prefix.substr(0, prefix.size() - 2), std::move(ran).error());
  if (ran->ok()) return {};
  std::string message = prefix + ran->status_text();
  if (!ran->out.empty()) message += ": " + ran->out;
  return base::fail(std::move(message));
}

}  // namespace qv::compose
