#include "compose/assets.hpp"

#include "embedded/stackAssets.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace qv::compose {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Replaces every occurrence of the search strings in one left-to-right pass over the original
// text. Replaced text is never searched again, and where two search strings would match at the
// same place the earlier row wins. So the replacements do not feed each other: with the root
// domain "mail.test", "traefik.test" becomes "traefik.mail.test" and stays that way instead of
// being rewritten again by the "mail.test" row.
std::string replaceAll(std::string_view text,
                       const std::vector<std::pair<std::string_view, std::string>>& rows) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [search, replacement] : rows) {
      if (text.substr(i, search.size()) == search) {
        out += replacement;
        i += search.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

std::vector<AssetEntry> walkAssets() {
  std::set<std::string> dirs;
  std::vector<AssetEntry> entries;
  for (const auto& file : stackAssets()) {
    std::string_view path = file.path;
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (dirs.insert(std::string(path.substr(0, slash))).second) {
        entries.push_back({std::string(path.substr(0, slash)), true});
      }
    }
    entries.push_back({std::string(path), false});
  }
  // Comparing paths element by element puts a directory before its contents and orders the
  // entries of one directory by name, as a recursive walk of sorted listings does.
  std::sort(entries.begin(), entries.end(), [](const AssetEntry& a, const AssetEntry& b) {
    return components(a.path) < components(b.path);
  });
  return entries;
}

Result<std::string> readAsset(std::string_view path) {
  for (const auto& file : stackAssets()) {
    if (file.path == path) return std::string(file.data);
  }
  return base::fail("open " + std::string(path) + ": file does not exist", base::Errc::not_found);
}

std::string renderAsset(std::string_view path, std::string_view content,
                        const config::Config& cfg) {
  const std::string& root = cfg.RootDomain;
  if (path == "compose.yml") {
    return replaceAll(content, {
                                   {"traefik.test", "traefik." + root},
                                   {"store.test", "store." + root},
                                   {"mail.test", "mail." + root},
                                   {"sms.test", "sms." + root},
                               });
  }
  if (path == "traefik/dynamic/tls.yml") {
    return replaceAll(content,
                      {
                          {"traefik.test+3.pem", cfg.ServiceCertFile()},
                          {"traefik.test+3-key.pem", cfg.ServiceCertKeyFile()},
                          {"_wildcard.qv.test+1.pem", cfg.ProjectWildcardCertFile()},
                          {"_wildcard.qv.test+1-key.pem", cfg.ProjectWildcardCertKeyFile()},
                      });
  }
  return std::string(content);
}

}  // namespace qv::compose
