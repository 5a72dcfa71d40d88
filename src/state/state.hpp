#pragma once

#include "base/error.hpp"
#include "base/time.hpp"
#include "state/lock.hpp"

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

// state.json: what has been provisioned on this machine, read and written under one lock.
namespace qv::state {

using base::Result;
using base::Time;

struct Database {
  std::string name;
  std::string user;
  std::string password;
  Time created_at;
};

struct Bucket {
  std::string name;
  std::string access_key;
  std::string secret_key;
  Time created_at;
};

struct Project {
  std::string name;
  std::string active_path;
  std::string config_dir;
  Time updated_at;
};

struct Fork {
  std::string id;
  std::string source_project;
  std::string path;
  std::string database;
  std::string config_dir;
  std::string hostname;
  Time created_at;
  Time synced_at;
};

struct State {
  std::int64_t version = 4;
  std::map<std::string, Database> databases;
  std::map<std::string, Bucket> buckets;
  std::map<std::string, Project> projects;
  std::map<std::string, Fork> forks;
};

State DefaultState();

// Four-space JSON with no trailing newline, records in field order, maps sorted.
std::string Encode(const State& s);
// Unknown keys ignored, absent or null maps empty. Errors are the parser's text.
Result<State> Decode(std::string_view text);

// A state document together with the lock that guards it.
struct Locked {
  State state;
  Release release;
};

struct Manager {
  std::string Path;
  std::string LockPath;

  // Takes the lock, then reads. The caller holds the lock until it calls release. A stop request
  // ends the wait for the lock.
  Result<Locked> Read(std::stop_token stop = {}) const;
  // Replaces state.json atomically through state.json.tmp; the caller must hold the lock.
  Result<> Write(const State& s) const;
  Result<State> readUnlocked() const;
};

}  // namespace qv::state
