#include "cli/handlers.hpp"

// Commands whose behaviour is not built yet answer with a clear error naming the command.
// Each line goes away when its command is built.
namespace qv::cli {
namespace {

Result<int> notBuilt(const Invocation& inv) {
  return base::fail("'" + inv.command.path() + "' is not available in this build of qv yet");
}

}  // namespace

#define QV_NOT_BUILT(handler)            \
  Result<int> handler(Invocation& inv) { \
    return notBuilt(inv);                \
  }

QV_NOT_BUILT(runDBSnapshot)
QV_NOT_BUILT(runSQL)
QV_NOT_BUILT(runProjectInit)
QV_NOT_BUILT(runProjectForkCreate)
QV_NOT_BUILT(runProjectForkSync)
QV_NOT_BUILT(runProjectForkRm)
QV_NOT_BUILT(runProjectForkUp)
QV_NOT_BUILT(runProjectForkDown)
QV_NOT_BUILT(runProjectForkLs)

}  // namespace qv::cli
