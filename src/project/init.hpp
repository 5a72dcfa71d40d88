#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "project/declaration.hpp"
#include "project/provision.hpp"

#include <functional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

// project init below the interview: the checks of the checkout before anything is asked, then
// the provisioning of the project's resources and the writing of its files, all checked before
// anything is made and taken back when a later step fails.
namespace qv::project {

// The checkout at `root` (absolute) may become a project: it has no qv.yml, its .gitignore is a
// small regular file when there is one, and its Compose files hold services. Returns what init
// reads of them. Errors: "<root> already has qv.yml; this is already a Quorvane project", the
// refusals of base::regular_file_exists and readCheckoutCompose's.
Result<initCompose> readInitCheckout(const std::string& root);

// What the interview or the flags settled.
struct InitRequest {
  std::string root;  // the checkout, absolute
  std::string name;  // a valid project name (for a bucket when s3)
  bool postgres = false;
  bool s3 = false;
  std::vector<initRoute> routes;
};

// Told each provisioned resource as it is made (or found recorded), and where to say what an
// undo removed or could not remove (standard error).
struct InitReport {
  std::function<void(const ProvisionedDatabase&)> database;
  std::function<void(const ProvisionedBucket&, const config::Config&)> bucket;
  std::ostream& err;
};

// Makes the project: checks that its central files do not exist yet and that a database or
// bucket init would create is not there unrecorded and its server answers; then provisions them
// (provisionDatabase, provisionBucket), writes the central env file (0600) and compose.qv.yml
// (0644) into the project's directory (0700), qv.yml into the checkout and the .gitignore
// entries. When a step fails, what init itself made before it is removed again: the database and
// role or the bucket, user and policy that did not exist before, with their records (each
// reported on `report.err`), the files written and the directory made; a resource recorded
// before stays. Returns the config read (its root domain names the project's host). Errors:
// homeConfig's, "quorvane config already exists for project <quoted> in <dir>", "reading state:
// <cause>", "database <quoted> already exists in Postgres but is not tracked by qv — refusing to
// clobber. If this database is safe to overwrite, remove it manually first" (and for a bucket, in
// MinIO), the bucket-name rule's, and those of each step.
Result<config::Config> initProject(const base::Getenv& env, std::stop_token stop,
                                   const InitRequest& request, const initCompose& compose,
                                   InitReport& report);

}  // namespace qv::project
