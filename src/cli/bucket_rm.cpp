#include "base/json.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "minio/admin.hpp"
#include "minio/s3.hpp"

#include <fmt/ranges.h>

#include <string>
#include <vector>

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

Result<int> runBucketRm(Invocation& inv) {
  const std::string name = inv.args.empty() ? "" : inv.args[0];
  if (name.empty()) return base::fail("bucket name cannot be empty");

  auto stateManager = quorvaneStateManager();
  if (!stateManager) return base::fail(std::move(stateManager).error());
  const state::Manager& manager = *stateManager;

  auto s3 = minio::NewS3Client();
  if (!s3) return base::fail(std::move(s3).error());
  auto inMinIO = minio::BucketExists(inv.stop, *s3, name);
  if (!inMinIO) return base::fail(std::move(inMinIO).error());

  auto locked = manager.Read(inv.stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());
  const bool recorded = locked->state.buckets.count(name) > 0;

  if (!*inMinIO && !recorded) {
    printBucketRm(inv,
                  {name, false, "bucket " + base::quote(name) + " does not exist — nothing to do"});
    return 0;
  }
  if (!*inMinIO) {
    locked->state.buckets.erase(name);
    if (auto r = manager.Write(locked->state); !r)
      return base::wrap("updating state", std::move(r).error());
    printBucketRm(inv, {name, false,
                        "bucket " + base::quote(name) +
                            " was in state but not found in MinIO — removed from state"});
    return 0;
  }

  auto count = minio::CountObjects(inv.stop, *s3, name);
  if (!count) return base::fail(std::move(count).error());
  if (*count > 0 && !inv.flagBool("force")) {
    return base::fail("bucket " + base::quote(name) + " contains " + std::to_string(*count) +
                      " object(s); use --force to delete them");
  }
  if (!inv.flagBool("yes")) {
    std::string warning = "This will permanently delete bucket '" + name + "' and all its objects";
    warning += *count > 0 ? " (" + std::to_string(*count) + " objects)." : ".";
    auto go = confirmTypedYes(inv, warning, kContinuePrompt);
    if (!go) return base::fail(std::move(go).error());
    if (!*go) return 0;
  }

  if (*count > 0) {
    if (auto r = minio::DeleteAllObjects(inv.stop, *s3, name); !r)
      return base::fail(std::move(r).error());
  }
  if (auto r = minio::RemoveBucket(inv.stop, *s3, name); !r)
    return base::fail(std::move(r).error());

  auto admin = minio::NewAdminClient();
  if (!admin) return base::fail(std::move(admin).error());
  // The user goes before the policy: MinIO refuses to remove a policy still attached.
  std::vector<std::string> parts;
  if (auto r = minio::RemoveUser(inv.stop, *admin, name); !r) {
    inv.term.err << "Note: could not remove user " << base::quote(name) << ": "
                 << r.error().message() << "\n";
    parts.push_back("user " + base::quote(name) + " not removed");
  }
  if (auto r = minio::RemovePolicy(inv.stop, *admin, name); !r) {
    inv.term.err << "Note: could not remove policy " << base::quote(name) << ": "
                 << r.error().message() << "\n";
    parts.push_back("policy " + base::quote(name) + " not removed");
  }
  inv.term.err.flush();

  if (recorded) {
    locked->state.buckets.erase(name);
    if (auto r = manager.Write(locked->state); !r)
      return base::wrap("updating state", std::move(r).error());
  }

  std::string notice;
  if (recorded) {
    notice = fmt::to_string(fmt::join(parts, ", "));
  } else {
    notice =
        "bucket " + base::quote(name) + " was in MinIO but not tracked by qv — removed from MinIO";
    if (!parts.empty()) notice += "; " + fmt::to_string(fmt::join(parts, ", "));
  }
  printBucketRm(inv, {name, true, notice});
  return 0;
}

}  // namespace qv::cli
