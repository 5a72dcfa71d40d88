/*
 * Reads Compose YAML files directly with yaml-cpp, without starting the engine, to recover service
 * names in the order the files declare them and, for the shared stack, a shallow per-service
 * model. readYAML and servicesNode are used by all three entry points. serviceNamesFromFile lists
 * one file's keys. serviceNamesInOrder merges those lists across a project's files and appends
 * whatever services remain. LoadProjectWithoutEngine builds the stack's Project from compose.yml
 * plus compose.local.yml when that file exists.
 */
#include "base/files.hpp"
#include "dockercompose/service.hpp"
#include "paths/paths.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

namespace qv::dockercompose {
namespace {

using base::fail;

Result<YAML::Node> readYAML(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) return fail(std::move(text).error());
  try {
    return YAML::Load(*text);
  } catch (const YAML::ParserException& e) {
    // yaml-cpp counts mark lines from zero, so one is added to match the line an editor shows.
    return fail("parsing " + path + ": line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const YAML::Exception& e) {
    return fail("parsing " + path + ": " + std::string(e.what()));
  }
}

// The value of the first top-level "services" key, or a null node.
YAML::Node servicesNode(const YAML::Node& doc) {
  // A document that is empty, a scalar or a sequence has no top-level keys, so it gives the null
  // node just like a map without "services".
  if (!doc.IsMap()) return YAML::Node();
  for (const auto& kv : doc) {
    if (kv.first.IsScalar() && kv.first.Scalar() == "services") return kv.second;
  }
  return YAML::Node();
}

std::vector<std::string> sortedNames(const Project& project) {
  std::vector<std::string> names;
  for (const auto& [name, conf] : project.services) names.push_back(name);
  return names;  // std::map keeps them sorted by byte order
}

}  // namespace

Result<std::vector<std::string>> serviceNamesFromFile(const std::string& path) {
  auto doc = readYAML(path);
  if (!doc) return fail(std::move(doc).error());
  std::vector<std::string> names;
  YAML::Node services = servicesNode(*doc);
  // A file with no services mapping, or with services written as a sequence, gives an empty list
  // rather than an error.
  if (!services.IsMap()) return names;
  for (const auto& kv : services) {
    if (kv.first.IsScalar()) names.push_back(kv.first.Scalar());
  }
  return names;
}

std::vector<std::string> serviceNamesInOrder(const Project& project) {
  if (project.compose_files.empty()) return sortedNames(project);
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const auto& file : project.compose_files) {
    auto names = serviceNamesFromFile(file);
    // A file deleted since the project was loaded adds nothing; any other read or parse error
    // gives up on file order and returns every name sorted.
    if (!names && names.error().is(base::Errc::not_found)) continue;
    if (!names) return sortedNames(project);
    for (auto& n : *names) {
      // A name already placed by an earlier file keeps its first position, so an override file
      // never moves a service.
      if (seen.insert(n).second) order.push_back(n);
    }
  }
  // Services that no readable file names come last, in the order of the project's services map.
  for (const auto& [name, conf] : project.services) {
    if (seen.insert(name).second) order.push_back(name);
  }
  return order;
}

Result<Project> Service::LoadProjectWithoutEngine() {
  auto compose = paths::Compose(settings_.env);
  if (!compose) return fail(std::move(compose).error());
  auto local = paths::ComposeLocal(settings_.env);
  if (!local) return fail(std::move(local).error());
  Project p;
  p.name = "qv";
  p.working_dir = base::dir_name(*compose);
  p.compose_files = {*compose};
  // An error from exists counts as absent, so in that case only compose.yml is read.
  if (auto present = base::exists(*local); present && *present) p.compose_files.push_back(*local);
  for (const auto& file : p.compose_files) {
    auto doc = readYAML(file);
    if (!doc) return fail(std::move(doc).error());
    YAML::Node services = servicesNode(*doc);
    if (!services.IsMap()) continue;
    for (const auto& kv : services) {
      // The "<<" merge key is skipped because it is not a service.
      if (!kv.first.IsScalar() || kv.first.Scalar() == "<<") continue;
      // The entry is created before the map check, so a service whose value is null or a scalar
      // still appears, with default fields.
      ServiceConfig& c = p.services[kv.first.Scalar()];
      const YAML::Node& conf = kv.second;
      if (!conf.IsMap()) continue;
      // Across files, has_build can only turn on, while image and pull_policy are replaced by a
      // later file only when it sets them.
      if (conf["build"]) c.has_build = true;
      if (auto image = conf["image"]; image && image.IsScalar()) c.image = image.Scalar();
      if (auto pull = conf["pull_policy"]; pull && pull.IsScalar()) c.pull_policy = pull.Scalar();
    }
  }
  return p;
}

}  // namespace qv::dockercompose
