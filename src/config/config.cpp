/*
 * Holds qv's configuration, a root domain and a list of preserved e-mail domains, and derives host
 * names, URLs and certificate file names from the root domain. Load reads config.json and falls
 * back to Default when the file is absent. Decode lays the JSON keys over Default and then runs
 * Normalize, which trims, lowercases and checks the root domain and cleans and deduplicates the
 * domain list. Encode writes both keys, and Save normalizes a copy before replacing the file
 * atomically.
 */
#include "config/config.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

namespace qv::config {
namespace {

// A function-local static, built on first use and returned by reference; it holds only
// kOrganisationMailDomain.
const std::vector<std::string>& defaultPreserved() {
  static const std::vector<std::string> kList{kOrganisationMailDomain};
  return kList;
}

// Strips every leading and trailing dot but no inner ones: "..a.b." becomes "a.b".
std::string trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// Splits on each dot and keeps empty labels, so "a..b" gives "a", "", "b" and an empty string
// gives one empty label.
std::vector<std::string_view> labels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Expects an entry that is already lowercased; uppercase letters fail. Each label must be
// non-empty, contain only a-z, 0-9 and '-', and neither start nor end with '-'.
bool validDomainEntry(const std::string& d) {
  if (d.empty() || d.find("..") != std::string::npos) return false;
  for (char c : d) {
    if (c == '/' || c == '\\' || c == '@' || c == ' ' || c == ':') return false;
  }
  for (auto label : labels(d)) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

std::string Config::ServiceHost(const std::string& service) const {
  return service + "." + RootDomain;
}
std::string Config::ProjectDomain() const {
  return "qv." + RootDomain;
}
std::string Config::ProjectHost(const std::string& project) const {
  return project + "." + ProjectDomain();
}
std::string Config::StorePublicURL(const std::string& bucket) const {
  return "https://" + ServiceHost("store") + "/" + bucket;
}
std::string Config::TallixPublicURL() const {
  return "https://" + ServiceHost("sms");
}
std::string Config::SMTPFrom(const std::string& project) const {
  return "hello@" + ProjectHost(project);
}
// For "test" these give "traefik.test+3.pem" and "_wildcard.qv.test+1-key.pem", the names the
// installer tests expect in certs.
std::string Config::ServiceCertFile() const {
  return "traefik." + RootDomain + "+3.pem";
}
std::string Config::ServiceCertKeyFile() const {
  return "traefik." + RootDomain + "+3-key.pem";
}
std::string Config::ProjectWildcardCertFile() const {
  return "_wildcard." + ProjectDomain() + "+1.pem";
}
std::string Config::ProjectWildcardCertKeyFile() const {
  return "_wildcard." + ProjectDomain() + "+1-key.pem";
}
// An unset list stands for the default list. Normalize always sets it, so only a Config that has
// not been through Normalize reaches the fallback.
const std::vector<std::string>& Config::preserved() const {
  return PreservedEmailDomains ? *PreservedEmailDomains : defaultPreserved();
}

Config Default() {
  return Config{"test", defaultPreserved()};
}

// Rewrites cfg in place and fails on the first bad value; RootDomain is assigned only after all
// its checks pass. For example, "  Example.COM. " is trimmed of spaces, then of outer dots to
// "Example.COM", then lowercased to "example.com".
Result<> Normalize(Config& cfg) {
  std::string original = cfg.RootDomain;
  std::string root = base::toLower(trimDots(base::trimSpace(cfg.RootDomain)));
  if (root.empty()) return base::fail("root_domain cannot be empty");
  bool bad = root.find('/') != std::string::npos || root.find('\\') != std::string::npos ||
             root.find("..") != std::string::npos;
  for (auto label : labels(root)) bad = bad || label.empty();
  // Error messages quote the value as it was given, not the cleaned one.
  if (bad) return base::fail("invalid root_domain " + base::quote(original));
  // The root domain ends up in YAML, Traefik rules, certificate file names and mkcert's argument
  // list, so it holds only what a host name may hold.
  for (unsigned char c : root) {
    // Iterating as unsigned char makes UTF-8 bytes compare as 0x80 and above, and they get their
    // own message pointing to the xn-- form.
    if (c >= 0x80) {
      return base::fail("invalid root_domain " + base::quote(original) +
                        ": write an international domain name in its ASCII (xn--) form");
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) {
      return base::fail("invalid root_domain " + base::quote(original) +
                        ": a domain holds only letters, digits, \"-\" and \".\"");
    }
  }
  cfg.RootDomain = root;

  // After this the list is always set, so Encode writes an explicit list.
  if (!cfg.PreservedEmailDomains) cfg.PreservedEmailDomains = defaultPreserved();
  std::vector<std::string> out;
  for (const auto& entry : *cfg.PreservedEmailDomains) {
    std::string d = base::toLower(base::trimSpace(entry));
    // Each entry is trimmed, lowercased, stripped of one leading '@' and then of its outer dots: "
    // @Mail.Example. " becomes "mail.example".
    if (!d.empty() && d.front() == '@') d.erase(0, 1);
    d = trimDots(d);
    if (!validDomainEntry(d)) {
      return base::fail("invalid preserved_email_domains entry " + base::quote(entry));
    }
    // Duplicates are judged after cleaning, so "A.com" and "a.com." collapse into one entry, which
    // keeps the position of the first.
    bool seen = false;
    for (const auto& o : out) seen = seen || o == d;
    if (!seen) out.push_back(d);
  }
  cfg.PreservedEmailDomains = std::move(out);
  return {};
}

Result<Config> Load(const std::string& path) {
  auto bytes = base::read_file(path);
  // Only a missing file falls back to Default. Other read errors are wrapped, and a file that
  // exists goes through Decode and Normalize.
  if (!bytes && bytes.error().is(base::Errc::not_found)) return Default();
  if (!bytes) return base::wrap("reading config file", std::move(bytes).error());
  return Decode(*bytes);
}

Result<Config> Decode(std::string_view text) {
  // Starting from Default means absent keys keep "test" and the default list. A null root_domain
  // also keeps the default, while a null preserved_email_domains clears the list and Normalize
  // then puts the default back.
  Config cfg = Default();
  auto parsed = base::parse_json(text);
  if (!parsed.error.empty()) return base::fail("parsing config file: " + parsed.error);
  const auto& j = parsed.value;
  if (!j.is_object()) {
    return base::wrap("parsing config file",
                      base::json_type_error("config.json", "", j, "an object"));
  }
  if (auto it = j.find("root_domain"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::wrap("parsing config file",
                        base::json_type_error("config.json", "root_domain", *it, "a string"));
    }
    cfg.RootDomain = it->get<std::string>();
  }
  if (auto it = j.find("preserved_email_domains"); it != j.end()) {
    if (it->is_null()) {
      cfg.PreservedEmailDomains.reset();
    } else if (!it->is_array()) {
      return base::wrap("parsing config file",
                        base::json_type_error("config.json", "preserved_email_domains", *it,
                                              "a list of strings"));
    } else {
      std::vector<std::string> list;
      for (const auto& e : *it) {
        if (!e.is_string()) {
          // list.size() is the index of the offending element, since every earlier element was
          // pushed: a number at position 2 is reported as preserved_email_domains[2].
          auto field = "preserved_email_domains[" + std::to_string(list.size()) + "]";
          return base::wrap("parsing config file",
                            base::json_type_error("config.json", field, e, "a string"));
        }
        list.push_back(e.get<std::string>());
      }
      cfg.PreservedEmailDomains = std::move(list);
    }
  }
  if (auto ok = Normalize(cfg); !ok) return base::fail(std::move(ok).error());
  return cfg;
}

// Writes both keys without normalizing anything, taking the list through preserved(), with an
// indent of 4 and a trailing newline.
std::string Encode(const Config& cfg) {
  base::Json j = base::Json::object();
  j["root_domain"] = cfg.RootDomain;
  j["preserved_email_domains"] = base::Json::array();
  for (const auto& d : cfg.preserved()) j["preserved_email_domains"].push_back(d);
  return base::encode_json(j, 4) + "\n";
}

Result<> Save(const std::string& path, const Config& value) {
  // Normalizing a copy leaves the caller's value unchanged, and a Normalize error is returned as
  // it is, without a wrapping message.
  Config cfg = value;
  if (auto ok = Normalize(cfg); !ok) return ok;
  if (auto ok = base::make_dirs(base::dir_name(path), 0755); !ok) {
    return base::wrap("creating config directory", std::move(ok).error());
  }
  // Replaced whole: a reader (another qv) sees the old configuration or the new one.
  if (auto ok = base::write_file_atomic(path, Encode(cfg), {.mode = 0644}); !ok) {
    return base::wrap("writing config file", std::move(ok).error());
  }
  return {};
}

}  // namespace qv::config
