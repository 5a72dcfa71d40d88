#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "state/state.hpp"

#include <string>
#include <string_view>
#include <vector>

// Moving recorded projects and forks to a new root domain. Their central env and Compose files
// name hosts under the root domain (the app's own host, its mail sender, the object store and
// the SMS inbox), and a fork's record keeps its host name; `config set-domain` changes the root
// domain, and `install` then carries every project and fork over.
namespace qv::project {

using base::Result;

// What moving to a root domain did, or in a dry run would do.
struct DomainMove {
  std::vector<std::string> Rewritten;  // files rewritten, in the order of the state's records
  // One sentence per project or fork that was left as it was: what stopped it, and the command
  // that fixes it.
  std::vector<std::string> Problems;
};

// The text of a central env file whose app host is `name`.qv.`oldRoot`, with every line that
// names a host of the root domain moved to `newRoot`: APP_URL, SMTP_FROM, S3_PUBLIC_URL and
// TALLIX_PUBLIC_URL. A line that is not in the form qv writes is kept as it is.
std::string envForDomain(std::string_view text, const std::string& name, const std::string& oldRoot,
                         const std::string& newRoot);
// The text of a central compose.qv.yml with the router rules of `name`.qv.`oldRoot` moved to
// `newRoot`.
std::string composeForDomain(std::string_view text, const std::string& name,
                             const std::string& oldRoot, const std::string& newRoot);
// The root domains that the router rules of a compose.qv.yml give for `name`, in order of first
// appearance.
std::vector<std::string> composeRootDomains(std::string_view text, const std::string& name);
// The root domain that an env file's APP_URL line gives for `name`; empty when the file has no
// APP_URL line of the form "APP_URL=https://<name>.qv.<root>".
std::string envRootDomain(std::string_view text, const std::string& name);

// Moves every project and fork recorded in the state to `rootDomain`: their central env file
// and compose.qv.yml, and each fork's recorded host name. Files that already name the root
// domain are left alone, so a second run changes nothing. A project or fork whose files cannot
// be read or rewritten is left as it was and named in Problems; the others still move. Holds
// the state's lock throughout. Errors: only the state's own.
Result<DomainMove> moveToRootDomain(const base::Getenv& env, const state::Manager& states,
                                    const std::string& rootDomain, bool dryRun);

}  // namespace qv::project
