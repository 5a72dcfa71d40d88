/*
 * Converts the state between its in-memory maps and the JSON text of state.json, and reads and
 * writes that file under the state lock. Decode accepts absent or null fields, records and
 * documents and fills them with defaults, but rejects values of the wrong JSON type and reports
 * their dotted paths. Manager::Read takes the lock, then reads and decodes the file. The Locked it
 * returns carries both the state and the lock, and Locked::write writes only while that lock is
 * held. A caller therefore reads first and then writes through the same Locked.
 */
#include "state/state.hpp"

#include "base/files.hpp"
#include "base/json.hpp"

#include <cstdio>

namespace qv::state {
namespace {

using base::Json;

// Writes times as RFC 3339 text with nanoseconds; timeFrom reads them back with parse_rfc3339.
Json timeJson(const Time& t) {
  return base::format_rfc3339_nano(t);
}

// Names the file in every type error message.
constexpr std::string_view kFile = "state.json";

// An absent or null key gives a zero Time. A non-string value reports its dotted path, such as
// "databases.main.created_at". Text that does not parse fails with parse_rfc3339's error
// unchanged.
Result<Time> timeFrom(const Json& obj, const std::string& at, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Time{};
  if (!it->is_string()) {
    return base::fail(base::json_type_error(kFile, at + "." + key, *it, "a time as RFC 3339 text"));
  }
  return base::parse_rfc3339(it->get<std::string>());
}

// Follows the same rules as timeFrom: absent or null gives an empty string, and any other
// non-string fails.
Result<std::string> strFrom(const Json& obj, const std::string& at, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::fail(base::json_type_error(kFile, at + "." + key, *it, "a string"));
  }
  return it->get<std::string>();
}

// Reads the map under key with one decoder per record, which is told the record's path for its
// messages; absent or null gives an empty map.
template <class T, class F>
Result<> mapFrom(const Json& doc, const char* key, std::map<std::string, T>& out, F decode) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_object()) return base::fail(base::json_type_error(kFile, key, *it, "an object"));
  // Records are stored as they are decoded, and out is never cleared. After a failure it still
  // holds the earlier records, which Decode then throws away with the whole state.
  for (auto rec = it->begin(); rec != it->end(); ++rec) {
    // A null record still gets an entry, holding a default-constructed value.
    if (rec->is_null()) {
      out[rec.key()] = T{};
      continue;
    }
    // The record's path, such as "forks.abc", is the prefix of every field error its decoder
    // reports.
    const std::string at = std::string(key) + "." + rec.key();
    if (!rec->is_object()) return base::fail(base::json_type_error(kFile, at, *rec, "an object"));
    auto v = decode(*rec, at);
    if (!v) return base::fail(std::move(v).error());
    out[rec.key()] = std::move(*v);
  }
  return {};
}

// Each macro returns the field's error from the enclosing decoder lambda, so the first bad field
// ends the decode of that record.
#define QV_STR(obj, at, field, key)                    \
  do {                                                 \
    auto v_ = strFrom(obj, at, key);                   \
    if (!v_) return base::fail(std::move(v_).error()); \
    field = std::move(*v_);                            \
  } while (0)
#define QV_TIME(obj, at, field, key)                   \
  do {                                                 \
    auto v_ = timeFrom(obj, at, key);                  \
    if (!v_) return base::fail(std::move(v_).error()); \
    field = *v_;                                       \
  } while (0)

}  // namespace

State DefaultState() {
  return State{};
}

// All four maps are always written, as empty objects when they hold nothing, with four-space
// indentation.
std::string Encode(const State& s) {
  Json j = Json::object();
  j["version"] = s.version;
  j["databases"] = Json::object();
  for (const auto& [k, d] : s.databases) {
    j["databases"][k] = Json{{"name", d.name},
                             {"user", d.user},
                             {"password", d.password},
                             {"created_at", timeJson(d.created_at)}};
  }
  j["buckets"] = Json::object();
  for (const auto& [k, b] : s.buckets) {
    j["buckets"][k] = Json{{"name", b.name},
                           {"access_key", b.access_key},
                           {"secret_key", b.secret_key},
                           {"created_at", timeJson(b.created_at)}};
  }
  j["projects"] = Json::object();
  for (const auto& [k, p] : s.projects) {
    j["projects"][k] = Json{{"name", p.name},
                            {"active_path", p.active_path},
                            {"config_dir", p.config_dir},
                            {"updated_at", timeJson(p.updated_at)}};
  }
  j["forks"] = Json::object();
  for (const auto& [k, f] : s.forks) {
    j["forks"][k] = Json{{"id", f.id},
                         {"source_project", f.source_project},
                         {"path", f.path},
                         {"database", f.database},
                         {"config_dir", f.config_dir},
                         {"hostname", f.hostname},
                         {"created_at", timeJson(f.created_at)},
                         {"synced_at", timeJson(f.synced_at)}};
  }
  return base::encode_json(j, 4);
}

