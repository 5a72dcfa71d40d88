/*
 * Renders the status report for the shared stack. runStatus first checks the installation, then
 * builds a compose service and an Engine client, loads the project without the engine, and takes
 * the services and running projects from one listing. The report goes either to standard output as
 * JSON, or to a table with one line per service and a Projects section, followed by one line of
 * advice on standard error. Exit status 1 marks a stack that is not fully up: the JSON path tests
 * every status against "healthy", while the table path counts starting, down and unhealthy
 * services.
 */
#include "dockercompose/status.hpp"

#include "base/json.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "docker/client.hpp"
#include "dockercompose/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

using dockercompose::ContainerStatus;
using dockercompose::ProjectStatus;
using dockercompose::ServiceStatus;

constexpr const char* kCheck = "✓";
constexpr const char* kHourglass = "⏳";
constexpr const char* kWarning = "⚠";
constexpr const char* kCross = "✗";

// Wraps the symbol in an ANSI SGR escape (31 red, 32 green, 33 yellow) and resets attributes after
// it. With colour off the bare symbol is returned, so piped output carries no escapes.
std::string paint(const char* symbol, int colour, bool colourOn) {
  if (!colourOn) return symbol;
  return fmt::format("\x1b[{}m{}\x1b[0m", colour, symbol);
}

// Any status other than the three named here, "healthy" included, gets the green check. For
// example, "down" gives a red ✗, and a status this code does not recognise still gives ✓.
std::string containerSymbol(const std::string& status, bool colour) {
  if (status == "down") return paint(kCross, 31, colour);
  if (status == "starting") return paint(kHourglass, 33, colour);
  if (status == "unhealthy") return paint(kWarning, 31, colour);
  return paint(kCheck, 32, colour);
}

// Stopped containers leave the symbol alone: a project is judged by what runs.
std::string projectSymbol(const std::vector<ContainerStatus>& containers, bool colour) {
  // Tests whether any container has the given status. The order of the two checks below makes
  // unhealthy outrank starting, and an empty container list yields the green check.
  auto any = [&](const char* s) {
    return std::any_of(containers.begin(), containers.end(),
                       [&](const ContainerStatus& c) { return c.status == s; });
  };
  if (any("unhealthy")) return containerSymbol("unhealthy", colour);
  if (any("starting")) return containerSymbol("starting", colour);
  return containerSymbol("healthy", colour);
}

// Joins each container as its symbol plus its service name, separated by ", ", e.g. "✓ web, ⏳
// worker". An empty list gives an empty string.
std::string projectServiceSummary(const std::vector<ContainerStatus>& containers, bool colour) {
  std::string out;
  for (const auto& c : containers) {
    if (!out.empty()) out += ", ";
    out += containerSymbol(c.status, colour) + " " + c.service;
  }
  return out;
}

void printServiceLine(Invocation& inv, const ServiceStatus& s, size_t width, bool colour) {
  std::string symbol, text;
  // Only status "healthy" reads as running; the health field adds "(healthy)" only when it too is
  // "healthy".
  if (s.status == "healthy") {
    symbol = paint(kCheck, 32, colour);
    text = s.health == "healthy" ? "running (healthy)" : "running";
  } else if (s.status == "starting") {
    symbol = paint(kHourglass, 33, colour);
    text = "starting";
  } else if (s.status == "unhealthy") {
    symbol = paint(kWarning, 31, colour);
    text = "unhealthy";
  } else {
    symbol = paint(kCross, 31, colour);
    // These three engine states are shown verbatim after the red cross; any other state, empty
    // included, reads "not running".
    if (s.state == "dead" || s.state == "exited" || s.state == "restarting") {
      text = s.state;
    } else {
      text = "not running";
    }
  }
  // {:<{}} left-pads the name to width, the longest service name counted in bytes, so the status
  // texts line up.
  inv.term.out << fmt::format("  {} {:<{}}  {}\n", symbol, s.name, width, text);
}

void printProjects(Invocation& inv, const std::vector<ProjectStatus>& projects, bool colour) {
  inv.term.out << "\nProjects\n";
  if (projects.empty()) {
    inv.term.out << "  none running\n";
    return;
  }
  size_t width = 0;
  // Compose project names come from container labels, which anyone with the engine can set.
  for (const auto& p : projects) width = std::max(width, base::shown(p.name).size());
  // The width and the printed name both go through base::shown, so the padding matches the text
  // that actually appears.
  for (const auto& p : projects) {
    inv.term.out << fmt::format("  {} {:<{}}  {}\n", projectSymbol(p.containers, colour),
                                base::shown(p.name), width,
                                projectServiceSummary(p.containers, colour));
  }
}

