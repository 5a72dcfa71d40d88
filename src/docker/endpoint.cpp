/*
 * Resolves which Docker engine to talk to, in order: DOCKER_HOST, then the context named by
 * DOCKER_CONTEXT or by currentContext in the Docker config file, then the local default socket, or
 * TLS on localhost when the TLS variables are set. A context is read from
 * contexts/meta/<hash>/meta.json under the config directory, with TLS files from
 * contexts/tls/<hash>/docker, where the hash is the SHA-256 hex of the context name. parseHost
 * turns a host string into scheme, address and port or socket path, and every successful path
 * through resolveEndpoint carries DOCKER_API_VERSION.
 */
#include "docker/endpoint.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"

namespace qv::docker {
namespace {

constexpr const char* kDefaultSocket = "/var/run/docker.sock";

// An unset variable and an empty one look the same to every caller.
std::string envValue(const Getenv& env, const std::string& name) {
  auto v = env(name);
  return v ? *v : std::string();
}

// The TLS material of a TLS-on-by-environment default endpoint: ca.pem is required,
// cert.pem and key.pem only as a pair.
Result<> applyEnvironmentTLS(Endpoint& ep, const Getenv& env, const std::string& cfg_dir) {
  // Any non-empty DOCKER_TLS_VERIFY turns on TLS and verification; DOCKER_TLS alone turns on TLS
  // without verification.
  bool verify = !envValue(env, "DOCKER_TLS_VERIFY").empty();
  bool tls = verify || !envValue(env, "DOCKER_TLS").empty();
  // Unix socket endpoints ignore the TLS variables.
  if (!tls || ep.scheme != "tcp") return {};
  std::string dir = envValue(env, "DOCKER_CERT_PATH");
  // Without DOCKER_CERT_PATH the certificates are looked for in the Docker config directory.
  if (dir.empty()) dir = cfg_dir;
  ep.tls = true;
  ep.tls_verify = verify;
  std::string ca = base::join_path(dir, "ca.pem");
  auto ca_exists = base::exists(ca);
  // A failure to check the CA file is wrapped; a file that is simply absent gets its own message
  // naming the path.
  if (!ca_exists)
    return base::wrap("could not read CA certificate " + base::quote(ca), ca_exists.error());
  if (!*ca_exists) {
    return base::fail("could not read CA certificate " + base::quote(ca) + ": open " + ca +
                      ": no such file or directory");
  }
  ep.ca_file = ca;
  std::string cert = base::join_path(dir, "cert.pem");
  std::string key = base::join_path(dir, "key.pem");
  auto has_cert = base::exists(cert);
  auto has_key = base::exists(key);
  // A lone certificate or key, or an error checking either, leaves the client certificate unset
  // without failing.
  if (has_cert && has_key && *has_cert && *has_key) {
    ep.cert_file = cert;
    ep.key_file = key;
  }
  return {};
}

Result<Endpoint> fromContext(const std::string& name, const std::string& cfg_dir) {
  std::string hash = contextDirName(name);
  std::string meta_path = base::join_path(cfg_dir, "contexts/meta/" + hash + "/meta.json");
  auto text = base::read_file(meta_path);
  // A missing meta.json keeps Errc::not_found so callers can tell an unknown context from a broken
  // one.
  if (!text && text.error().is(base::Errc::not_found)) {
    return base::fail(
        "context " + base::quote(name) + ": context not found: " + text.error().message(),
        base::Errc::not_found);
  }
  if (!text) return base::wrap("context " + base::quote(name), text.error());
  auto parsed = base::parse_json(*text);
  if (!parsed.error.empty()) {
    return base::fail("context " + base::quote(name) + ": parsing " + meta_path + ": " +
                      parsed.error);
  }
  const base::Json& meta = parsed.value;
  const base::Json* docker = nullptr;
  // Each level is checked for presence and type before it is indexed, so a file of the wrong shape
  // ends in the error below.
  if (meta.is_object() && meta.contains("Endpoints") && meta["Endpoints"].is_object() &&
      meta["Endpoints"].contains("docker") && meta["Endpoints"]["docker"].is_object()) {
    docker = &meta["Endpoints"]["docker"];
  }
  if (docker == nullptr) {
    return base::fail("context " + base::quote(name) + ": cannot find docker endpoint in context");
  }
  std::string host;
  if (docker->contains("Host") && (*docker)["Host"].is_string()) {
    host = (*docker)["Host"].get<std::string>();
  }
  bool skip_verify = docker->contains("SkipTLSVerify") && (*docker)["SkipTLSVerify"].is_boolean() &&
                     (*docker)["SkipTLSVerify"].get<bool>();

  std::string tls_dir = base::join_path(cfg_dir, "contexts/tls/" + hash + "/docker");
  // present gives the path only for a file that exists; an error checking it counts as absent.
  auto present = [&](const char* file) -> std::string {
    std::string p = base::join_path(tls_dir, file);
    auto e = base::exists(p);
    return e && *e ? p : std::string();
  };
  std::string ca = present("ca.pem"), cert = present("cert.pem"), key = present("key.pem");
  bool has_files = !ca.empty() || !cert.empty() || !key.empty();

  // TLS files or SkipTLSVerify make 2376 the default port instead of 2375.
  auto ep = parseHost(host.empty() ? std::string("unix://") : host, has_files || skip_verify);
  if (!ep) return base::wrap("context " + base::quote(name), ep.error());
  ep->context = name;
  // TLS applies only to tcp hosts; a unix context stays plain even with TLS files present.
  if (ep->scheme == "tcp" && (has_files || skip_verify)) {
    ep->tls = true;
    // SkipTLSVerify turns verification off but leaves TLS on; ca_file may be empty when no ca.pem
    // is present.
    ep->tls_verify = !skip_verify;
    ep->ca_file = ca;
    if (!cert.empty() && !key.empty()) {
      ep->cert_file = cert;
      ep->key_file = key;
    }
  }
  return ep;
}

// currentContext of config.json; a missing file or key means none.
Result<std::string> currentContext(const std::string& cfg_dir) {
  std::string path = base::join_path(cfg_dir, "config.json");
  auto text = base::read_file(path);
  // A missing config file means no current context, which resolveEndpoint treats like "default".
  if (!text && text.error().is(base::Errc::not_found)) return std::string();
  if (!text) return base::wrap("loading config file", text.error());
  auto parsed = base::parse_json(*text);
  if (!parsed.error.empty()) {
    return base::fail("loading config file: " + path + ": " + parsed.error);
  }
  const auto& doc = parsed.value;
  if (doc.is_object() && doc.contains("currentContext") && doc["currentContext"].is_string()) {
    return doc["currentContext"].get<std::string>();
  }
  return std::string();
}

}  // namespace

std::string configDir(const Getenv& env) {
  // A non-empty DOCKER_CONFIG overrides $HOME/.docker.
  std::string dir = envValue(env, "DOCKER_CONFIG");
  if (!dir.empty()) return dir;
  return base::join_path(envValue(env, "HOME"), ".docker");
}

std::string contextDirName(std::string_view name) {
  return base::sha256_hex(name);
}

Result<Endpoint> parseHost(std::string_view host, bool tls) {
  Endpoint ep;
  ep.host = std::string(host);
  std::string_view rest = host;
  std::string scheme = "tcp";
  // Without "://" the host is taken as tcp, so "localhost:1" parses as a TCP address.
  if (auto pos = host.find("://"); pos != std::string_view::npos) {
    scheme = std::string(host.substr(0, pos));
    rest = host.substr(pos + 3);
  }
  if (scheme == "unix") {
    ep.scheme = "unix";
    ep.socket_path = rest.empty() ? std::string(kDefaultSocket) : std::string(rest);
    return ep;
  }
  if (scheme == "ssh" || scheme == "npipe" || scheme == "fd") {
    return base::fail("unsupported Docker endpoint " + base::quote(host) + ": " + scheme +
                      ":// connections are not supported");
  }
  // Any scheme other than the four above gets the same message as a malformed address.
  if (scheme != "tcp") return base::fail("Invalid bind address format: " + std::string(host));
  // A path after the address is the engine's base path; the engine API is served at the root
  // by every engine we talk to, so only the address is kept.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string addr(rest), port;
  if (!addr.empty() && addr.front() == '[') {  // [ipv6]:port
    auto close = addr.find(']');
    if (close == std::string::npos) return base::fail("Invalid bind address format: " + ep.host);
    if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
    addr = addr.substr(1, close - 1);
  } else if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    port = addr.substr(colon + 1);
    addr = addr.substr(0, colon);
  }
  // ":2375" and an empty address both mean localhost.
  if (addr.empty()) addr = "localhost";
  if (port.empty()) port = tls ? "2376" : "2375";
  // A port with any non-digit, such as "80x", fails; the empty case cannot reach here after the
  // default above.
  for (char c : port) {
    if (c < '0' || c > '9') return base::fail("Invalid bind address format: " + ep.host);
  }
  ep.scheme = "tcp";
  ep.address = addr;
  ep.port = port;
  if (host.find("://") == std::string_view::npos) ep.host = "tcp://" + std::string(host);
  return ep;
}

