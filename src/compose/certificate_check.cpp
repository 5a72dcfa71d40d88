/*
 * Reads PEM certificates with OpenSSL to report when they expire and which requested hosts they
 * fail to name, checks whether a CA certificate chains to the system trust store, and works out
 * the directory mkcert keeps its CA in from environment variables. `loadCertificate` is the shared
 * parsing step: each public function loads the file itself, and no state is kept between calls. On
 * macOS trust is decided by the `security` tool. Elsewhere two OpenSSL stores are tried in turn.
 */
#include "compose/certificate_check.hpp"

#include "base/files.hpp"
#include "base/process.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qv::compose {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reads the whole file into memory, wraps it in a read-only memory BIO and parses only the first
// PEM certificate, so any later ones in the file are ignored. The BIO and the X509 are freed by
// their deleters on every return path. A read error is passed on unchanged.
Result<X509Ptr> loadCertificate(const std::string& path) {
  auto pem = base::read_regular_file(path);
  if (!pem) return base::fail(std::move(pem).error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return base::fail("reading certificate " + path + ": out of memory");
  // The null callback and password mean no passphrase is supplied.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return base::fail("reading certificate " + path + ": no PEM certificate in it");
  return cert;
}

}  // namespace

Result<CertificateFacts> inspectCertificate(const std::string& path,
                                            const std::vector<std::string>& hosts) {
  auto cert = loadCertificate(path);
  if (!cert) return base::fail(std::move(cert).error());
  CertificateFacts facts;
  // Zeroed so that any field ASN1_TIME_to_tm leaves unset reads as 0.
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->get()), &tm) != 1)
    return base::fail("reading certificate " + path + ": unreadable expiry date");
  // timegm reads the fields as UTC, which is how certificate times are stored. For example, a
  // notAfter of 2030-01-01 00:00:00Z gives 1893456000.
  facts.not_after = timegm(&tm);
  for (const auto& host : hosts) {
    // Flags 0 apply OpenSSL's default matching, where a wildcard covers one leftmost label only.
    // "*.example.test" covers "a.example.test" but not "example.test" or "a.b.example.test". Any
    // result other than 1, including an error, counts the host as uncovered.
    if (X509_check_host(cert->get(), host.data(), host.size(), 0, nullptr) != 1)
      facts.uncovered.push_back(host);
  }
  return facts;
}

Result<bool> caTrusted(const std::string& path) {
  auto cert = loadCertificate(path);
  if (!cert) return base::fail(std::move(cert).error());
#ifdef __APPLE__
  // The keychains' trust settings are what browsers and the system use there.
  base::ProcessOptions p;
  // The result is decided only by the exit status of `security verify-cert`.
  p.argv = {"security", "verify-cert", "-c", path};
  auto r = base::run_process(p);
  if (!r) return base::fail(std::move(r).error());
  // A non-zero exit means not trusted (false). Only a failure to start the process is an error.
  return r->ok();
#else
  // The hashed directory is read lazily, one file per subject, so a CA it holds is found
  // without parsing the whole bundle; only a CA it lacks is looked for in the bundle too.
  auto verifies = [&](bool bundle) -> Result<bool> {
    // A fresh store and context are made on each call, so the directory-only attempt leaves
    // nothing behind in the bundle attempt.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!store || !ctx) return base::fail("checking " + path + ": out of memory");
    bool loaded = false;
    if (bundle) {
      // Loads both OpenSSL's default bundle file and default directory, honouring SSL_CERT_FILE
      // and SSL_CERT_DIR.
      loaded = X509_STORE_set_default_paths(store.get()) == 1;
    } else if (X509_LOOKUP* dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
      // A null directory with X509_FILETYPE_DEFAULT means the default certificate directory, or
      // SSL_CERT_DIR when that is set.
      loaded = X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) == 1;
    }
    if (!loaded)
      return base::fail("checking " + path + ": the system certificate store cannot be read");
    // No untrusted intermediates are given, so the certificate has to chain straight to something
    // in the store.
    if (X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr) != 1)
      return base::fail("checking " + path + ": out of memory");
    // A self-signed CA verifies only when the store itself holds it.
    return X509_verify_cert(ctx.get()) == 1;
  };
  // If the directory attempt fails or returns false, the bundle attempt's result is what the
  // caller gets. An error from the directory lookup is therefore never reported.
  auto inDirectory = verifies(false);
  if (inDirectory && *inDirectory) return true;
  return verifies(true);
#endif
}

std::string mkcertCARoot(const base::Getenv& env) {
  // An empty CAROOT is treated as unset.
  if (auto root = env("CAROOT"); root && !root->empty()) return *root;
  auto home = env("HOME");
#ifdef __APPLE__
  if (!home || home->empty()) return "";
  return base::join_path(*home, "Library/Application Support/mkcert");
#else
  // On non-Apple systems a non-empty XDG_DATA_HOME wins over HOME, even when HOME is unset.
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty())
    return base::join_path(*data, "mkcert");
  if (!home || home->empty()) return "";
  return base::join_path(*home, ".local/share/mkcert");
#endif
}

}  // namespace qv::compose
