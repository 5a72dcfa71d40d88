#include "project/hosts.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "paths/paths.hpp"

#include <unistd.h>

#include <filesystem>

namespace qv::cli {
namespace {

// The records, read under the state lock when the lock file is there. `hosts --write` runs as
// root, and a lock file that root created in the user's home would lock the user out of it; a
// home without a lock file has no other qv writing its state, and state.json is only ever
// replaced whole, so an unlocked read sees one complete document.
Result<state::State> readStateForHosts(const Invocation& inv) {
  auto manager = quorvaneStateManager(inv);
  if (!manager) return base::fail(std::move(manager).error());
  auto lock = base::exists(manager->LockPath);
  if (lock && *lock) {
    auto locked = manager->Read();
    if (!locked) return base::wrap("reading state", std::move(locked).error());
    return std::move(locked->state);
  }
  auto s = manager->readUnlocked();
  if (!s) return base::wrap("reading state", std::move(s).error());
  return s;
}

// A word for a POSIX shell: as it is when it holds only safe characters, else in single quotes.
std::string shellWord(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-' || c == '=' || c == ':' || c == '+';
    plain = plain && ok;
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// How to run the same write as root, keeping this user's qv home.
std::string asRootHint(const Invocation& inv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string exe = ec ? std::string("qv") : self.string();
  auto home = paths::Base(inv.world.env);
  std::string cmd = "sudo env";
  if (home) cmd += " QV_HOME=" + shellWord(*home);
  if (auto file = inv.world.env("QV_HOSTS_FILE"); file && !file->empty())
    cmd += " QV_HOSTS_FILE=" + shellWord(*file);
  return cmd + " " + shellWord(exe) + " hosts --write";
}

}  // namespace

// qv hosts [--write]: the hosts-file block for every host qv serves; with --write, that block
// put into the system hosts file.
Result<int> runHosts(Invocation& inv) {
  auto cfg = loadQuorvaneConfig(inv);
  if (!cfg) return base::fail(std::move(cfg).error());
  auto s = readStateForHosts(inv);
  if (!s) return base::fail(std::move(s).error());
  auto hosts = project::knownHosts(*cfg, *s);
  std::string block = project::hostsBlock(hosts);
  std::string file = project::hostsFilePath(inv.world.env);

  base::Json doc = base::Json::object();
  doc["hosts_file"] = file;
  doc["hosts"] = base::Json::array();
  for (const auto& h : hosts) doc["hosts"].push_back(h);

  if (!inv.flagBool("write")) {
    if (inv.json()) {
      doc["block"] = block;
      printJSON(inv, doc);
    } else {
      inv.term.out << block;
    }
    return 0;
  }

  auto written = project::writeHostsBlock(file, block);
  if (!written) {
    auto e = std::move(written).error();
    if (::geteuid() != 0) return base::fail(e.message() + "; run it as root: " + asRootHint(inv));
    return base::fail(std::move(e));
  }
  if (inv.json()) {
    doc["changed"] = written->changed;
    doc["backup"] = written->backup;
    printJSON(inv, doc);
    return 0;
  }
  if (written->changed) {
    inv.term.out << "Updated " << base::shown(file) << " with " << hosts.size()
                 << " qv host(s); the previous file is in " << base::shown(written->backup)
                 << ".\n";
  } else {
    inv.term.out << base::shown(file) << " already has the " << hosts.size()
                 << " qv host(s); nothing changed.\n";
  }
  return 0;
}

}  // namespace qv::cli