Result<Endpoint> resolveEndpoint(const Getenv& env) {
  std::string cfg_dir = configDir(env);
  std::string api_version = envValue(env, "DOCKER_API_VERSION");
  bool env_tls =
      !envValue(env, "DOCKER_TLS_VERIFY").empty() || !envValue(env, "DOCKER_TLS").empty();

  // finish attaches DOCKER_API_VERSION only to a successful result; the value is empty when the
  // variable is unset.
  auto finish = [&](Result<Endpoint> ep) -> Result<Endpoint> {
    if (ep) ep->api_version = api_version;
    return ep;
  };

  std::string host = envValue(env, "DOCKER_HOST");
  if (!host.empty()) {
    auto ep = parseHost(host, env_tls);
    if (!ep) return ep;
    // An endpoint from DOCKER_HOST is reported as the "default" context.
    ep->context = "default";
    // A TLS problem fails the resolution even though the host parsed.
    if (auto r = applyEnvironmentTLS(*ep, env, cfg_dir); !r) return base::fail(r.error());
    return finish(std::move(ep));
  }

  std::string name = envValue(env, "DOCKER_CONTEXT");
  if (name.empty()) {
    auto current = currentContext(cfg_dir);
    if (!current) return base::fail(current.error());
    name = *current;
  }
  // "default" and an empty name both mean no context, so only other names are read from the
  // context files.
  if (!name.empty() && name != "default") return finish(fromContext(name, cfg_dir));

  if (env_tls) {
    // The literal always parses, so the result is dereferenced without a check.
    auto ep = parseHost("tcp://localhost:2376", true);
    ep->context = "default";
    if (auto r = applyEnvironmentTLS(*ep, env, cfg_dir); !r) return base::fail(r.error());
    return finish(std::move(ep));
  }
  auto ep = parseHost(std::string("unix://") + kDefaultSocket, false);
  ep->context = "default";
  // Docker Desktop on macOS serves its per-user socket and only links /var/run/docker.sock when
  // the user allowed it; without any context configured, fall back to the per-user socket.
  auto has_default = base::exists(kDefaultSocket);
  std::string home = envValue(env, "HOME");
  // The per-user socket is tried only when the check succeeded and found no default socket and
  // HOME is set; if the per-user socket is missing too, the default socket endpoint is kept.
  if (has_default && !*has_default && !home.empty()) {
    std::string desktop = base::join_path(home, ".docker/run/docker.sock");
    auto has_desktop = base::exists(desktop);
    if (has_desktop && *has_desktop) {
      ep = parseHost("unix://" + desktop, false);
      ep->context = "default";
    }
  }
  return finish(std::move(ep));
}

}  // namespace qv::docker
