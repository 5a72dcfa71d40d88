#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The machine configuration in config.json and every name derived from the root domain.
namespace qv::config {

using base::Result;

// The organisation mail domain that anonymisation keeps by default.
inline constexpr const char* kOrganisationMailDomain = "quorvane.dev";

struct Config {
  std::string RootDomain;
  // nullopt: never set (or JSON null); Normalize fills in the default list.
  std::optional<std::vector<std::string>> PreservedEmailDomains;

  std::string ServiceHost(const std::string& service) const;
  std::string ProjectDomain() const;
  std::string ProjectHost(const std::string& project) const;
  std::string StorePublicURL(const std::string& bucket) const;
  std::string TallixPublicURL() const;
  std::string SMTPFrom(const std::string& project) const;
  std::string ServiceCertFile() const;
  std::string ServiceCertKeyFile() const;
  std::string ProjectWildcardCertFile() const;
  std::string ProjectWildcardCertKeyFile() const;

  const std::vector<std::string>& preserved() const;
};

Config Default();
// Missing file: defaults, nothing written.
Result<Config> Load(const std::string& path);
// The bytes of a config.json over the defaults, normalised; Load's errors less the reading.
Result<Config> Decode(std::string_view text);
Result<> Save(const std::string& path, const Config& cfg);
Result<> Normalize(Config& cfg);

// The config.json bytes for a value (four-space JSON and a newline); the value must be normalised.
std::string Encode(const Config& cfg);

}  // namespace qv::config