void printSummary(Invocation& inv, int starting, int down, int unhealthy, int total) {
  auto& err = inv.term.err;
  // Prints at most one message, chosen by priority: down and unhealthy together, then down alone,
  // then unhealthy alone, then starting. A fully healthy stack prints nothing. For example,
  // down=2, unhealthy=0 and total=5 gives "2 of 5 services not running".
  if (down >= 1 && unhealthy >= 1) {
    err << fmt::format(
        "{} service(s) not running, {} unhealthy. Run 'qv up'; check logs for unhealthy "
        "services.\n",
        down, unhealthy);
  } else if (down >= 1) {
    err << fmt::format("{} of {} services not running. Run 'qv up' to start them.\n", down, total);
  } else if (unhealthy >= 1) {
    err << fmt::format(
        "{} services unhealthy. Check logs with 'docker compose -f ~/.config/qv/compose.yml logs "
        "<service>'.\n",
        unhealthy);
  } else if (starting >= 1) {
    err << "Some services are still starting. Re-run in a few seconds.\n";
  }
}

// std::all_of is true for an empty list, so zero services count as healthy and give exit 0.
bool allHealthy(const std::vector<ServiceStatus>& services) {
  return std::all_of(services.begin(), services.end(),
                     [](const ServiceStatus& s) { return s.status == "healthy"; });
}

Result<int> printStatusJSON(Invocation& inv, const std::vector<ServiceStatus>& services,
                            const std::vector<ProjectStatus>& projects) {
  base::Json doc = base::Json::object();
  bool healthy = allHealthy(services);
  doc["overall_healthy"] = healthy;
  base::Json list = base::Json::array();
  for (const auto& s : services) {
    base::Json item = base::Json::object();
    item["name"] = s.name;
    item["state"] = s.state;
    item["health"] = s.health;
    item["status"] = s.status;
    list.push_back(std::move(item));
  }
  doc["services"] = std::move(list);
  base::Json plist = base::Json::array();
  for (const auto& p : projects) {
    base::Json item = base::Json::object();
    item["name"] = p.name;
    base::Json containers = base::Json::array();
    for (const auto& c : p.containers) {
      base::Json ci = base::Json::object();
      ci["name"] = c.name;
      ci["service"] = c.service;
      ci["state"] = c.state;
      ci["health"] = c.health;
      ci["status"] = c.status;
      containers.push_back(std::move(ci));
    }
    item["containers"] = std::move(containers);
    plist.push_back(std::move(item));
  }
  doc["projects"] = std::move(plist);
  inv.term.out << base::encode_json(doc, 2) << "\n";
  inv.term.out.flush();
  // Exits with 1 whenever any service status is not exactly "healthy", matching overall_healthy in
  // the document.
  return healthy ? 0 : 1;
}

Result<int> printStatusTTY(Invocation& inv, const std::vector<ServiceStatus>& services,
                           const std::vector<ProjectStatus>& projects) {
  bool colour = inv.term.colour_out();
  inv.term.out << "Quorvane services\n";
  size_t width = 0;
  for (const auto& s : services) width = std::max(width, s.name.size());
  // Only these three statuses are counted. A service whose status is none of them adds to neither
  // the advice nor the exit status.
  int starting = 0, down = 0, unhealthy = 0;
  for (const auto& s : services) {
    printServiceLine(inv, s, width, colour);
    if (s.status == "starting") ++starting;
    if (s.status == "down") ++down;
    if (s.status == "unhealthy") ++unhealthy;
  }
  printProjects(inv, projects, colour);
  // Standard output is flushed before the advice goes to standard error, so on a shared terminal
  // the advice follows the table.
  inv.term.out.flush();
  printSummary(inv, starting, down, unhealthy, static_cast<int>(services.size()));
  inv.term.err.flush();
  return starting + down + unhealthy > 0 ? 1 : 0;
}

}  // namespace

// qv status / qv ps: the shared stack's services and the running projects on its network,
// straight from the Engine API. Exit status 1 (without an error) unless every service is healthy.
Result<int> runStatus(Invocation& inv) {
  // The steps fail fast in this order: installation, compose service, engine endpoint, project,
  // listing. Failures from the endpoint and from project loading get a context prefix.
  if (auto installed = checkInstalled(inv); !installed) {
    return base::fail(std::move(installed).error());
  }
  auto service = dockercompose::NewService(inv.world.env, false);
  if (!service) return base::fail(std::move(service).error());
  auto endpoint = docker::resolveEndpoint(inv.world.env);
  if (!endpoint) return base::wrap("initializing docker cli", std::move(endpoint).error());
  docker::Client client(std::move(*endpoint));

  auto project = service->LoadProjectWithoutEngine();
  if (!project) return base::wrap("loading project", std::move(project).error());
  // The stack's services and the running projects, from one listing.
  auto report = dockercompose::StatusAndRunningProjects(client, *project, inv.stop);
  if (!report) return base::fail(std::move(report).error());

  // --json replaces the whole table, advice included; only the table path writes the advice lines.
  if (inv.json()) return printStatusJSON(inv, report->services, report->projects);
  return printStatusTTY(inv, report->services, report->projects);
}

}  // namespace qv::cli
