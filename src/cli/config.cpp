/*
 * Implements the config get and config set-domain commands, which both end in printConfig.
 * printConfig prints the loaded configuration either as one JSON object or as a few readable
 * lines. runConfigGet only loads and prints. runConfigSetDomain loads the file at the resolved
 * config path, replaces the root domain with the first argument, normalizes, saves and then
 * prints, so what is shown is what was written. The hosts, project domain and certificate paths
 * are derived by Config methods, so they follow a new root domain without being stored separately.
 */
#include "base/json.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "paths/paths.hpp"

namespace qv::cli {
namespace {

// Both branches read the same values, but only the JSON branch includes the two certificate key
// files.
void printConfig(Invocation& inv, const config::Config& cfg) {
  if (inv.json()) {
    base::Json doc = base::Json::object();
    doc["root_domain"] = cfg.RootDomain;
    doc["preserved_email_domains"] = base::Json::array();
    for (const auto& d : cfg.preserved()) doc["preserved_email_domains"].push_back(d);
    doc["traefik_host"] = cfg.ServiceHost("traefik");
    doc["mail_host"] = cfg.ServiceHost("mail");
    doc["store_host"] = cfg.ServiceHost("store");
    doc["sms_host"] = cfg.ServiceHost("sms");
    doc["project_domain"] = cfg.ProjectDomain();
    doc["service_cert"] = cfg.ServiceCertFile();
    doc["service_cert_key"] = cfg.ServiceCertKeyFile();
    doc["project_wildcard_cert"] = cfg.ProjectWildcardCertFile();
    doc["project_wildcard_cert_key"] = cfg.ProjectWildcardCertKeyFile();
    printJSON(inv, doc);
    return;
  }
  base::Json list = base::Json::array();
  for (const auto& d : cfg.preserved()) list.push_back(d);
  auto& out = inv.term.out;
  out << "root_domain: " << cfg.RootDomain << "\n";
  // The list is written as compact JSON; the escaping rules do not matter for valid domains.
  out << "preserved_email_domains: " << base::encode_json(list, -1) << "\n";
  out << "qv services: https://" << cfg.ServiceHost("traefik") << " https://"
      << cfg.ServiceHost("mail") << " https://" << cfg.ServiceHost("store") << " https://"
      << cfg.ServiceHost("sms") << "\n";
  out << "project hosts: <project>." << cfg.ProjectDomain() << "\n";
  out << "cert files: " << cfg.ServiceCertFile() << ", " << cfg.ProjectWildcardCertFile() << "\n";
}

}  // namespace

Result<int> runConfigGet(Invocation& inv) {
  auto cfg = loadQuorvaneConfig(inv);
  if (!cfg) return base::fail(std::move(cfg).error());
  printConfig(inv, *cfg);
  return 0;
}

Result<int> runConfigSetDomain(Invocation& inv) {
  auto path = paths::Config(inv.world.env);
  if (!path) return base::wrap("resolving config path", std::move(path).error());
  auto cfg = config::Load(*path);
  if (!cfg) return base::fail(std::move(cfg).error());
  cfg->RootDomain = inv.args[0];
  // The new domain is normalized before saving, so a value that Normalize rejects never reaches
  // the file.
  if (auto ok = config::Normalize(*cfg); !ok) return base::fail(std::move(ok).error());
  // Printing happens only after a successful save, so a failed save shows nothing.
  if (auto ok = config::Save(*path, *cfg); !ok) return base::fail(std::move(ok).error());
  printConfig(inv, *cfg);
  // The rerun hint is printed only as text, so JSON output stays a single document.
  if (!inv.json()) {
    inv.term.out << "Run 'qv install --force' to rewrite Traefik config and generate certificates "
                    "for this domain.\n";
  }
  return 0;
}

}  // namespace qv::cli
