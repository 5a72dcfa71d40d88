#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <ctime>
#include <string>
#include <vector>

// Reading back what the stack's certificates and mkcert's CA are, without running anything.
namespace qv::compose {

using base::Result;

struct CertificateFacts {
  std::time_t not_after = 0;
  std::vector<std::string> uncovered;  // the asked hosts the certificate does not name
};

// The first certificate of a PEM file: when it expires, and which of `hosts` it does not cover
// (wildcards count as a browser counts them). Errors: "open <path>: ..." (Errc::not_found when
// missing), "reading certificate <path>: ..." for a file that holds none.
Result<CertificateFacts> inspectCertificate(const std::string& path,
                                            const std::vector<std::string>& hosts);

// Whether the CA certificate in the PEM file is trusted by the system store, as OpenSSL finds
// it (SSL_CERT_FILE and SSL_CERT_DIR move it); on macOS, by the system keychain's trust
// settings. Errors as for inspectCertificate.
Result<bool> caTrusted(const std::string& path);

// The directory where mkcert keeps its CA, as mkcert itself chooses it: CAROOT, else the
// user's data directory (XDG_DATA_HOME or ~/.local/share; ~/Library/Application Support on
// macOS) with "mkcert" appended. Empty when neither CAROOT nor HOME is set.
std::string mkcertCARoot(const base::Getenv& env);

}  // namespace qv::compose
