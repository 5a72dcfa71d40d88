#include "cli/handlers.hpp"

#include <algorithm>
#include <vector>

// Commands whose behaviour is not built yet answer with a clear error naming the command.
// Each line goes away when its command is built.
namespace qv::cli {
namespace {

using HandlerFunction = Result<int> (*)(Invocation&);

[[maybe_unused]] Result<int> notBuilt(const Invocation& inv) {
  return base::fail("'" + inv.command.path() + "' is not available in this build of qv yet");
}

std::vector<HandlerFunction>& placeholders() {
  static std::vector<HandlerFunction> list;
  return list;
}

[[maybe_unused]] bool registerPlaceholder(HandlerFunction f) {
  placeholders().push_back(f);
  return true;
}

}  // namespace

bool isNotBuilt(const Handler& handler) {
  const auto* f = handler.target<HandlerFunction>();
  return f && std::find(placeholders().begin(), placeholders().end(), *f) != placeholders().end();
}

#define QV_NOT_BUILT(handler)            \
  Result<int> handler(Invocation& inv) { \
    return notBuilt(inv);                \
  }                                      \
  [[maybe_unused]] const bool handler##Placeholder = registerPlaceholder(handler);

}  // namespace qv::cli
