#include "doctor/doctor.hpp"

#include "base/interrupt.hpp"
#include "base/json.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"

#include <fmt/format.h>

namespace qv::cli {
namespace {

const char* outcomeWord(doctor::Outcome o) {
  switch (o) {
    case doctor::Outcome::pass:
      return "pass";
    case doctor::Outcome::fail:
      return "fail";
    case doctor::Outcome::skip:
      return "skip";
  }
  return "skip";
}

std::string symbol(doctor::Outcome o, bool colour) {
  const char* s = o == doctor::Outcome::pass ? "✓" : o == doctor::Outcome::fail ? "✗" : "-";
  int c = o == doctor::Outcome::pass ? 32 : o == doctor::Outcome::fail ? 31 : 33;
  if (!colour) return s;
  return fmt::format("\x1b[{}m{}\x1b[0m", c, s);
}

// The whole run ends within the network bound: a second less, so that a peer that answers only
// at the bound's end is reported as silent instead of making doctor late.
std::chrono::milliseconds budget() {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(base::network_timeout());
  if (limit >= std::chrono::seconds(2)) return limit - std::chrono::seconds(1);
  return limit / 2;
}

}  // namespace

// qv doctor: one line per check, a fix for each failure; exit status 1 when any check failed.
Result<int> runDoctor(Invocation& inv) {
  doctor::Options options;
  options.env = inv.world.env;
  options.budget = budget();
  options.stop = inv.stop;
  auto checks = doctor::Run(options);
  int failed = 0;
  for (const auto& c : checks) failed += c.outcome == doctor::Outcome::fail;

  if (inv.json()) {
    base::Json doc = base::Json::object();
    doc["ok"] = failed == 0;
    base::Json list = base::Json::array();
    for (const auto& c : checks) {
      base::Json item = base::Json::object();
      item["name"] = c.name;
      item["status"] = outcomeWord(c.outcome);
      item["found"] = c.found;
      item["fix"] = c.fix;
      list.push_back(std::move(item));
    }
    doc["checks"] = std::move(list);
    printJSON(inv, doc);
    return failed ? 1 : 0;
  }
  bool colour = inv.term.colour_out();
  for (const auto& c : checks) {
    inv.term.out << symbol(c.outcome, colour) << " " << c.name << ": " << c.found;
    if (!c.fix.empty()) inv.term.out << " — fix: " << c.fix;
    inv.term.out << "\n";
  }
  inv.term.out.flush();
  if (failed) inv.term.err << failed << " check(s) failed.\n";
  return failed ? 1 : 0;
}

}  // namespace qv::cli