Result<State> Decode(std::string_view text) {
  auto parsed = base::parse_json(text);
  // A syntax error comes back as parse_json's message, before any structure is checked.
  if (!parsed.error.empty()) return base::fail(parsed.error);
  const Json& doc = parsed.value;
  // The JSON text null decodes to the default state, the same as a missing file does in
  // readUnlocked.
  if (doc.is_null()) return DefaultState();
  if (!doc.is_object()) return base::fail(base::json_type_error(kFile, "", doc, "an object"));
  State s;
  // A document without a version gets 0 here, not whatever version State sets by default.
  s.version = 0;
  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    // Only integer JSON numbers pass, so 1.0 is rejected.
    if (!it->is_number_integer())
      return base::fail(base::json_type_error(kFile, "version", *it, "an integer"));
    s.version = it->get<std::int64_t>();
  }
  // The maps are decoded in a fixed order and the first failure is returned, so a bad database
  // record hides any errors in later maps.
  auto ok = mapFrom(doc, "databases", s.databases,
                    [](const Json& o, const std::string& at) -> Result<Database> {
                      Database d;
                      QV_STR(o, at, d.name, "name");
                      QV_STR(o, at, d.user, "user");
                      QV_STR(o, at, d.password, "password");
                      QV_TIME(o, at, d.created_at, "created_at");
                      return d;
                    });
  if (!ok) return base::fail(std::move(ok).error());
  ok = mapFrom(doc, "buckets", s.buckets,
               [](const Json& o, const std::string& at) -> Result<Bucket> {
                 Bucket b;
                 QV_STR(o, at, b.name, "name");
                 QV_STR(o, at, b.access_key, "access_key");
                 QV_STR(o, at, b.secret_key, "secret_key");
                 QV_TIME(o, at, b.created_at, "created_at");
                 return b;
               });
  if (!ok) return base::fail(std::move(ok).error());
  ok = mapFrom(doc, "projects", s.projects,
               [](const Json& o, const std::string& at) -> Result<Project> {
                 Project p;
                 QV_STR(o, at, p.name, "name");
                 QV_STR(o, at, p.active_path, "active_path");
                 QV_STR(o, at, p.config_dir, "config_dir");
                 QV_TIME(o, at, p.updated_at, "updated_at");
                 return p;
               });
  if (!ok) return base::fail(std::move(ok).error());
  ok = mapFrom(doc, "forks", s.forks, [](const Json& o, const std::string& at) -> Result<Fork> {
    Fork f;
    QV_STR(o, at, f.id, "id");
    QV_STR(o, at, f.source_project, "source_project");
    QV_STR(o, at, f.path, "path");
    QV_STR(o, at, f.database, "database");
    QV_STR(o, at, f.config_dir, "config_dir");
    QV_STR(o, at, f.hostname, "hostname");
    QV_TIME(o, at, f.created_at, "created_at");
    QV_TIME(o, at, f.synced_at, "synced_at");
    return f;
  });
  if (!ok) return base::fail(std::move(ok).error());
  return s;
}

Result<State> Manager::readUnlocked() const {
  auto bytes = base::read_file(Path);
  // A missing file is not an error and yields the default state; any other read error is wrapped.
  if (!bytes && bytes.error().is(base::Errc::not_found)) return DefaultState();
  if (!bytes) return base::wrap("reading state file", std::move(bytes).error());
  auto s = Decode(*bytes);
  if (!s) return base::wrap("parsing state file", std::move(s).error());
  return s;
}

Result<Locked> Manager::Read(std::stop_token stop) const {
  // The lock is taken before the read, so the returned Locked holds it and a later write replaces
  // exactly the state read under it.
  auto lock = acquireLock(LockPath, std::move(stop));
  if (!lock) return base::wrap("acquiring state lock", std::move(lock).error());
  auto s = readUnlocked();
  if (!s) return base::fail(std::move(s).error());  // the lock is released on the way out
  return Locked(std::move(*s), std::move(*lock), Path);
}

Result<> Locked::write(const State& s) const {
  // A default-constructed Release or a Locked with no path cannot write, so every write has to go
  // through a lock taken by Read.
  if (!release.held() || path_.empty()) {
    return base::fail("writing state: the state lock is not held");
  }
  // The directory is created on the first write, because Read succeeds even when no file exists
  // yet.
  if (auto ok = base::make_dirs(base::dir_name(path_), 0755); !ok) {
    return base::wrap("creating state directory", std::move(ok).error());
  }
  // Under the lock the temporary file's name can be fixed; a leftover from a crash is replaced.
  auto w = base::AtomicWrite::begin(
      path_, {.mode = 0600, .keep_mode = false, .temp_path = path_ + ".tmp"});
  if (!w) return base::wrap("writing temporary state file", std::move(w).error());
  if (auto ok = w->write(Encode(s)); !ok) {
    return base::wrap("writing temporary state file", std::move(ok).error());
  }
  // Commit moves the temporary file into place as state.json, and a failure at this step is
  // reported as a rename error.
  if (auto ok = w->commit(); !ok) return base::wrap("renaming state file", std::move(ok).error());
  return {};
}

}  // namespace qv::state
