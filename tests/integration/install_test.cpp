// qv install against the real tools it meets: mkcert (with its CA in a temporary directory and
// no trust store touched), openssl to read the certificates back, the Compose v2 parser for the
// rendered stack file, and Traefik's published JSON schemas for the proxy configuration.
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "compose/certificate_check.hpp"
#include "compose/installer.hpp"
#include "config/config.hpp"
#include "config/secrets.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv {
namespace {

using ::testing::HasSubstr;
using testing::RunOptions;
using testing::RunResult;

namespace fs = std::filesystem;

// Rooted at QV_SOURCE_DIR, a macro the compiler must define. The directory holds both the JSON
// schemas and check_schema.py, which ProxyConfigurationMatchesTraefikSchemas runs against the
// installed proxy files.
const std::string kSchemas = std::string(QV_SOURCE_DIR) + "/tests/support/fixtures/traefik-schemas";

// Masks with 07777 and not 0777, so a stray setuid, setgid or sticky bit fails the 0755/0644/0600
// comparisons. A failed stat yields 0, which matches no expected mode, so a missing file fails the
// check as well.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The DNS names of a certificate's subject alternative names, as openssl reads them.
std::set<std::string> subjectAltNames(const std::string& certFile) {
  // With -ext subjectAltName, openssl prints a header line and then entries separated by ", ".
  // Splitting on whitespace therefore yields header words and entries such as "DNS:mail.test,"
  // with their commas.
  RunResult r =
      testing::runProgram({"openssl", "x509", "-in", certFile, "-noout", "-ext", "subjectAltName"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::set<std::string> names;
  std::istringstream in(r.out);
  std::string token;
  while (in >> token) {
    // Header words and entries of other kinds, such as IP addresses, do not start with "DNS:" and
    // are dropped.
    if (token.rfind("DNS:", 0) != 0) continue;
    // Every entry but the last carries the separator's comma. For example, "DNS:mail.test,"
    // becomes "DNS:mail.test" here and "mail.test" after the substr below.
    if (token.back() == ',') token.pop_back();
    names.insert(token.substr(4));
  }
  return names;
}

// A machine for one test: the qv home, a user home, and mkcert's CA in temporary directories.
class InstallCommand : public ::testing::Test {
 protected:
  // Checks each outside tool before any path is set, so a machine without mkcert, openssl or an
  // answering engine stops here and not partway through a test.
  void SetUp() override {
    if (base::find_executable("mkcert", base::processEnvironment()).empty()) {
      QV_PEER_MISSING("mkcert is not on PATH (Debian package mkcert)");
    }
    if (base::find_executable("openssl", base::processEnvironment()).empty())
      QV_PEER_MISSING("openssl is not on PATH");
    // Install checks that the Docker engine answers before it writes anything.
    if (testing::runProgram({"docker", "version", "--format", "{{.Server.Version}}"}).code != 0) {
      QV_PEER_MISSING("no Docker engine answers (source the env file of scripts/test-engine)");
    }
    // The modes checked below are the ones asked for under the usual umask; qv inherits ours.
    ::umask(022);
    // Only user_ is created, because it stands for an existing HOME. home_ and ca_ must be made by
    // install and mkcert, and the dry-run and missing-prerequisite tests check that they never
    // appear.
    home_ = tmp_.path() + "/qvhome";
    user_ = tmp_.path() + "/user";
    ca_ = tmp_.path() + "/ca";
    ASSERT_TRUE(base::make_dirs(user_, 0755));
  }

  RunOptions options() const {
    RunOptions o;
    // HOME points ~ at user_, so the test can see that install writes under QV_HOME and not under
    // ~/.config/qv. CAROOT keeps mkcert's CA in ca_, where the certificates are later verified.
    o.env = {{"QV_HOME", home_}, {"HOME", user_}, {"CAROOT", ca_}, {"TRUST_STORES", "none"}};
    // Unset so that the runner's own value of this variable plays no part in where qv looks for
    // its files.
    o.unset = {"XDG_CONFIG_HOME"};
    return o;
  }
  RunResult qv(const std::vector<std::string>& args) const {
    return testing::runQv(args, options());
  }
  // path("") gives home_ followed by a slash, which modeOf accepts, so the home directory itself
  // can be checked along with its subdirectories.
  std::string path(const std::string& rel) const { return home_ + "/" + rel; }
  // The report lines of config.json and the secrets file that a first install makes.
  std::string firstReports(const std::string& written, const std::string& generated) const {
    // config.json comes before secrets.env, the same order the JSON file_reports keep: secrets.env
    // is at index 1 and compose.yml at index 2.
    return reportLines(written, {"config.json"}) + reportLines(generated, {"secrets.env"});
  }

  // "  <status padded to 15> <path>" for each file, relative to the home directory.
  std::string reportLines(const std::string& status, const std::vector<std::string>& files) const {
    std::string out;
    for (const auto& f : files) {
      // Pads to at least 15 characters, and a longer status is kept whole. For example, "written"
      // (7 characters) gets 8 blanks and "would generate" (14) gets 1, so every path starts in the
      // same column as in qv's output.
      std::string padded = status;
      padded.resize(std::max<std::size_t>(15, status.size()), ' ');
      out += "  " + padded + " " + path(f) + "\n";
    }
    return out;
  }

  // The order here is the order of qv's report. The count in the second run's "Skipped 6 unchanged
  // file(s)" is these four files plus config.json and secrets.env.
  const std::vector<std::string> stackFiles_ = {"compose.yml", "traefik/dynamic/tls.yml",
                                                "traefik/traefik.yml", "compose.local.yml"};
  std::vector<std::string> certFiles(const std::string& root) const {
    // These names must match both install's certificate report and the certFile that tls.yml
    // names. The traefik certificate covers four host names, and the wildcard certificate covers
    // one.
    return {"certs/traefik." + root + "+3.pem", "certs/traefik." + root + "+3-key.pem",
            "certs/_wildcard.qv." + root + "+1.pem", "certs/_wildcard.qv." + root + "+1-key.pem"};
  }

  testing::TempDir tmp_;
  std::string home_, user_, ca_;
};

TEST_F(InstallCommand, FirstInstallWritesTheTreeWithRealCertificates) {
  // Every expected output below is compared whole, so a reordered section, an extra line or a
  // changed blank line fails the test.
  RunResult r = qv({"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Files:\n" + firstReports("written", "generated") +
                       reportLines("written", stackFiles_) + "\nCertificates:\n" +
                       reportLines("generated", certFiles("test")) + "\nCreated directories:\n  " +
                       home_ + "\n  " + path("certs") + "\n  " + path("data") + "\n  " +
                       path("traefik") + "\n  " + path("traefik/dynamic") +
                       "\n\nInitialised config: ~/.config/qv/config.json\n"
                       "\nInitialised state: ~/.config/qv/state.json\n");

  // The empty entry stands for the home directory itself.
  for (const auto& dir : {"", "certs", "data", "traefik", "traefik/dynamic"}) {
    EXPECT_EQ(modeOf(path(dir)), 0755u) << dir;
  }
  for (const auto& f : stackFiles_) EXPECT_EQ(modeOf(path(f)), 0644u) << f;
  EXPECT_EQ(modeOf(path("config.json")), 0644u);
  // state.json and secrets.env are private to the owner, because they hold passwords: state.json
  // keeps each database's credentials, as the database tests read them back.
  EXPECT_EQ(modeOf(path("state.json")), 0600u);
  EXPECT_EQ(modeOf(path("secrets.env")), 0600u);
  // The first certificates come with a word on what mkcert does to the machine's trust store.
  EXPECT_THAT(r.err, HasSubstr("'mkcert -install' adds a local certificate authority to this "
                               "system's trust store"));
  // The summary names ~/.config/qv, yet with QV_HOME set, nothing may be written under the user's
  // home.
  EXPECT_FALSE(fs::exists(user_ + "/.config/qv")) << "QV_HOME decides where install writes";

  // The certificates are mkcert's, for exactly the stack's host names, signed by the new CA.
  EXPECT_EQ(subjectAltNames(path("certs/traefik.test+3.pem")),
            (std::set<std::string>{"traefik.test", "mail.test", "store.test", "sms.test"}));
  EXPECT_EQ(subjectAltNames(path("certs/_wildcard.qv.test+1.pem")),
            (std::set<std::string>{"*.qv.test"}));
  // Verifies against the rootCA.pem in this test's CAROOT, so a certificate signed by any other CA
  // on the machine fails.
  for (const auto& cert : {"certs/traefik.test+3.pem", "certs/_wildcard.qv.test+1.pem"}) {
    RunResult v =
        testing::runProgram({"openssl", "verify", "-CAfile", ca_ + "/rootCA.pem", path(cert)});
    EXPECT_EQ(v.code, 0) << v.out << v.err;
  }
  for (const auto& key : {"certs/traefik.test+3-key.pem", "certs/_wildcard.qv.test+1-key.pem"}) {
    // Only the PEM marker is looked for; the kind and size of the key are not checked.
    EXPECT_THAT(testing::readFile(path(key)), HasSubstr("PRIVATE KEY-----")) << key;
  }

  // A second run changes nothing and says nothing on standard error.
  std::string secrets = testing::readFile(path("secrets.env"));
  // A re-run finds every file matching what it would write: there is no certificate section and no
  // directory section, only the skip count.
  r = qv({"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Files:\n" + firstReports("up to date", "up to date") +
                       reportLines("up to date", stackFiles_) + "\nSkipped 6 unchanged file(s).\n");
  EXPECT_EQ(r.err, "");
  // The generated secrets are not regenerated on a second run, byte for byte.
  EXPECT_EQ(testing::readFile(path("secrets.env")), secrets);
}

TEST_F(InstallCommand, JSONLeavesOutEmptyLists) {
  // The JSON keys are compared in order, so the output keeps the order qv writes them in, and
  // lists with nothing in them are left out instead of printed as [].
  RunResult first = qv({"install", "--json"});
  ASSERT_EQ(first.code, 0) << first.err;
  // Pins the start of the document, four-space indentation included, since a parse alone would
  // accept any layout.
  EXPECT_EQ(first.out.rfind("{\n    \"dirs_created\": [\n        \"", 0), 0u) << first.out;
  auto doc = base::parse_json(first.out);
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.value.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("dirs_created", "files_written", "state_init",
                                           "config_init", "file_reports", "certificate_reports"));
  // state_init is true only on the run that first creates state.json, as the false on the second
  // run shows.
  EXPECT_EQ(doc.value["state_init"], true);
  EXPECT_EQ(doc.value["file_reports"][1]["path"], path("secrets.env"));
  EXPECT_EQ(doc.value["file_reports"][1]["status"], "generated");
  EXPECT_EQ(doc.value["file_reports"][2]["path"], path("compose.yml"));
  EXPECT_EQ(doc.value["file_reports"][2]["status"], "written");
  // A first install makes two certificates, each with its key, so four reports.
  EXPECT_EQ(doc.value["certificate_reports"].size(), 4u);

  RunResult second = qv({"install", "--json"});
  ASSERT_EQ(second.code, 0) << second.err;
  doc = base::parse_json(second.out);
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  keys.clear();
  for (const auto& [k, v] : doc.value.items()) keys.push_back(k);
  // On the second run nothing is created or written and no certificate is made, so those lists
  // drop out and files_skipped appears.
  EXPECT_THAT(keys,
              ::testing::ElementsAre("files_skipped", "state_init", "config_init", "file_reports"));
  EXPECT_EQ(doc.value["state_init"], false);
  EXPECT_EQ(doc.value["config_init"], false);
  // The JSON ends with a newline, like the text output.
  EXPECT_EQ(second.out.back(), '\n');
}

TEST_F(InstallCommand, DryRunOnAnEmptyHomeCreatesNothing) {
  RunResult r = qv({"install", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The dry run prints the same sections as a real first install, with "would" statuses, after a
  // leading notice.
  EXPECT_EQ(r.out, "Dry run — no changes made.\n\nFiles:\n" +
                       firstReports("would write", "would generate") +
                       reportLines("would write", stackFiles_) + "\nCertificates:\n" +
                       reportLines("would generate", certFiles("test")) +
                       "\nWould create directories:\n  " + home_ + "\n  " + path("certs") + "\n  " +
                       path("data") + "\n  " + path("traefik") + "\n  " + path("traefik/dynamic") +
                       "\n\nWould initialise config: ~/.config/qv/config.json\n"
                       "\nWould initialise state: ~/.config/qv/state.json\n");
  EXPECT_THAT(r.err, HasSubstr("Would run 'mkcert -install': 'mkcert -install' adds"));
  // Nothing may be created, not even the home directory that the report lists.
  EXPECT_FALSE(fs::exists(home_));
  // ca_ would exist only if mkcert had made its CA, so this shows mkcert was never started.
  EXPECT_FALSE(fs::exists(ca_)) << "mkcert must not run in a dry run";
}

TEST_F(InstallCommand, ChangedRootDomainNeedsForceForTheRenderedFiles) {
  // The first install uses the default root domain "test".
  ASSERT_EQ(qv({"install"}).code, 0);
  // A project made on the first root domain, whose generated files name its hosts.
  const std::string checkout = tmp_.path() + "/shop";
  ASSERT_TRUE(base::make_dirs(checkout, 0755));
  testing::writeFile(checkout + "/compose.yml", "services:\n  web:\n    image: nginx\n");
  RunOptions inCheckout = options();
  inCheckout.dir = checkout;
  // --route web:80 gives the project a router, so its compose.qv.yml names the host shop.qv.test
  // until the root changes.
  RunResult init = testing::runQv({"project", "init", "--non-interactive", "--name", "shop",
                                   "--postgres=false", "--s3=false", "--route", "web:80"},
                                  inCheckout);
  ASSERT_EQ(init.code, 0) << init.err;
  // Changing the domain touches only the configuration. The rendered files still name the .test
  // hosts until install is forced.
  RunResult set = qv({"config", "set-domain", "pi"});
  ASSERT_EQ(set.code, 0) << set.err;

  // The certificates of the new domain come first; then compose.yml conflicts.
  RunResult plain = qv({"install"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_THAT(plain.err,
              HasSubstr("installing " + path("compose.yml") + ": " + path("compose.yml") +
                        " already exists and differs from the embedded version (use "
                        "--force to overwrite)\n"));
  EXPECT_EQ(subjectAltNames(path("certs/traefik.pi+3.pem")),
            (std::set<std::string>{"traefik.pi", "mail.pi", "store.pi", "sms.pi"}));
  EXPECT_EQ(subjectAltNames(path("certs/_wildcard.qv.pi+1.pem")),
            (std::set<std::string>{"*.qv.pi"}));
  // Certificates of the old root are left in place.
  EXPECT_TRUE(fs::exists(path("certs/traefik.test+3.pem"))) << "old certificates stay";
  // A conflicting file is left as it was on a failed run.
  EXPECT_THAT(testing::readFile(path("compose.yml")), HasSubstr("Host(`mail.test`)"));

  // A dry run names the conflicts and fails after its summary.
  RunResult dry = qv({"install", "--dry-run"});
  EXPECT_EQ(dry.code, 1);
  EXPECT_THAT(dry.out, HasSubstr(reportLines("would conflict", {"compose.yml"}) +
                                 reportLines("would conflict", {"traefik/dynamic/tls.yml"}) +
                                 reportLines("up to date", {"traefik/traefik.yml"})));
  // Both conflicts are reported on standard error, one after the other, not only the first one
  // met.
  EXPECT_THAT(dry.err, HasSubstr(path("compose.yml") +
                                 " already exists and differs from the "
                                 "embedded version (use --force to overwrite)\n" +
                                 path("traefik/dynamic/tls.yml") + " already exists"));

  RunResult forced = qv({"install", "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  // The forced run writes the two conflicting files and rewrites the project's env and
  // compose.qv.yml. It skips config.json, secrets.env, traefik.yml and compose.local.yml, which
  // gives the 4 in the last line.
  EXPECT_EQ(forced.out,
            "Files:\n" + reportLines("up to date", {"config.json", "secrets.env"}) +
                reportLines("written", {"compose.yml", "traefik/dynamic/tls.yml"}) +
                reportLines("up to date", {"traefik/traefik.yml", "compose.local.yml"}) +
                "\nProjects and forks on the root domain:\n" +
                reportLines("rewritten", {"projects/shop/env", "projects/shop/compose.qv.yml"}) +
                "\nSkipped 4 unchanged file(s).\n");
  std::string compose = testing::readFile(path("compose.yml"));
  EXPECT_THAT(compose, HasSubstr("Host(`mail.pi`)"));
  EXPECT_THAT(compose, HasSubstr("TALLIX_PUBLIC_BASE_URL: https://sms.pi\n"));
  EXPECT_THAT(testing::readFile(path("traefik/dynamic/tls.yml")),
              HasSubstr("certFile: /etc/certs/_wildcard.qv.pi+1.pem\n"));
  // The project follows: its URL and its router are on the new root, and a second install
  // has nothing left to move.
  RunResult url = testing::runQv({"project", "url"}, inCheckout);
  // Run in the checkout, so qv resolves the project from its directory and prints its URL on the
  // new root.
  EXPECT_EQ(url.out, "https://shop.qv.pi\n") << url.err;
  EXPECT_THAT(testing::readFile(path("projects/shop/compose.qv.yml")),
              HasSubstr("Host(`shop.qv.pi`)"));
  RunResult again = qv({"install"});
  EXPECT_EQ(again.code, 0) << again.err;
  // Once the project is on the current root, a later install leaves its files alone and prints no
  // project section.
  EXPECT_THAT(again.out, ::testing::Not(HasSubstr("Projects and forks")));
}

// The root domain that needs no resolver set-up: every name is under localhost, and the real
// certificates cover the service hosts and any project's host, as doctor reads them.
TEST_F(InstallCommand, RootDomainLocalhostGetsCertificatesForItsHosts) {
  // set-domain followed by install --force is the same path as the pi test, here with the root
  // "localhost".
  ASSERT_EQ(qv({"install"}).code, 0);
  RunResult set = qv({"config", "set-domain", "localhost"});
  ASSERT_EQ(set.code, 0) << set.err;
  RunResult forced = qv({"install", "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(subjectAltNames(path("certs/traefik.localhost+3.pem")),
            (std::set<std::string>{"traefik.localhost", "mail.localhost", "store.localhost",
                                   "sms.localhost"}));
  EXPECT_EQ(subjectAltNames(path("certs/_wildcard.qv.localhost+1.pem")),
            (std::set<std::string>{"*.qv.localhost"}));
  // inspectCertificate reports which of the given host names the certificate does not cover, and
  // when it stops being valid.
  auto wildcard = compose::inspectCertificate(
      path("certs/_wildcard.qv.localhost+1.pem"),
      {"shop.qv.localhost", "feat-login-9a1e5b.qv.localhost", "shop.qv.test", "a.b.qv.localhost"});
  ASSERT_TRUE(wildcard) << wildcard.error().message();
  // A wildcard covers one label, as browsers match it.
  EXPECT_EQ(wildcard->uncovered, (std::vector<std::string>{"shop.qv.test", "a.b.qv.localhost"}));
  // The certificate must stay valid for more than 30 days from now.
  EXPECT_GT(wildcard->not_after, std::time(nullptr) + 30 * 24 * 3600);
  std::string compose = testing::readFile(path("compose.yml"));
  EXPECT_THAT(compose, HasSubstr("Host(`traefik.localhost`)"));
  EXPECT_THAT(compose, HasSubstr("TALLIX_PUBLIC_BASE_URL: https://sms.localhost\n"));
  EXPECT_THAT(testing::readFile(path("traefik/dynamic/tls.yml")),
              HasSubstr("certFile: /etc/certs/_wildcard.qv.localhost+1.pem\n"));
}

// Without mkcert or an engine that answers, install fails before it writes anything, so that
// nothing half-made is left and no certificate is reported that was never made.
TEST_F(InstallCommand, MissingPrerequisitesFailBeforeAnythingIsWritten) {
  // A PATH made only of this empty directory finds no mkcert, whether or not mkcert is installed
  // on the machine.
  std::string emptyBin = tmp_.path() + "/bin";
  ASSERT_TRUE(base::make_dirs(emptyBin, 0755));
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no mkcert", {{"PATH", emptyBin}}, {"install"}, "mkcert was not found on PATH"},
      {"no mkcert, dry run",
       {{"PATH", emptyBin}},
       {"install", "--dry-run"},
       "mkcert was not found on PATH"},
      {"no engine",
       {{"DOCKER_HOST", "unix://" + tmp_.path() + "/no-engine.sock"}},
       {"install"},
       "checking the Docker engine: Cannot connect to the Docker daemon at unix://" + tmp_.path() +
           "/no-engine.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = options();
    // Each case's variables are laid over the shared options, so the rest of the environment is
    // the same as in the other tests.
    for (const auto& [k, v] : c.env) o.env[k] = v;
    RunResult r = testing::runQv(c.args, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.error));
    // Each prerequisite failure must come before the first write. A home directory left behind
    // would mean install had started writing.
    EXPECT_FALSE(fs::exists(home_)) << "nothing written";
    EXPECT_FALSE(fs::exists(ca_)) << "mkcert never ran";
  }
}

TEST_F(InstallCommand, MkcertFailureCarriesItsOutput) {
  // runMkcert is called inside the test process, so CAROOT and TRUST_STORES go on this process's
  // own environment instead of through RunOptions.
  qv::testing::ScopedEnv env;
  env.set("CAROOT", ca_);
  env.set("TRUST_STORES", "none");
  // -cert-file without its value makes mkcert exit with status 2. The error carries the arguments,
  // the exit status and mkcert's own message.
  auto bad = compose::runMkcert({"-cert-file"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("mkcert [-cert-file]: exit status 2: flag needs an argument"));

  std::string cert = tmp_.path() + "/one.pem", key = tmp_.path() + "/one-key.pem";
  // The successful call writes to the paths given and names the certificate after the single host.
  auto good = compose::runMkcert({"-cert-file", cert, "-key-file", key, "one.test"});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(subjectAltNames(cert), (std::set<std::string>{"one.test"}));
}

// The proxy files as installed, against Traefik's published v3 schemas (the static file's root
// closed, since Traefik silently ignores unknown top-level keys).
TEST_F(InstallCommand, ProxyConfigurationMatchesTraefikSchemas) {
  std::string python;
  // Tries the system interpreter first and then whatever python3 is on PATH. A candidate counts
  // only if it can import both jsonschema and yaml.
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    if (testing::runProgram({candidate, "-c", "import jsonschema, yaml"}).code == 0) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) {
    QV_PEER_MISSING(
        "python3 with the jsonschema and yaml modules (python3-jsonschema, "
        "python3-yaml) is not available");
  }
  // check_schema.py exits 0 when the document matches the schema. The cases of invalid documents
  // below expect exit 1.
  auto check = [&](const std::string& schema, const std::string& doc, bool strictRoot) {
    std::vector<std::string> argv = {python, kSchemas + "/check_schema.py", kSchemas + "/" + schema,
                                     doc};
    // Only the static file is checked with a closed root; the dynamic file's schema is used as
    // published.
    if (strictRoot) argv.push_back("--strict-root");
    return testing::runProgram(argv);
  };

  config::Config pi = config::Default();
  pi.RootDomain = "pi.test";
  // The pass with the default configuration covers the root "test". The other pass saves a pi.test
  // configuration first, so install renders from it.
  for (bool custom : {false, true}) {
    SCOPED_TRACE(custom ? "root domain pi.test" : "root domain test");
    std::error_code ec;
    // Clearing the home makes each pass a first install. For the custom pass, config.json is then
    // saved before install runs.
    fs::remove_all(home_, ec);
    if (custom) {
      ASSERT_TRUE(config::Save(path("config.json"), pi));
    }
    RunResult r = qv({"install"});
    ASSERT_EQ(r.code, 0) << r.err;

    RunResult s = check("traefik-v3.json", path("traefik/traefik.yml"), true);
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    RunResult d = check("traefik-v3-file-provider.json", path("traefik/dynamic/tls.yml"), false);
    EXPECT_EQ(d.code, 0) << d.out << d.err;
  }

  // The check itself rejects what Traefik would silently ignore or refuse.
  struct Bad {
    std::string from, to;
    bool strictRoot;
    std::string schema;
    std::string file;
  };
  // Each case breaks one thing: a lowercased top-level key, which only the closed root catches; a
  // lowercased nested key; a string where a boolean belongs; and a lowercased key in the dynamic
  // file.
  const std::vector<Bad> bad = {
      {"accessLog: {}", "accesslog: {}", true, "traefik-v3.json", "traefik/traefik.yml"},
      {"exposedByDefault", "exposedbydefault", false, "traefik-v3.json", "traefik/traefik.yml"},
      {"watch: true", "watch: \"true\"", false, "traefik-v3.json", "traefik/traefik.yml"},
      {"defaultCertificate", "defaultcertificate", false, "traefik-v3-file-provider.json",
       "traefik/dynamic/tls.yml"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.to);
    std::string text = testing::readFile(path(b.file));
    auto at = text.find(b.from);
    ASSERT_NE(at, std::string::npos);
    // Only the first occurrence is replaced, which is enough to make the document invalid.
    text.replace(at, b.from.size(), b.to);
    std::string broken = tmp_.path() + "/broken.yml";
    testing::writeFile(broken, text);
    RunResult r = check(b.schema, broken, b.strictRoot);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
  }
}

// The rendered compose.yml as the real Compose v2 parser reads it (no engine needed).
class StackFileCompose : public InstallCommand {
 protected:
  void SetUp() override {
    InstallCommand::SetUp();
    // Goes on only if the base set-up neither skipped nor failed, so a missing mkcert or engine is
    // reported once.
    if (IsSkipped() || HasFatalFailure()) return;
    RunResult v = testing::runProgram({"docker", "compose", "version"});
    if (v.code != 0) {
      QV_PEER_MISSING(
          "docker compose v2 is not available (scripts/test-engine installs it into "
          "$DOCKER_CONFIG/cli-plugins): " +
          v.err);
    }
  }

  base::Json composeConfig(const std::map<std::string, std::string>& settings) {
    RunOptions o;
    // Compose sees only HOME and the given settings. Every stack variable that is not given is
    // unset, so the compose file's own defaults apply and the runner's environment cannot leak in.
    o.env = {{"HOME", user_}};
    o.env.insert(settings.begin(), settings.end());
    for (const char* v :
         {"QV_HOME", "QV_CERTS_DIR", "QV_DATA_DIR", "QV_POSTGRES_PASSWORD", "MINIO_ROOT_USER",
          "MINIO_ROOT_PASSWORD", "QV_VALKEY_PASSWORD", "QV_BIND_ADDRESS", "COMPOSE_FILE",
          "COMPOSE_PROJECT_NAME", "COMPOSE_PROFILES"}) {
      if (!settings.count(v)) o.unset.push_back(v);
    }
    // The project name is fixed at qv. config renders the normalised model as JSON without talking
    // to an engine.
    RunResult r = testing::runProgram(
        {"docker", "compose", "-p", "qv", "-f", path("compose.yml"), "config", "--format", "json"},
        o);
    EXPECT_EQ(r.code, 0) << r.err;
    auto doc = base::parse_json(r.out);
    EXPECT_TRUE(doc.error.empty()) << doc.error << "\n" << r.out;
    return doc.value;
  }
};

std::vector<std::string> ports(const base::Json& service) {
  std::vector<std::string> out;
  if (!service.contains("ports")) return out;
  for (const auto& p : service["ports"]) {
    std::string published = p["published"].is_string() ? p["published"].get<std::string>()
                                                       : std::to_string(p["published"].get<int>());
    out.push_back(p.value("host_ip", std::string("*")) + ":" + published + ":" +
                  std::to_string(p["target"].get<int>()));
  }
  return out;
}

// The exact label set of one routed service. An empty port leaves out the load-balancer label; the
// proxy's own router uses it for api@internal, which has no port.
std::map<std::string, std::string> routerLabels(const std::string& router, const std::string& host,
                                                const std::string& service,
                                                const std::string& port) {
  std::string r = "traefik.http.routers." + router;
  std::map<std::string, std::string> labels = {
      {"traefik.enable", "true"},        {r + ".rule", "Host(`" + host + "`)"},
      {r + ".entrypoints", "websecure"}, {r + ".tls", "true"},
      {r + ".service", service},
  };
  // The port label is keyed by the service name, not the router name. The two are the same for
  // store, mail and sms.
  if (!port.empty())
    labels["traefik.http.services." + service + ".loadbalancer.server.port"] = port;
  return labels;
}

TEST_F(StackFileCompose, ParsedStackForTwoRootDomains) {
  // The rendered file is checked for two roots, so that every value naming a host follows the root
  // domain.
  for (std::string root : {"test", "pi"}) {
    SCOPED_TRACE("root domain " + root);
    std::error_code ec;
    fs::remove_all(home_, ec);
    if (root != "test") {
      config::Config cfg = config::Default();
      cfg.RootDomain = root;
      ASSERT_TRUE(config::Save(path("config.json"), cfg));
    }
    RunResult installed = qv({"install"});
    ASSERT_EQ(installed.code, 0) << installed.err;

    base::Json doc = composeConfig({});
    const base::Json& s = doc["services"];
    std::vector<std::string> names;
    for (const auto& [k, v] : s.items()) names.push_back(k);
    // Object keys are matched in any order, because the order of Compose's JSON output is not part
    // of the check.
    EXPECT_THAT(names,
                ::testing::UnorderedElementsAre("lb", "db", "cache", "store", "mail", "sms"));

    const std::map<std::string, std::string> images = {{"lb", "traefik:v3.7"},
                                                       {"db", "postgres:18-alpine"},
                                                       {"cache", "valkey/valkey"},
                                                       {"store", "quay.io/minio/minio:latest"},
                                                       {"mail", "axllent/mailpit:latest"},
                                                       {"sms", "tallix:local"}};
    for (const auto& [name, image] : images) {
      SCOPED_TRACE(name);
      EXPECT_EQ(s[name]["image"], image);
      EXPECT_EQ(s[name]["restart"], "unless-stopped");
      // A null value means the service joins the qv network with no options of its own.
      EXPECT_EQ(s[name]["networks"], base::Json::parse(R"({"qv": null})"));
    }
    EXPECT_EQ(doc["networks"]["qv"]["name"], "qv");
    EXPECT_EQ(doc["networks"]["qv"]["attachable"], true);

    // The published ports are bound to loopback by default.
    EXPECT_THAT(ports(s["lb"]), ::testing::ElementsAre("127.0.0.1:80:80", "127.0.0.1:443:443"));
    EXPECT_THAT(ports(s["db"]), ::testing::ElementsAre("127.0.0.1:5432:5432"));
    EXPECT_THAT(ports(s["cache"]), ::testing::ElementsAre("127.0.0.1:6379:6379"));
    EXPECT_THAT(ports(s["store"]), ::testing::ElementsAre("127.0.0.1:9000:9000"));
    // mail and sms publish no port; they are reached only through the proxy's routers.
    for (const char* internal : {"mail", "sms"})
      EXPECT_THAT(ports(s[internal]), ::testing::IsEmpty());

    // Health checks: db and cache through a shell, the others run directly.
    struct Health {
      std::string service;
      std::vector<std::string> test;
      std::string interval, timeout;
    };
    for (const auto& h :
         std::vector<Health>{{"db", {"CMD-SHELL", "pg_isready -U qv"}, "5s", "5s"},
                             {"cache", {"CMD-SHELL", "valkey-cli ping | grep -q PONG"}, "5s", "3s"},
                             {"store", {"CMD", "mc", "ready", "local"}, "10s", "5s"},
                             {"mail", {"CMD", "/mailpit", "readyz"}, "10s", "3s"},
                             {"sms", {"CMD", "/app/tallix", "healthcheck"}, "10s", "3s"}}) {
      SCOPED_TRACE(h.service);
      const auto& hc = s[h.service]["healthcheck"];
      // db and cache run their health checks through CMD-SHELL so that they can use a pipe or a
      // shell command line. The others run as CMD.
      EXPECT_EQ(hc["test"].get<std::vector<std::string>>(), h.test);
      EXPECT_EQ(hc["interval"], h.interval);
      EXPECT_EQ(hc["timeout"], h.timeout);
      EXPECT_EQ(hc["retries"], 5);
    }
    // The proxy has no health check.
    EXPECT_FALSE(s["lb"].contains("healthcheck"));

    EXPECT_EQ(s["store"]["command"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"server", "/data", "--console-address", ":9001"}));
    EXPECT_EQ(s["sms"]["environment"]["ADDR"], ":8080");
    EXPECT_EQ(s["sms"]["environment"]["TALLIX_PUBLIC_BASE_URL"], "https://sms." + root);

    using Labels = std::map<std::string, std::string>;
    EXPECT_EQ(s["lb"]["labels"].get<Labels>(),
              routerLabels("traefik", "traefik." + root, "api@internal", ""));
    EXPECT_EQ(s["store"]["labels"].get<Labels>(),
              routerLabels("store", "store." + root, "store", "9001"));
    EXPECT_EQ(s["mail"]["labels"].get<Labels>(),
              routerLabels("mail", "mail." + root, "mail", "8025"));
    EXPECT_EQ(s["sms"]["labels"].get<Labels>(), routerLabels("sms", "sms." + root, "sms", "8080"));
    // db and cache have no labels at all, not even traefik.enable.
    for (const char* unrouted : {"db", "cache"}) EXPECT_FALSE(s[unrouted].contains("labels"));
  }
}

// The stack's settings come from the environment Compose loads the file in; unset, they take
// their defaults, which follow HOME and not QV_HOME.
TEST_F(StackFileCompose, SettingsAndTheirDefaults) {
  ASSERT_EQ(qv({"install"}).code, 0);
  auto bind = [](const base::Json& service, const std::string& target) {
    for (const auto& v : service["volumes"]) {
      if (v["target"] == target)
        return v["source"].get<std::string>() + (v.value("read_only", false) ? ":ro" : "");
    }
    return std::string("<none>");
  };

  base::Json d = composeConfig({});
  const base::Json& s = d["services"];
  // With QV_HOME absent from Compose's environment, the defaults fall under HOME's .config/qv,
  // even though install wrote into home_.
  EXPECT_EQ(bind(s["lb"], "/etc/certs"), user_ + "/.config/qv/certs:ro");
  EXPECT_EQ(bind(s["lb"], "/etc/traefik"), path("traefik") + ":ro");
  EXPECT_EQ(bind(s["lb"], "/var/run/docker.sock"), "/var/run/docker.sock");
  EXPECT_EQ(bind(s["db"], "/var/lib/postgresql"), user_ + "/.config/qv/data/postgres");
  EXPECT_EQ(bind(s["store"], "/data"), user_ + "/.config/qv/data/store");
  EXPECT_EQ(s["db"]["environment"], base::Json::parse(
                                        R"({"POSTGRES_DB": "qv", "POSTGRES_PASSWORD": "qv",
                                            "POSTGRES_USER": "qv"})"));
  // These are the stack file's built-in defaults, used only when no value is given.
  // AFreshInstallHasNoDefaultPassword checks that generated secrets never equal them.
  EXPECT_EQ(s["store"]["environment"]["MINIO_ROOT_USER"], "gaqksm");
  EXPECT_EQ(s["store"]["environment"]["MINIO_ROOT_PASSWORD"], "kettlebink");
  // Without a password (a home from before generated ones) the cache stays open.
  EXPECT_EQ(d["configs"]["valkey"]["content"], "protected-mode no\nrequirepass \"\"\n");
  EXPECT_EQ(s["cache"]["environment"]["VALKEYCLI_AUTH"], "");
  for (const char* service : {"lb", "db", "cache", "store"}) {
    // Every published port of the default stack starts with 127.0.0.1.
    for (const auto& p : ports(s[service])) EXPECT_EQ(p.rfind("127.0.0.1:", 0), 0u) << p;
  }

  // Each setting is given at once, so each value below must come from its own variable and not
  // from a default.
  base::Json set = composeConfig({{"QV_CERTS_DIR", "/srv/certs"},
                                  {"QV_DATA_DIR", "/srv/data"},
                                  {"QV_POSTGRES_PASSWORD", "long pass-word"},
                                  {"MINIO_ROOT_USER", "admin"},
                                  {"MINIO_ROOT_PASSWORD", "minio-secret"},
                                  {"QV_VALKEY_PASSWORD", "vk-pass"},
                                  {"QV_BIND_ADDRESS", "0.0.0.0"}});
  const base::Json& t = set["services"];
  EXPECT_EQ(bind(t["lb"], "/etc/certs"), "/srv/certs:ro");
  EXPECT_EQ(bind(t["db"], "/var/lib/postgresql"), "/srv/data/postgres");
  EXPECT_EQ(bind(t["store"], "/data"), "/srv/data/store");
  EXPECT_EQ(t["db"]["environment"]["POSTGRES_PASSWORD"], "long pass-word");
  // The health check needs no password, so it keeps working whatever the setting.
  EXPECT_EQ(t["db"]["healthcheck"]["test"][1], "pg_isready -U qv");
  EXPECT_EQ(t["store"]["environment"]["MINIO_ROOT_USER"], "admin");
  EXPECT_EQ(t["store"]["environment"]["MINIO_ROOT_PASSWORD"], "minio-secret");
  // The cache's password reaches its configuration file and its health check's client, never
  // its command line.
  EXPECT_EQ(set["configs"]["valkey"]["content"], "protected-mode no\nrequirepass \"vk-pass\"\n");
  // Both client variables carry the password, so the health check's client can authenticate while
  // the server reads it only from its configuration file.
  EXPECT_EQ(t["cache"]["environment"]["VALKEYCLI_AUTH"], "vk-pass");
  EXPECT_EQ(t["cache"]["environment"]["REDISCLI_AUTH"], "vk-pass");
  EXPECT_EQ(t["cache"]["command"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"valkey-server", "/usr/local/etc/valkey/valkey.conf"}));
  EXPECT_EQ(t["cache"]["configs"][0]["source"], "valkey");
  EXPECT_EQ(t["cache"]["configs"][0]["target"], "/usr/local/etc/valkey/valkey.conf");
  // QV_BIND_ADDRESS opens every published port to that address.
  EXPECT_THAT(ports(t["lb"]), ::testing::ElementsAre("0.0.0.0:80:80", "0.0.0.0:443:443"));
  EXPECT_THAT(ports(t["db"]), ::testing::ElementsAre("0.0.0.0:5432:5432"));
  EXPECT_THAT(ports(t["cache"]), ::testing::ElementsAre("0.0.0.0:6379:6379"));
  EXPECT_THAT(ports(t["store"]), ::testing::ElementsAre("0.0.0.0:9000:9000"));
}

// A fresh install leaves no default password behind: the secrets file holds a generated value
// for every stack password, and none of them is one of the stack file's old defaults.
TEST_F(InstallCommand, AFreshInstallHasNoDefaultPassword) {
  RunResult r = qv({"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto secrets = config::ReadSecrets(path("secrets.env"));
  ASSERT_TRUE(secrets) << secrets.error().message();
  // The secrets file holds exactly as many values as kSecretSettings has entries.
  EXPECT_EQ(secrets->size(), config::kSecretSettings.size());
  for (const auto& [name, value] : *secrets) {
    SCOPED_TRACE(name);
    // Each value is at least 20 characters long.
    EXPECT_GE(value.size(), 20u);
    // The empty string is in the list, so an empty value fails as well as any of the old defaults.
    for (const char* old : {"qv", "gaqksm", "kettlebink", ""}) EXPECT_NE(value, old);
  }
  // Nothing secret went to the terminal.
  for (const auto& [name, value] : *secrets) {
    // Each secret is looked for on both standard output and standard error, so none of them was
    // printed on either.
    EXPECT_EQ(r.out.find(value), std::string::npos) << name;
    EXPECT_EQ(r.err.find(value), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace qv
