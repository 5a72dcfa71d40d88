#include "base/json.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "project/provision.hpp"

#include <string>

namespace qv::cli {
namespace {

// The record printed by `qv bucket rm --json`.
struct bucketRmOutput {
  std::string name;
  bool removed = false;
  std::string notice;  // left out when empty

  base::Json toJSON() const {
    base::Json j = base::Json::object();
    j["name"] = name;
    j["removed"] = removed;
    if (!notice.empty()) j["notice"] = notice;
    return j;
  }
};

void printBucketRm(Invocation& inv, const bucketRmOutput& o) {
  if (inv.json()) {
    printJSON(inv, o.toJSON());
    return;
  }
  if (!o.notice.empty()) {
    inv.term.err << o.notice << "\n";
    inv.term.err.flush();
  }
  if (o.removed) {
    inv.term.out << "Removed bucket " << base::quote(o.name) << ".\n";
    inv.term.out.flush();
  }
}

}  // namespace

// qv bucket rm <name>: removes the bucket (with --force its objects too), its user and policy
// after a typed "yes" (or --yes), and forgets its record.
Result<int> runBucketRm(Invocation& inv) {
  const std::string name = inv.args.empty() ? "" : inv.args[0];
  if (name.empty()) return base::fail("bucket name cannot be empty");
  auto removal = project::removeBucket(inv.world.env, inv.stop, name, inv.flagBool("force"),
                                       confirmRemoval(inv), inv.term.err);
  if (!removal) return base::fail(std::move(removal).error());
  if (removal->aborted) return 0;
  printBucketRm(inv, {name, removal->removed, removal->notice});
  return 0;
}

}  // namespace qv::cli
