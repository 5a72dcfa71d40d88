#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <string>
#include <string_view>

// Where the Docker engine is and how to talk to it, found the way the docker command line finds
// it: DOCKER_HOST, DOCKER_CONTEXT, the current context of the Docker config directory, the
// context store's metadata and TLS files, DOCKER_TLS_VERIFY / DOCKER_TLS / DOCKER_CERT_PATH,
// then the default socket.
namespace qv::docker {

using base::Result;

struct Endpoint {
  std::string host;         // the engine URL, e.g. "unix:///var/run/docker.sock"
  std::string context;      // "default" or the name of the context it came from
  std::string scheme;       // "unix" or "tcp"
  std::string socket_path;  // unix
  std::string address;      // tcp: host name or IP
  std::string port;         // tcp
  bool tls = false;
  bool tls_verify = false;  // check the engine's certificate (and host name)
  std::string ca_file;      // empty when absent
  std::string cert_file;    // client certificate; set together with key_file or not at all
  std::string key_file;
  // DOCKER_API_VERSION: used as is, without negotiation. Empty: negotiate.
  std::string api_version;
};

using base::Getenv;

// The Docker config directory: $DOCKER_CONFIG, else $HOME/.docker.
std::string configDir(const Getenv& env);

// Resolves the endpoint from the given environment and the files it names. Errors: a named
// context that does not exist ("context <quoted>: context not found: open ...: no such file or
// directory"), a context without a docker endpoint, unreadable config or TLS files, host URLs
// that cannot be used (ssh://, npipe://, fd:// and unknown schemes).
Result<Endpoint> resolveEndpoint(const Getenv& env);

// Parses a host URL (unix://, tcp://, or a bare host:port) into the transport fields of an
// endpoint. `tls` only chooses the default TCP port (2376 instead of 2375).
Result<Endpoint> parseHost(std::string_view host, bool tls);

// The directory name of a context in the context store: the SHA-256 of its name in hex.
std::string contextDirName(std::string_view name);

}  // namespace qv::docker
