/*
 * Converts the engine's JSON answers into structs and builds the JSON of requests. Decoders fail
 * only on unparsable JSON or a missing required field; fields that are absent or of the wrong type
 * keep their defaults, and list entries that are not objects are skipped.
 */
#include "docker/types.hpp"

#include "base/json.hpp"
#include "base/strings.hpp"

#include <algorithm>

namespace qv::docker {
namespace {

using base::Json;

// Gives "" for a non-object, a missing key or a non-string value alike.
std::string stringField(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string Container::name() const {
  // Prefers a name without '/', e.g. {"a/web", "web"} gives "web"; otherwise the first name, or ""
  // when there is none.
  for (const auto& n : names) {
    if (n.find('/') == std::string::npos) return n;
  }
  return names.empty() ? std::string() : names.front();
}

std::string Container::label(const std::string& key) const {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

// Reads health from the status text, e.g. "Up 5 minutes (healthy)" gives "healthy"; no suffix
// gives "".
std::string healthFromStatus(std::string_view status) {
  if (endsWith(status, "(health: starting)")) return "starting";
  if (endsWith(status, "(unhealthy)")) return "unhealthy";
  if (endsWith(status, "(healthy)")) return "healthy";
  return {};
}

Result<std::vector<Container>> decodeContainerList(std::string_view body) {
  auto parsed = base::parse_json(body);
  if (!parsed.error.empty()) return base::fail("decoding container list: " + parsed.error);
  if (!parsed.value.is_array()) return base::fail("decoding container list: not a JSON array");
  std::vector<Container> out;
  for (const auto& item : parsed.value) {
    if (!item.is_object()) continue;
    Container c;
    c.id = stringField(item, "Id");
    if (auto it = item.find("Names"); it != item.end() && it->is_array()) {
      for (const auto& n : *it) {
        if (!n.is_string()) continue;
        std::string name = n.get<std::string>();
        // The engine's names lead with '/', e.g. "/web" becomes "web".
        if (!name.empty() && name.front() == '/') name.erase(0, 1);
        c.names.push_back(std::move(name));
      }
    }
    c.image = stringField(item, "Image");
    if (auto it = item.find("Labels"); it != item.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) c.labels[k] = v.get<std::string>();
      }
    }
    c.state = stringField(item, "State");
    c.status = stringField(item, "Status");
    std::string health;
    // A Health object takes precedence, with "none" turned into ""; without it, health comes from
    // the status text.
    if (auto it = item.find("Health"); it != item.end() && it->is_object()) {
      health = stringField(*it, "Status");
      if (health == "none") health.clear();
    } else {
      health = healthFromStatus(c.status);
    }
    c.health = health;
    if (auto ns = item.find("NetworkSettings"); ns != item.end() && ns->is_object()) {
      if (auto nets = ns->find("Networks"); nets != ns->end() && nets->is_object()) {
        for (const auto& [k, v] : nets->items()) c.networks.push_back(k);
      }
    }
    // Sorted so the order does not depend on the JSON object's key order.
    std::sort(c.networks.begin(), c.networks.end());
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> decodeExecCreate(std::string_view body) {
  auto parsed = base::parse_json(body);
  if (!parsed.error.empty()) return base::fail("decoding exec create response: " + parsed.error);
  std::string id = stringField(parsed.value, "Id");
  // An answer without an exec id is an error, since later exec calls need it.
  if (id.empty()) return base::fail("decoding exec create response: no exec id");
  return id;
}

Result<EngineVersion> decodeEngineVersion(std::string_view body) {
  auto parsed = base::parse_json(body);
  if (!parsed.error.empty()) return base::fail("decoding version response: " + parsed.error);
  EngineVersion v{stringField(parsed.value, "Version"), stringField(parsed.value, "ApiVersion")};
  if (v.version.empty() || v.api_version.empty())
    return base::fail("decoding version response: no Version or ApiVersion");
  return v;
}

Result<ExecState> decodeExecInspect(std::string_view body) {
  auto parsed = base::parse_json(body);
  if (!parsed.error.empty()) return base::fail("decoding exec inspect response: " + parsed.error);
  const Json& v = parsed.value;
  if (!v.is_object()) return base::fail("decoding exec inspect response: not a JSON object");
  ExecState st;
  // Missing or mistyped fields keep ExecState's defaults.
  if (auto it = v.find("Running"); it != v.end() && it->is_boolean()) st.running = it->get<bool>();
  if (auto it = v.find("ExitCode"); it != v.end() && it->is_number_integer()) {
    st.exit_code = it->get<int>();
  }
  return st;
}

std::string decodeErrorMessage(std::string_view body) {
  auto parsed = base::parse_json(body);
  if (parsed.error.empty() && parsed.value.is_object()) {
    std::string msg = stringField(parsed.value, "message");
    if (!msg.empty()) return msg;
  }
  // Without a "message" field, the trimmed raw body is used, e.g. "page not found\n" gives "page
  // not found".
  return base::trimSpace(body);
}

std::string encodeExecConfig(const ExecConfig& config) {
  Json doc = Json::object();
  doc["AttachStdin"] = config.attach_stdin;
  doc["AttachStdout"] = config.attach_stdout;
  doc["AttachStderr"] = config.attach_stderr;
  doc["Tty"] = config.tty;
  doc["Cmd"] = config.cmd;
  // Optional fields are left out when empty rather than sent as empty values.
  if (!config.env.empty()) doc["Env"] = config.env;
  if (!config.user.empty()) doc["User"] = config.user;
  if (!config.working_dir.empty()) doc["WorkingDir"] = config.working_dir;
  return doc.dump();
}

std::string encodeListFilters(const ListOptions& options) {
  Json doc = Json::object();
  if (!options.labels.empty()) doc["label"] = options.labels;
  // Each filter maps to a list, so the single publish value is wrapped, e.g. "8080" becomes
  // {"publish":["8080"]}.
  if (!options.publish.empty()) doc["publish"] = std::vector<std::string>{options.publish};
  return doc.dump();
}

}  // namespace qv::docker
