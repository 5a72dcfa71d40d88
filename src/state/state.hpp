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

// A state document together with the lock that guards it, and the only way to write
// state.json: whoever writes holds the lock.
class Locked {
 public:
  // A document and a lock that write nowhere (what a fake store hands out).
  Locked(State s, Release r) : state(std::move(s)), release(std::move(r)) {}

  State state;
  Release release;

  // Replaces state.json with `s` atomically through state.json.tmp. Fails with "writing state:
  // the state lock is not held" once release ran, and for a document that came from no file.
  Result<> write(const State& s) const;

 private:
  friend struct Manager;
  Locked(State s, Release r, std::string path)
      : state(std::move(s)), release(std::move(r)), path_(std::move(path)) {}
  std::string path_;
};

struct Manager {
  std::string Path;
  std::string LockPath;

  // Takes the lock, then reads. The caller holds the lock until it calls release, and writes
  // through the result. A stop request ends the wait for the lock.
  Result<Locked> Read(std::stop_token stop = {}) const;
  Result<State> readUnlocked() const;
};

}  // namespace qv::state
