#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/provisioned.hpp"
#include "project/provision.hpp"

namespace qv::cli {

// qv bucket create <name>: the bucket, its user and policy, recorded; a recorded one is shown as
// it is.
Result<int> runBucketCreate(Invocation& inv) {
  const std::string name = inv.args.empty() ? "" : inv.args[0];
  if (name.empty()) return base::fail("bucket name cannot be empty");
  auto cfg = loadQuorvaneConfig(inv);
  if (!cfg) return base::fail(std::move(cfg).error());
  auto bucket = project::provisionBucket(inv.world.env, inv.stop, name);
  if (!bucket) return base::fail(std::move(bucket).error());
  printBucketCreate(inv, *cfg, *bucket);
  return 0;
}

}  // namespace qv::cli
