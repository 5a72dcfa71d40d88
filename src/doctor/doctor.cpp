/*
 * Runs the doctor's twelve checks of a qv installation, each on a detached thread, and collects
 * their Check results within a time budget. Run builds a shared Context: a stop source fed by the
 * caller's stop, a Records future filled by one reader thread, and an engineUp future that
 * checkEngine settles. Checks that depend on either wait through await, which gives up once stop
 * is requested. Results land in Slots by index. When the budget ends, stop is requested and
 * stragglers get a short grace; then any slot still empty or holding a "stopped" skip becomes a
 * timeout failure whose fix depends on the check's name.
 */
#include "doctor/doctor.hpp"

#include "base/files.hpp"
#include "base/interrupt.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "compose/certificate_check.hpp"
#include "compose/sink_image.hpp"
#include "config/config.hpp"
#include "docker/client.hpp"
#include "docker/endpoint.hpp"
#include "dockercompose/busy_port.hpp"
#include "dockercompose/service.hpp"
#include "dockercompose/status.hpp"
#include "inventory/drift.hpp"
#include "paths/paths.hpp"
#include "project/home.hpp"
#include "project/hosts.hpp"
#include "state/state.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::doctor {
namespace {

// Only the API version is compared; the engine version appears only in the failure text and in the
// suggested upgrade.
constexpr const char* kOldestEngine = "20.10";
constexpr const char* kOldestApi = "1.41";
// Thirty days in seconds (2,592,000), the warning horizon for certificate expiry.
constexpr std::time_t kCertificateMargin = 30 * 24 * 60 * 60;

// The home's configuration and records, read once for every check that needs them.
struct Records {
  bool installed = false;
  std::string problem;  // why the home could not be read; empty when it was
  // cfg starts as the defaults, so checks that run after an early failure in readRecords still
  // read usable values.
  config::Config cfg = config::Default();
  state::State st;
};

struct Context {
  base::Getenv env;
  std::stop_source stop;  // the caller's stop or the end of the budget
  // Zero means the current time when certificates are checked; a nonzero value pins the clock.
  std::time_t now = 0;
  // Shared futures let several check threads wait on the same value, which is filled once.
  std::shared_future<Records> records;
  std::shared_future<bool> engineUp;
};

Check pass(std::string name, std::string found) {
  return {std::move(name), Outcome::pass, std::move(found), ""};
}
Check fail(std::string name, std::string found, std::string fix) {
  return {std::move(name), Outcome::fail, std::move(found), std::move(fix)};
}
Check skip(std::string name, std::string why) {
  return {std::move(name), Outcome::skip, std::move(why), ""};
}

// A dependency's value, or nothing when the run is stopped first.
template <class T>
std::optional<T> await(const std::shared_future<T>& f, std::stop_token stop) {
  // A future cannot be woken by a stop token, so it is polled every 20 ms and a stop is noticed
  // within about that long.
  while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (stop.stop_requested()) return std::nullopt;
  }
  return f.get();
}

bool cancelled(const base::Error& e) {
  return e.is(base::Errc::cancelled);
}

std::string joined(const std::vector<std::string>& items, const char* sep = ", ") {
  std::string out;
  // A separator goes before every item but the first: {"a", "b"} gives "a, b".
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

base::Result<docker::Client> engineClient(const Context& ctx) {
  auto ep = docker::resolveEndpoint(ctx.env);
  if (!ep) return base::fail(std::move(ep).error());
  return docker::Client(std::move(*ep));
}

// Each of the compose path, config path and config load ends reading with a problem set; the state
// is read only for an installed home.
Records readRecords(const Context& ctx) {
  Records r;
  auto compose = paths::Compose(ctx.env);
  if (!compose) {
    r.problem = compose.error().message();
    return r;
  }
  r.installed = base::exists(*compose).value_or(false);
  auto cfgPath = paths::Config(ctx.env);
  if (!cfgPath) {
    r.problem = cfgPath.error().message();
    return r;
  }
  auto cfg = config::Load(*cfgPath);
  if (!cfg) {
    r.problem = "reading " + *cfgPath + ": " + cfg.error().message();
    return r;
  }
  r.cfg = std::move(*cfg);
  // A home that was never installed has no records, and reading them would create its lock.
  if (!r.installed) return r;
  auto manager = project::homeStateManager(ctx.env);
  if (!manager) {
    r.problem = "resolving state path";
    return r;
  }
  // The state read takes the run's stop token, so waiting for another command's lock ends when the
  // run is stopped.
  auto locked = manager->Read(ctx.stop.get_token());
  if (!locked) {
    r.problem = "reading state: " + locked.error().message();
    return r;
  }
  r.st = std::move(locked->state);
  return r;
}

Check checkHome(const Context& ctx) {
  auto r = await(ctx.records, ctx.stop.get_token());
  if (!r) return skip("home", "stopped");
  auto home = paths::Base(ctx.env);
  std::string where = home ? *home : std::string("the qv home");
  // The problem is checked before installed because installed may already be true when the config
  // failed to load.
  if (!r->problem.empty()) return fail("home", r->problem, "repair or remove the file named");
  if (!r->installed) return fail("home", "qv is not installed in " + where, "qv install");
  return pass("home", "installed in " + where + ", root domain " + r->cfg.RootDomain + ", " +
                          std::to_string(r->st.projects.size()) + " project(s), " +
                          std::to_string(r->st.forks.size()) + " fork(s)");
}

// Every return path settles the engine promise exactly once; a path that skipped it would leave
// the ports, stack and sms-image checks waiting until the run is stopped.
Check checkEngine(const Context& ctx, std::promise<bool>& up) {
  auto client = engineClient(ctx);
  if (!client) {
    up.set_value(false);
    return fail("engine", client.error().message(),
                "set DOCKER_HOST or DOCKER_CONTEXT to a Docker engine that runs");
  }
  std::string host = client->endpoint().host;
  auto v = client->engineVersion(ctx.stop.get_token());
  // A cancelled version request becomes a "stopped" skip, which Run later reports as a timeout.
  if (!v && cancelled(v.error())) {
    up.set_value(false);
    return skip("engine", "stopped");
  }
  if (!v) {
    up.set_value(false);
    return fail("engine", "no engine answers at " + host + ": " + v.error().message(),
                "start the Docker engine, or point DOCKER_HOST (or the docker context) at one "
                "that runs");
  }
  std::string found = "Docker Engine " + v->version + " (API " + v->api_version + ") at " + host;
  // An API older than the minimum fails and also marks the engine as down for the checks that
  // depend on it.
  if (docker::versionLess(v->api_version, kOldestApi)) {
    up.set_value(false);
    return fail("engine", found + ": older than " + kOldestEngine + " (API " + kOldestApi + ")",
                std::string("upgrade the Docker engine to ") + kOldestEngine + " or newer");
  }
  up.set_value(true);
  return pass("engine", found);
}

Check checkCompose(const Context& ctx) {
  auto service = dockercompose::NewService(ctx.env, false);
  if (!service) return fail("compose", service.error().message(), "install Compose v2");
  // An installed stack's current model names the engine, which spares starting Compose; else it
  // is asked for its version.
  if (auto r = await(ctx.records, ctx.stop.get_token()); r && r->installed) {
    (void)service->AdoptCachedStackEngine();
  }
  // Whether or not a cached engine was adopted above, FindEngine gives the command and its
  // version; Compose v1 or no Compose at all comes back as an error.
  auto engine = service->FindEngine();
  const char* fix =
      "install Compose v2: the 'docker compose' plugin, or docker-compose 2.x on PATH";
  if (!engine) return fail("compose", engine.error().message(), fix);
  const auto& v = engine->version;
  // The command words are followed by the version, for example "docker compose 2.24.1".
  return pass("compose", joined(engine->command, " ") + " " + std::to_string(v.major) + "." +
                             std::to_string(v.minor) + "." + std::to_string(v.patch));
}

Check checkMkcert(const Context& ctx) {
  std::string exe = base::find_executable("mkcert", ctx.env);
  // An empty result means mkcert was not found on the environment's PATH.
  if (exe.empty()) {
    return fail("mkcert", "mkcert is not on PATH",
                "install mkcert (apt install mkcert, or brew install mkcert), then mkcert "
                "-install");
  }
  // mkcert's CA directory follows from the environment, which spares starting mkcert; it is
  // asked only when no CA is where that leads, so that what is reported is mkcert's own answer.
  std::string caroot = compose::mkcertCARoot(ctx.env);
  // mkcert is started only when the derived CA root is empty or holds no rootCA.pem there.
  if (caroot.empty() || !base::exists(base::join_path(caroot, "rootCA.pem")).value_or(false)) {
    base::ProcessOptions p;
    p.argv = {"mkcert", "-CAROOT"};
    auto r = base::run_process(p, ctx.stop.get_token());
    // Stop is checked before the result, so a process cut short by the stop reads as stopped
    // rather than failed.
    if (ctx.stop.stop_requested()) return skip("mkcert", "stopped");
    if (!r || !r->ok()) {
      return fail("mkcert", exe + " -CAROOT failed" + (r ? ": " + base::trimSpace(r->err) : ""),
                  "mkcert -install");
    }
    // mkcert's own answer replaces the derived directory, trimmed of its trailing newline.
    caroot = base::trimSpace(r->out);
  }
  std::string ca = base::join_path(caroot, "rootCA.pem");
  auto trusted = compose::caTrusted(ca);
  // not_found from the trust check means there is no CA file at that path at all.
  if (!trusted && trusted.error().is(base::Errc::not_found)) {
    return fail("mkcert", exe + ": no local CA in " + caroot, "mkcert -install");
  }
  if (!trusted) return fail("mkcert", trusted.error().message(), "mkcert -install");
  if (!*trusted) {
    return fail("mkcert", exe + ": the local CA " + ca + " is not trusted by the system store",
                "mkcert -install");
  }
  return pass("mkcert", exe + ", local CA " + ca + " trusted by the system store");
}

Check checkCertificates(const Context& ctx) {
  auto r = await(ctx.records, ctx.stop.get_token());
  if (!r) return skip("certificates", "stopped");
  if (!r->installed) return skip("certificates", "not checked: qv is not installed");
  auto dir = paths::Certs(ctx.env);
  if (!dir) return fail("certificates", dir.error().message(), "set QV_HOME or HOME");
  const auto& cfg = r->cfg;
  std::vector<std::string> serviceHosts;
  for (const char* s : {"traefik", "mail", "store", "sms"})
    serviceHosts.push_back(cfg.ServiceHost(s));
  // Every project and fork host the wildcard must cover; a sample one when there is none yet.
  std::vector<std::string> projectHosts;
  for (const auto& h : project::knownHosts(cfg, r->st)) {
    bool service = false;
    for (const auto& s : serviceHosts) service = service || s == h;
    if (!service) projectHosts.push_back(h);
  }
  // With no project yet, a sample project host still tests that the wildcard has the right shape.
  if (projectHosts.empty()) projectHosts.push_back(cfg.ProjectHost("example"));

  const std::time_t now = ctx.now ? ctx.now : std::time(nullptr);
  std::vector<std::string> problems, toRemove;
  std::vector<std::string> good;
  bool missing = false;
  struct Want {
    std::string cert, key;
    // A reference is held because both host vectors live until the end of the function, beyond the
    // loop.
    const std::vector<std::string>& hosts;
  };
  for (const auto& w :
       {Want{cfg.ServiceCertFile(), cfg.ServiceCertKeyFile(), serviceHosts},
        Want{cfg.ProjectWildcardCertFile(), cfg.ProjectWildcardCertKeyFile(), projectHosts}}) {
    std::string cert = base::join_path(*dir, w.cert);
    std::string key = base::join_path(*dir, w.key);
    auto facts = compose::inspectCertificate(cert, w.hosts);
    bool keyThere = base::exists(key).value_or(false);
    // A certificate counts as missing when its file is not found or its key is absent; the key's
    // path is named when the key is gone, so with both gone the key is reported.
    if ((!facts && facts.error().is(base::Errc::not_found)) || !keyThere) {
      problems.push_back((keyThere ? cert : key) + " is missing");
      missing = true;
      continue;
    }
    // An unreadable or invalid certificate is listed for removal together with its key, so the
    // reinstall writes a fresh pair.
    if (!facts) {
      problems.push_back(facts.error().message());
      toRemove.insert(toRemove.end(), {cert, key});
      continue;
    }
    bool bad = false;
    if (!facts->uncovered.empty()) {
      problems.push_back(w.cert + " does not cover " + joined(facts->uncovered));
      bad = true;
    }
    // With not_after 10 days ahead, the check is below now plus 30 days, so it "expires within 30
    // days"; a past date "has expired". One certificate can add both a coverage problem and an
    // expiry problem.
    if (facts->not_after < now + kCertificateMargin) {
      problems.push_back(w.cert +
                         (facts->not_after < now ? " has expired" : " expires within 30 days"));
      bad = true;
    }
    if (bad) {
      toRemove.insert(toRemove.end(), {cert, key});
    } else {
      good.push_back(w.cert);
    }
  }
  if (problems.empty()) {
    return pass("certificates", joined(good) + " in " + *dir + " cover " + cfg.RootDomain +
                                    " and its project hosts, valid for 30 days and more");
  }
  std::string fix;
  // Missing files need no removal, so the rm step appears only when there is something to remove.
  if (!toRemove.empty()) fix = "rm " + joined(toRemove, " ") + " && ";
  fix += "qv install --force, then restart the stack (qv down && qv up)";
  (void)missing;
  return fail("certificates", joined(problems, "; "), fix);
}

// Whether something listens on the address and port: bound by someone else (true), free (false),
// or unknown (this user may not bind there).
std::optional<bool> portTaken(const std::string& address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // The address is tried as IPv4 first, then IPv6; anything else, such as a host name, gives an
  // unknown result.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return std::nullopt;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  // A port left in TIME_WAIT by a stopped program is free for the stack.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc == 0) return false;
  // Other errors, such as EACCES for a low port without root, leave the answer unknown.
  if (err == EADDRINUSE) return true;
  return std::nullopt;
}

Check checkPorts(const Context& ctx) {
  // The stack's bind address defaults to 127.0.0.1.
  std::string address = base::envOr(ctx.env, "QV_BIND_ADDRESS", "127.0.0.1");
  std::vector<int> taken;
  for (int port : kStackPorts) {
    auto t = portTaken(address, port);
    // Where this user may not bind (a low port without root), a listener shows in /proc.
    if (!t) t = dockercompose::portListened(port, address);
    // The listener lookup is asked only when the bind test could not answer.
    if (*t) taken.push_back(port);
  }
  // The engine tells which container holds a port; without it, the host may name the program.
  std::optional<docker::Client> client;
  // The engine is asked only when some port is taken and checkEngine reported the engine up; this
  // is the only wait on the engine here.
  if (!taken.empty()) {
    auto up = await(ctx.engineUp, ctx.stop.get_token());
    if (up && *up) {
      if (auto c = engineClient(ctx)) client.emplace(std::move(*c));
    }
  }
  std::vector<std::string> stackHeld, problems, fixes;
  for (int port : taken) {
    std::string holder;
    if (client) {
      docker::ListOptions options;
      // The publish filter asks the engine which containers publish this port.
      options.publish = std::to_string(port);
      if (auto found = client->listContainers(options, ctx.stop.get_token())) {
        for (const auto& c : *found) {
          // A stack container holding the port wins over any other container; otherwise the first
          // listed container is named as the holder.
          if (c.label(dockercompose::kProjectLabel) == "qv") {
            holder = "qv";
            break;
          }
          if (holder.empty()) holder = "container " + base::shown(c.name());
        }
      }
    }
    if (holder == "qv") {
      stackHeld.push_back(std::to_string(port));
      continue;
    }
    // The host is searched for the program only when the engine named no container.
    std::string process = holder.empty() ? dockercompose::portProcess(port, address) : "";
    // Without an engine to ask, the engine's own port proxy is most likely the stack's.
    if (!client && process.rfind("process docker-proxy ", 0) == 0) {
      stackHeld.push_back(std::to_string(port) + " (docker-proxy)");
      continue;
    }
    if (holder.empty()) holder = process.empty() ? "a program this user cannot see" : process;
    problems.push_back(std::to_string(port) + " is held by " + holder);
    if (holder.rfind("container ", 0) == 0) {
      // "container " is 10 characters long, so the remainder is the name that shown produced.
      fixes.push_back("docker stop " + holder.substr(10));
    } else if (auto pid = holder.find("(pid "); pid != std::string::npos) {
      // For a holder ending in "(pid 412)", pid+5 skips "(pid " and the length drops the closing
      // parenthesis, giving "kill 412".
      fixes.push_back("stop " + holder + ": kill " +
                      holder.substr(pid + 5, holder.size() - pid - 6));
    } else {
      fixes.push_back("stop whatever listens on " + address + ":" + std::to_string(port));
    }
  }
  std::string where = " on " + address;
  if (problems.empty()) {
    std::string found = "80, 443, 5432, 6379, 9000" + where + " free";
    if (!stackHeld.empty()) found += " or held by the stack (" + joined(stackHeld) + ")";
    return pass("ports", found);
  }
  return fail(
      "ports", joined(problems, "; ") + where,
      joined(fixes, "; ") + "; or give the stack another address with QV_BIND_ADDRESS, then qv up");
}

bool loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // IPv6 counts ::1, and IPv4-mapped addresses whose IPv4 part is in 127/8.
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// Looks the names up through the system resolver, each on a thread of its own: a resolver that
// does not answer cannot be interrupted, so a lookup still running when the run stops is left
// behind and counted as unresolved.
std::map<std::string, std::string> resolveAll(const std::vector<std::string>& names,
                                              std::stop_token stop) {
  struct Shared {
    std::mutex m;
    std::condition_variable_any cv;
    std::map<std::string, std::string> answers;  // name -> "" (loopback) or the problem
  };
  auto shared = std::make_shared<Shared>();
  for (const auto& name : names) {
    std::thread([shared, name] {
      addrinfo hints{};
      // A SOCK_STREAM hint keeps getaddrinfo to one entry per address rather than one per socket
      // type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
      std::string answer;
      if (rc != 0) {
        answer = "does not resolve";
      } else {
        for (auto* ai = res; ai; ai = ai->ai_next) {
          // One address that is not loopback fails the name, even when loopback addresses are also
          // returned.
          if (!loopback(ai->ai_addr)) answer = "resolves to an address that is not loopback";
        }
        ::freeaddrinfo(res);
      }
      std::lock_guard lock(shared->m);
      // Each thread holds its own shared_ptr, so a late answer writes into state that still exists
      // after this function has returned.
      shared->answers[name] = answer;
      shared->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(shared->m);
  // The wait ends when every name has answered or when the run is stopped.
  shared->cv.wait(lock, stop, [&] { return shared->answers.size() == names.size(); });
  // The answers are copied under the lock because detached threads may keep writing after the lock
  // is released.
  auto out = shared->answers;
  for (const auto& name : names) out.try_emplace(name, "no answer from the resolver");
  return out;
}

Check checkHosts(const Context& ctx) {
  auto r = await(ctx.records, ctx.stop.get_token());
  if (!r) return skip("hosts", "stopped");
  if (!r->installed) return skip("hosts", "not checked: qv is not installed");
  auto names = project::knownHosts(r->cfg, r->st);
  auto answers = resolveAll(names, ctx.stop.get_token());
  std::vector<std::string> bad;
  for (const auto& name : names) {
    // Every name has an entry here, because try_emplace filled in any name the resolver left
    // unanswered.
    if (!answers[name].empty()) bad.push_back(name + " " + answers[name]);
  }
  if (bad.empty()) {
    return pass("hosts", std::to_string(names.size()) + " host name(s) resolve to loopback");
  }
  std::string fix;
  // With the root domain localhost, browsers resolve the names themselves, so only the system
  // resolver needs the hosts file.
  if (r->cfg.RootDomain == "localhost") {
    fix =
        "browsers resolve *.localhost themselves; for this system's resolver run 'qv hosts "
        "--write' as root";
  } else {
    fix =
        "run 'qv hosts --write' as root (adds them to the hosts file), or use the root domain "
        "localhost: 'qv config set-domain localhost', then 'qv install --force'";
  }
  return fail("hosts", joined(bad, "; "), fix);
}

Check checkStack(const Context& ctx) {
  auto r = await(ctx.records, ctx.stop.get_token());
  auto up = await(ctx.engineUp, ctx.stop.get_token());
  // Both dependencies are needed; a stop during either wait gives a skip, which becomes a timeout
  // in the report.
  if (!r || !up) return skip("stack", "stopped");
  if (!r->installed) return skip("stack", "not checked: qv is not installed");
  if (!*up) return skip("stack", "not checked: the engine does not answer");
  auto client = engineClient(ctx);
  if (!client) return fail("stack", client.error().message(), "qv up");
  auto service = dockercompose::NewService(ctx.env, false);
  if (!service) return fail("stack", service.error().message(), "install Compose v2");
  // Reading the YAML directly gives the service names without starting Compose.
  auto project = service->LoadProjectWithoutEngine();
  if (!project)
    return fail("stack", "loading the stack: " + project.error().message(), "qv install --force");
  auto report = dockercompose::StatusAndRunningProjects(*client, *project, ctx.stop.get_token());
  if (!report && cancelled(report.error())) return skip("stack", "stopped");
  if (!report) return fail("stack", report.error().message(), "qv up");
  std::vector<std::string> down, unhealthy, starting;
  for (const auto& s : report->services) {
    // Each service lands in at most one list, by its status word.
    if (s.status == "down") down.push_back(s.name);
    if (s.status == "unhealthy") unhealthy.push_back(s.name);
    if (s.status == "starting") starting.push_back(s.name);
  }
  if (down.empty() && unhealthy.empty() && starting.empty()) {
    return pass("stack", std::to_string(report->services.size()) + " services healthy, " +
                             std::to_string(report->projects.size()) + " project(s) running");
  }
  std::vector<std::string> found, fixes;
  if (!down.empty()) {
    found.push_back("not running: " + joined(down));
    fixes.push_back("qv up");
  }
  if (!unhealthy.empty()) {
    found.push_back("unhealthy: " + joined(unhealthy));
    // The fix names the unhealthy services so that only their logs are shown.
    fixes.push_back("read their logs: docker compose -f ~/.config/qv/compose.yml logs " +
                    joined(unhealthy, " "));
  }
  if (!starting.empty()) {
    found.push_back("starting: " + joined(starting));
    fixes.push_back("wait a few seconds and run qv doctor again");
  }
  return fail("stack", joined(found, "; "), joined(fixes, "; "));
}

// Databases, roles, buckets and users recorded but missing on their server, or there but not
// recorded. The two servers are read side by side.
Check checkDrift(const Context& ctx) {
  auto r = await(ctx.records, ctx.stop.get_token());
  if (!r) return skip("drift", "stopped");
  if (!r->installed) return skip("drift", "not checked: qv is not installed");
  auto stop = ctx.stop.get_token();
  auto buckets =
      std::async(std::launch::async, [&] { return inventory::BucketDrift(stop, r->st, ctx.env); });
  auto databases = inventory::DatabaseDrift(stop, r->st, ctx.env);
  // get must come before any return, because the task holds r, ctx and stop by reference.
  auto bucketDrift = buckets.get();
  // After a stop, the errors of either drift check mean nothing, so the check skips.
  if (ctx.stop.stop_requested()) return skip("drift", "stopped");
  std::vector<std::string> found, fixes;
  auto add = [&](const char* what, const base::Result<std::vector<inventory::Drift>>& drift) {
    if (!drift) {
      found.push_back("checking " + std::string(what) + ": " + drift.error().message());
      fixes.push_back("qv up");
      return;
    }
    for (const auto& d : *drift) found.push_back(inventory::describe(d));
  };
  add("databases", databases);
  add("buckets", bucketDrift);
  if (found.empty()) {
    return pass("drift", std::to_string(r->st.databases.size()) + " database(s) and " +
                             std::to_string(r->st.buckets.size()) +
                             " bucket(s) recorded, each matching its server");
  }
  // The generic advice is given only when every finding is drift; a failed server check already
  // suggests qv up.
  if (fixes.empty()) {
    fixes.push_back(
        "qv db ls --check and qv bucket ls --check show each; remove a stale record with qv db rm "
        "or qv bucket rm, and an object qv does not record with the server's own tools");
  }
  return fail("drift", joined(found, "; "), joined(fixes, "; "));
}

Check checkForks(const Context& ctx) {
  auto r = await(ctx.records, ctx.stop.get_token());
  if (!r) return skip("forks", "stopped");
  std::vector<std::string> gone, fixes;
  for (const auto& [id, f] : r->st.forks) {
    std::error_code ec;
    // The error_code overload does not throw, so an unreadable path is simply reported as gone.
    if (!f.path.empty() && std::filesystem::is_directory(f.path, ec)) continue;
    gone.push_back(base::shown(id) + " (" + base::shown(f.path) + ")");
    fixes.push_back("qv project fork rm --force --yes " + base::shown(id));
  }
  if (gone.empty()) {
    return pass("forks", std::to_string(r->st.forks.size()) + " fork(s), every worktree there");
  }
  return fail("forks", "worktree gone for " + joined(gone), joined(fixes, "; "));
}

Check checkLegacy(const Context& ctx) {
  auto legacy = paths::LegacyBase(ctx.env);
  if (!legacy) return skip("legacy", legacy.error().message());
  auto there = base::exists(*legacy);
  // Failing to learn whether the legacy directory exists is a failure, not a pass.
  if (!there) return fail("legacy", there.error().message(), "check the permissions of " + *legacy);
  if (!*there) return pass("legacy", "no older runtime in " + *legacy);
  auto home = paths::Base(ctx.env);
  // An error while checking the home counts as no home, which leads to the plain migrate advice.
  bool homeThere = home && base::exists(*home).value_or(false);
  if (homeThere) {
    return fail("legacy", "an older runtime is in " + *legacy + " beside " + *home,
                "qv migrate moves it only into a missing " + *home + "; move " + *legacy +
                    " aside once its data is no longer needed");
  }
  return fail("legacy", "an older runtime is in " + *legacy, "qv migrate");
}

Check checkSinkImage(const Context& ctx) {
  auto up = await(ctx.engineUp, ctx.stop.get_token());
  if (!up) return skip("sms-image", "stopped");
  if (!*up) return skip("sms-image", "not checked: the engine does not answer");
  auto client = engineClient(ctx);
  if (!client) return fail("sms-image", client.error().message(), "qv up");
  std::string image(compose::kSinkImage);
  auto there = client->imageExists(image, ctx.stop.get_token());
  if (!there && cancelled(there.error())) return skip("sms-image", "stopped");
  if (!there) return fail("sms-image", there.error().message(), "qv up");
  if (!*there) return fail("sms-image", image + " is missing", "qv up (it builds " + image + ")");
  return pass("sms-image", image + " present");
}

// What to do about a check that got no answer in time, by what it waited for.
std::string timeoutFix(const std::string& name) {
  // These checks wait on the engine, so a slow or absent engine explains their timeout.
  if (name == "engine" || name == "stack" || name == "sms-image" || name == "ports")
    return "start the Docker engine, or point DOCKER_HOST (or the docker context) at one that "
           "answers; QV_NETWORK_TIMEOUT gives a slow one longer";
  if (name == "hosts")
    return "check the resolver (/etc/resolv.conf), or run 'qv hosts --write' as root";
  if (name == "compose") return "check that 'docker compose version' answers";
  if (name == "mkcert") return "check that 'mkcert -CAROOT' answers";
  if (name == "drift") return "qv up: PostgreSQL and MinIO must answer on their ports";
  // The remaining checks wait on the records, whose reader can block on another command's state
  // lock.
  return "another qv command holds the state lock: let it finish, then run qv doctor again";
}

struct Slots {
  std::mutex m;
  std::condition_variable_any cv;
  // Slot i belongs to checks[i] and is named by checkNames()[i]; done counts filled slots.
  std::vector<std::optional<Check>> results;
  size_t done = 0;
};

}  // namespace

// The order must match the checks vector in Run, because a timed-out slot i is named and given its
// fix through this list.
const std::vector<std::string>& checkNames() {
  static const std::vector<std::string> kNames = {"home",         "engine", "compose", "mkcert",
                                                  "certificates", "ports",  "hosts",   "stack",
                                                  "drift",        "forks",  "legacy",  "sms-image"};
  return kNames;
}

std::vector<Check> Run(const Options& options) {
  auto ctx = std::make_shared<Context>();
  ctx->env = options.env;
  ctx->now = options.now;
  // The callback forwards the caller's stop into the run's own stop source; it is removed when Run
  // returns.
  std::stop_callback forward(options.stop, [ctx] { ctx->stop.request_stop(); });

  auto recordsPromise = std::make_shared<std::promise<Records>>();
  ctx->records = recordsPromise->get_future().share();
  auto enginePromise = std::make_shared<std::promise<bool>>();
  ctx->engineUp = enginePromise->get_future().share();

  using Fn = std::function<Check(Context&)>;
  const std::vector<Fn> checks = {
      checkHome,         [enginePromise](Context& c) { return checkEngine(c, *enginePromise); },
      checkCompose,      checkMkcert,
      checkCertificates, checkPorts,
      checkHosts,        checkStack,
      checkDrift,        checkForks,
      checkLegacy,       checkSinkImage,
  };
  auto slots = std::make_shared<Slots>();
  slots->results.resize(checks.size());
  // Every thread holds what it uses, so one left behind at the end of the budget outlives this
  // call safely.
  std::thread([ctx, recordsPromise] { recordsPromise->set_value(readRecords(*ctx)); }).detach();
  for (size_t i = 0; i < checks.size(); ++i) {
    // Each thread copies its check function and shares ctx and slots, so none refers to Run's
    // locals.
    std::thread([ctx, slots, i, fn = checks[i]] {
      Check c = fn(*ctx);
      std::lock_guard lock(slots->m);
      slots->results[i] = std::move(c);
      ++slots->done;
      slots->cv.notify_all();
    }).detach();
  }

  const auto deadline = std::chrono::steady_clock::now() + options.budget;
  std::unique_lock lock(slots->m);
  auto allDone = [&] { return slots->done == checks.size(); };
  // The wait ends when all checks are done, at the deadline, or when a stop is requested.
  slots->cv.wait_until(lock, ctx->stop.get_token(), deadline, allDone);
  if (!allDone()) {
    // Stopped checks end quickly; wait briefly for them to say what they found.
    ctx->stop.request_stop();
    slots->cv.wait_for(lock, std::chrono::milliseconds(300), allDone);
  }
  std::vector<Check> out;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.budget).count();
  for (size_t i = 0; i < checks.size(); ++i) {
    // A "stopped" skip is treated like no answer, so it gets the timeout text and the check's fix.
    if (slots->results[i] && slots->results[i]->found != "stopped") {
      out.push_back(*slots->results[i]);
      continue;
    }
    // A budget of 500 ms truncates to 0 seconds, which is shown as "no answer within 1s".
    out.push_back(fail(checkNames()[i],
                       "no answer within " + std::to_string(std::max<long long>(seconds, 1)) + "s",
                       timeoutFix(checkNames()[i])));
  }
  return out;
}

}  // namespace qv::doctor
