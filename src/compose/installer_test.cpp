/*
 * Tests Installer::Install against a temporary home, with every outside effect replaced: mkcert by
 * a fake that records its calls, notes by a collecting lambda, and the environment by an explicit
 * map. Each test runs Install one or more times. It then checks the returned Summary (created
 * directories, file and certificate reports with their statuses), the bytes and permission modes
 * on disk, and the exact mkcert argument lists. The fixture's failOn_ hook makes chosen mkcert
 * runs fail, and some cases replace FindMkcert and CheckEngine to test the prerequisite checks.
 * The root domain is "test" unless config.json says otherwise, so expected certificate names end
 * in ".test".
 */
#include "compose/installer.hpp"

#include "base/files.hpp"
#include "base/temp_dir.hpp"
#include "compose/assets.hpp"
#include "config/config.hpp"
#include "config/secrets.hpp"
#include "state/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::compose {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Returns the argument right after the first occurrence of flag, or an empty string when flag is
// absent or is the last argument. The i + 1 < size bound keeps args[i + 1] in range and skips the
// loop entirely for empty args.
std::string argValue(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

// A home directory in a fresh temporary directory, an Installer on it, and a certificate tool
// that records its calls and, like mkcert, creates the files it is asked for.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask makes the modes asserted later (0755 directories, 0644 files) independent of
    // the user running the tests; TearDown puts the previous umask back.
    oldUmask_ = ::umask(022);
    auto tmp = base::TempDir::make("qv-installer-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmpDir_ = std::move(*tmp);
    tmp_ = tmpDir_.path();
    // The home sits below tmp_/home, so a test can prove that nothing at all was created by
    // checking that tmp_/home does not exist.
    home_ = tmp_ + "/home/.config/qv";
    inst_.QuorvaneDir = home_;
    inst_.CertsDir = home_ + "/certs";
    inst_.DataDir = home_ + "/data";
    inst_.ComposeLocalPath = home_ + "/compose.local.yml";
    inst_.ConfigPath = home_ + "/config.json";
    inst_.StatePath = home_ + "/state.json";
    inst_.StateLockPath = home_ + "/state.json.lock";
    inst_.SecretsPath = home_ + "/secrets.env";
    // An empty environment keeps the QV_* variables of the machine running the tests out of the
    // installer; cases that need a variable build their own map.
    inst_.Env = base::mapEnvironment({});
    inst_.Note = [this](std::string_view note) { notes_.emplace_back(note); };
    inst_.RunMkcert = [this](const std::vector<std::string>& args) -> base::Result<> {
      // mkcert is told to write into a private directory inside certs; the calls are kept as
      // if it wrote to certs itself, so that they name the files that end up there.
      std::vector<std::string> call = args;
      for (auto& arg : call) {
        fs::path p(arg);
        if (p.parent_path().filename().string().rfind(".qv-mkcert-", 0) == 0) {
          EXPECT_EQ(p.parent_path().parent_path(), path("certs"));
          arg = (p.parent_path().parent_path() / p.filename()).string();
        }
      }
      calls_.push_back(call);
      // A failing run may leave half of its work behind, as a stopped mkcert would.
      for (const char* flag : {"-cert-file", "-key-file"}) {
        std::string path = argValue(args, flag);
        if (!path.empty()) (void)base::write_file(path, "PEM\n", 0644);
        if (failOn_ && (*failOn_)(args)) return base::fail("mkcert failed");
      }
      // Reached by runs without output flags, such as the one-argument "-install", so those can
      // fail too.
      if (failOn_ && (*failOn_)(args)) return base::fail("mkcert failed");
      return {};
    };
  }
  void TearDown() override {
    tmpDir_.remove();
    ::umask(oldUmask_);
  }

  std::string path(const std::string& rel) const { return home_ + "/" + rel; }
  std::string read(const std::string& rel) const {
    auto bytes = base::read_file(path(rel));
    // An absent or unreadable file reads as "<missing>", so a comparison with expected content
    // fails with a visible value.
    return bytes ? *bytes : "<missing>";
  }
  void write(const std::string& rel, const std::string& content) const {
    ASSERT_TRUE(base::write_file(path(rel), content, 0644));
  }
  static std::string renderedFor(const std::string& asset, const std::string& root) {
    config::Config cfg = config::Default();
    cfg.RootDomain = root;
    // The embedded asset rendered for a default configuration with only the root domain changed,
    // as Install would write it for that domain.
    return renderAsset(asset, *readAsset(asset), cfg);
  }
  static unsigned mode(const std::string& p) {
    struct stat st;
    // Keeps the permission, setuid, setgid and sticky bits. A failed stat gives 0, which matches
    // no expected mode.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static std::vector<std::string> statuses(const std::vector<FileReport>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.status);
    return out;
  }
  // Runs Install and expects success. Without a summary it returns an empty Summary, so the
  // caller's checks fail instead of dereferencing nothing.
  Summary installOK(bool force = false, bool dryRun = false) {
    InstallResult r = inst_.Install(force, dryRun);
    EXPECT_FALSE(r.error) << r.error->message();
    EXPECT_TRUE(r.summary);
    return r.summary ? *r.summary : Summary{};
  }
  // The expected mkcert call for the service certificate: the output pair named as
  // Config::ServiceCertFile and ServiceCertKeyFile name them, then the four host names. For root
  // "test" the certificate is certs/traefik.test+3.pem.
  std::vector<std::string> serviceArgs(const std::string& root) const {
    return {"-cert-file",      path("certs/traefik." + root + "+3.pem"),
            "-key-file",       path("certs/traefik." + root + "+3-key.pem"),
            "traefik." + root, "mail." + root,
            "store." + root,   "sms." + root};
  }
  // The expected call for the project wildcard certificate: one name, *.qv.<root>, with files
  // named as in Config::ProjectWildcardCertFile.
  std::vector<std::string> wildcardArgs(const std::string& root) const {
    return {"-cert-file", path("certs/_wildcard.qv." + root + "+1.pem"), "-key-file",
            path("certs/_wildcard.qv." + root + "+1-key.pem"), "*.qv." + root};
  }

  mode_t oldUmask_ = 0;
  base::TempDir tmpDir_;
  std::string tmp_, home_;
  Installer inst_;
  // The arguments of each mkcert call, with private-directory paths already rewritten to certs.
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> notes_;
  // When set, decides for each call whether the fake mkcert fails. The RunMkcert lambda reads it
  // through this, so copies of inst_ see changes made here too.
  std::optional<std::function<bool(const std::vector<std::string>&)>> failOn_;
};

// One install on an empty machine gives five directories in creation order and six files, with
// secrets.env the only one "generated". It then gives four certificate reports: a certificate and
// its key for each of the two certificates.
TEST_F(InstallerTest, FirstInstallCreatesTheTreeCertificatesAndFiles) {
  Summary s = installOK();

  EXPECT_THAT(s.DirsCreated, ElementsAre(home_, path("certs"), path("data"), path("traefik"),
                                         path("traefik/dynamic")));
  std::vector<std::string> files = {path("config.json"),         path("secrets.env"),
                                    path("compose.yml"),         path("traefik/dynamic/tls.yml"),
                                    path("traefik/traefik.yml"), path("compose.local.yml")};
  EXPECT_EQ(s.FilesWritten, files);
  EXPECT_THAT(s.FilesSkipped, IsEmpty());
  ASSERT_EQ(s.FileReports.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(s.FileReports[i].path, files[i]);
    // FileReports must follow the same order as FilesWritten.
    EXPECT_EQ(s.FileReports[i].status, files[i] == path("secrets.env") ? "generated" : "written");
  }
  EXPECT_TRUE(s.ConfigInit);
  EXPECT_TRUE(s.StateInit);
  EXPECT_THAT(statuses(s.CertificateReports),
              ElementsAre("generated", "generated", "generated", "generated"));
  EXPECT_EQ(s.CertificateReports[0].path, path("certs/traefik.test+3.pem"));
  EXPECT_EQ(s.CertificateReports[3].path, path("certs/_wildcard.qv.test+1-key.pem"));

  // The local CA first, then both certificates.
  EXPECT_THAT(calls_, ElementsAre(std::vector<std::string>{"-install"}, serviceArgs("test"),
                                  wildcardArgs("test")));

  for (const auto& asset : {"compose.yml", "traefik/dynamic/tls.yml", "traefik/traefik.yml"}) {
    EXPECT_EQ(read(asset), *readAsset(asset)) << asset;
    EXPECT_EQ(mode(path(asset)), 0644u) << asset;
  }
  EXPECT_EQ(read("compose.local.yml"), kComposeLocalStub);
  EXPECT_EQ(read("config.json"), config::Encode(config::Default()));
  // DirsCreated lists the home first, so the home's own mode is checked as well.
  for (const auto& dir : s.DirsCreated) EXPECT_EQ(mode(dir), 0755u) << dir;
  EXPECT_EQ(mode(path("state.json")), 0600u);
  EXPECT_EQ(mode(path("secrets.env")), 0600u);
  // The first certificates come with a word on what mkcert -install does to the machine.
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_THAT(notes_[0], HasSubstr("'mkcert -install' adds a local certificate authority to this "
                                   "system's trust store"));
  auto st = state::Decode(read("state.json"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(state::Encode(*st), state::Encode(state::DefaultState()));
}

TEST_F(InstallerTest, SecondInstallLeavesEverythingAlone) {
  installOK();
  calls_.clear();
  // Overwriting state.json with different valid content lets the final equality prove that Install
  // left it alone.
  write("state.json", "{\"version\": 4, \"databases\": {}}");  // a state file is never rewritten

  const std::string secrets = read("secrets.env");
  Summary s = installOK();
  EXPECT_THAT(s.DirsCreated, IsEmpty());
  EXPECT_THAT(s.FilesWritten, IsEmpty());
  EXPECT_EQ(s.FilesSkipped.size(), 6u);
  EXPECT_EQ(read("secrets.env"), secrets) << "generated once, never again";
  EXPECT_THAT(statuses(s.FileReports), ::testing::Each("up to date"));
  EXPECT_THAT(s.CertificateReports, IsEmpty());
  EXPECT_FALSE(s.ConfigInit);
  EXPECT_FALSE(s.StateInit);
  // Every certificate file exists, so mkcert is not run at all, not even with -install.
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_EQ(read("state.json"), "{\"version\": 4, \"databases\": {}}");
}

TEST_F(InstallerTest, DryRunOnAnEmptyMachineCreatesNothing) {
  // With dryRun set, the summary reports what a real run would do, using "would" statuses, in the
  // same order and with the same counts as a first install.
  Summary s = installOK(false, true);
  EXPECT_FALSE(fs::exists(tmp_ + "/home")) << "a dry run must not touch the disk";
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_EQ(s.DirsCreated.size(), 5u);
  EXPECT_EQ(s.FilesWritten.size(), 6u);
  EXPECT_THAT(statuses(s.FileReports), ElementsAre("would write", "would generate", "would write",
                                                   "would write", "would write", "would write"));
  EXPECT_THAT(statuses(s.CertificateReports), ::testing::Each("would generate"));
  EXPECT_EQ(s.CertificateReports.size(), 4u);
  EXPECT_TRUE(s.ConfigInit);
  EXPECT_TRUE(s.StateInit);
}

TEST_F(InstallerTest, HandEditedStackFile) {
  // Four force/dryRun combinations run against a compose.yml that differs from the embedded one.
  struct Case {
    bool force, dryRun;
    std::string status;  // of compose.yml
    std::string error;   // substring; empty: success
    bool summary;
    bool rewritten;
  };
  const std::string composePath = home_ + "/compose.yml";
  const std::string conflict =
      composePath +
      " already exists and differs from the embedded version (use --force to "
      "overwrite)";
  const std::vector<Case> cases = {
      {false, false, "", "installing " + composePath + ": " + conflict, false, false},
      {false, true, "would conflict", conflict, true, false},
      {true, false, "written", "", true, true},
      {true, true, "would write", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "force=" << c.force << " dryRun=" << c.dryRun);
    // A forced install puts the embedded compose.yml back, undoing the previous case, before the
    // file is edited again.
    installOK(true);  // back to the embedded version
    write("compose.yml", "services: {}\n");

    InstallResult r = inst_.Install(c.force, c.dryRun);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << r.error->message();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), c.error);
    }
    ASSERT_EQ(r.summary.has_value(), c.summary);
    if (r.summary) {
      auto& reports = r.summary->FileReports;
      auto it = std::find_if(reports.begin(), reports.end(),
                             [&](const FileReport& f) { return f.path == composePath; });
      ASSERT_NE(it, reports.end());
      EXPECT_EQ(it->status, c.status);
      // The other files are still processed after a conflict in a dry run.
      EXPECT_EQ(reports.size(), 6u);
    }
    // The edit survives every case except the forced real run.
    EXPECT_EQ(read("compose.yml"), c.rewritten ? *readAsset("compose.yml") : "services: {}\n");
  }
}

// compose.local.yml belongs to the user: after an edit it is reported "up to date", with or
// without force, and keeps its content.
TEST_F(InstallerTest, EditedComposeLocalIsNeverTouched) {
  installOK();
  write("compose.local.yml", "services:\n    db:\n        ports: []\n");
  for (bool force : {false, true}) {
    Summary s = installOK(force);
    ASSERT_EQ(s.FileReports.back().path, path("compose.local.yml"));
    EXPECT_EQ(s.FileReports.back().status, "up to date");
  }
  EXPECT_EQ(read("compose.local.yml"), "services:\n    db:\n        ports: []\n");
}

TEST_F(InstallerTest, InvalidConfigFailsBeforeAnyFileIsWritten) {
  ASSERT_TRUE(base::make_dirs(home_, 0755));
  // " . " trims to "." and then, with its dots stripped, to nothing, so Normalize fails with the
  // empty-root message. Install wraps that message and stops before mkcert and before any stack or
  // state file.
  write("config.json", "{\"root_domain\": \" . \"}\n");

  InstallResult r = inst_.Install(false, false);
  EXPECT_FALSE(r.summary);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "initialising config: root_domain cannot be empty");
  EXPECT_THAT(calls_, IsEmpty());
  for (const auto& p : {"compose.yml", "traefik", "compose.local.yml", "state.json"}) {
    EXPECT_FALSE(fs::exists(path(p))) << p;
  }
}

// With one key missing, "-install" runs again and only the wildcard pair is regenerated; both of
// its files are reported although only the key was missing.
TEST_F(InstallerTest, MissingKeyRegeneratesOnlyItsCertificate) {
  installOK();
  calls_.clear();
  notes_.clear();
  fs::remove(path("certs/_wildcard.qv.test+1-key.pem"));

  Summary s = installOK();
  EXPECT_THAT(calls_, ElementsAre(std::vector<std::string>{"-install"}, wildcardArgs("test")));
  EXPECT_THAT(notes_, IsEmpty()) << "the local CA note is for the home's first certificates";
  ASSERT_EQ(s.CertificateReports.size(), 2u);
  EXPECT_EQ(s.CertificateReports[0].path, path("certs/_wildcard.qv.test+1.pem"));
  EXPECT_EQ(s.CertificateReports[1].path, path("certs/_wildcard.qv.test+1-key.pem"));
  EXPECT_THAT(statuses(s.CertificateReports), ::testing::Each("generated"));
}

// After config.json switches the root domain to "pi", Install makes the pi certificates first. It
// then stops at compose.yml, whose rendering for pi differs from the file written for test.
TEST_F(InstallerTest, ChangedRootDomain) {
  installOK();
  calls_.clear();
  config::Config pi = config::Default();
  pi.RootDomain = "pi";
  ASSERT_TRUE(config::Save(path("config.json"), pi));

  // The new certificates come first, then the rendered compose.yml conflicts.
  InstallResult plain = inst_.Install(false, false);
  EXPECT_FALSE(plain.summary);
  ASSERT_TRUE(plain.error);
  EXPECT_THAT(plain.error->message(), HasSubstr("installing " + path("compose.yml") + ": "));
  EXPECT_THAT(calls_, ElementsAre(std::vector<std::string>{"-install"}, serviceArgs("pi"),
                                  wildcardArgs("pi")));
  EXPECT_TRUE(fs::exists(path("certs/traefik.pi+3.pem")));
  EXPECT_TRUE(fs::exists(path("certs/traefik.test+3.pem"))) << "old certificates stay";

  calls_.clear();
  // In the forced run the pi certificates already exist, so mkcert is not called, and only the two
  // files whose content changed with the root domain are written.
  Summary s = installOK(true);
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_THAT(s.FilesWritten, ElementsAre(path("compose.yml"), path("traefik/dynamic/tls.yml")));
  EXPECT_EQ(read("compose.yml"), renderedFor("compose.yml", "pi"));
  EXPECT_EQ(read("traefik/dynamic/tls.yml"), renderedFor("traefik/dynamic/tls.yml", "pi"));
}

TEST_F(InstallerTest, CertificateFailuresKeepTheSummary) {
  struct Case {
    std::string name;
    std::function<bool(const std::vector<std::string>&)> failOn;  // empty: no runner at all
    std::string error;
    std::size_t calls;
    std::size_t reports;
  };
  // The failing call is picked by argument count: "-install" has one argument, the service call
  // eight and the wildcard call five. The expected count includes the failing call itself, and a
  // wildcard failure leaves the service pair, which gives two reports.
  const std::vector<Case> cases = {
      {"no runner", nullptr, "generating certificates: mkcert runner is not configured", 0, 0},
      {"local CA", [](const auto& a) { return a.size() == 1; },
       "installing the mkcert local CA: mkcert failed", 1, 0},
      // The first certificate fails; the second is not attempted.
      {"service certificate", [](const auto& a) { return a.size() > 5; },
       "generating certificate: mkcert failed", 2, 0},
      // Only the certificate that was made is reported.
      {"wildcard certificate", [](const auto& a) { return a.size() == 5; },
       "generating certificate: mkcert failed", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    std::error_code ec;
    fs::remove_all(tmp_ + "/home", ec);
    // The copy shares the fixture's lambdas, which capture this, so a failOn_ set below still
    // applies to it; clearing RunMkcert affects only the copy.
    Installer inst = inst_;
    if (c.failOn) {
      failOn_ = c.failOn;
    } else {
      inst.RunMkcert = nullptr;
    }

    InstallResult r = inst.Install(false, false);
    ASSERT_TRUE(r.summary);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_EQ(calls_.size(), c.calls);
    ASSERT_EQ(r.summary->CertificateReports.size(), c.reports);
    EXPECT_THAT(statuses(r.summary->CertificateReports), ::testing::Each("generated"));
    // The service certificate is made before the wildcard one, so it is the first report.
    if (c.reports > 0) {
      EXPECT_EQ(r.summary->CertificateReports[0].path, path("certs/traefik.test+3.pem"));
    }
    // Only whole pairs reach certs: what a failed mkcert wrote went with its private directory.
    std::size_t files = 0;
    if (fs::exists(path("certs"))) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(path("certs"))) ++files;
    }
    EXPECT_EQ(files, c.reports);
    EXPECT_TRUE(r.summary->ConfigInit) << "config.json was written before the certificates";
    EXPECT_FALSE(fs::exists(path("compose.yml"))) << "nothing after the certificates runs";
  }
}

TEST_F(InstallerTest, PrerequisitesAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    bool mkcertThere, engineThere, dryRun;
    std::string error;
  };
  // A failing FindMkcert or CheckEngine stops Install, dry run or not, before any directory exists
  // and without a summary.
  const std::vector<Case> cases = {
      {"no mkcert", false, true, false, "mkcert is missing"},
      {"no mkcert, dry run", false, true, true, "mkcert is missing"},
      {"no engine", true, false, false, "the engine is down"},
      {"no engine, dry run", true, false, true, "the engine is down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    Installer inst = inst_;
    inst.FindMkcert = [&]() -> base::Result<> {
      if (c.mkcertThere) return {};
      return base::fail("mkcert is missing");
    };
    inst.CheckEngine = [&]() -> base::Result<> {
      if (c.engineThere) return {};
      return base::fail("the engine is down");
    };
    InstallResult r = inst.Install(false, c.dryRun);
    EXPECT_FALSE(r.summary) << "no summary: nothing was done to report";
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_THAT(calls_, IsEmpty());
    EXPECT_FALSE(fs::exists(tmp_ + "/home")) << "nothing written";
  }

  // With every certificate in place, mkcert is not needed.
  installOK();
  calls_.clear();
  Installer inst = inst_;
  inst.FindMkcert = [] { return base::Result<>(base::fail("mkcert is missing")); };
  InstallResult r = inst.Install(false, false);
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_THAT(calls_, IsEmpty());
}

// Only a home whose data was not made yet gets generated passwords; any other keeps the ones its
// data was made with (the stack file's defaults when it has no secrets file).
TEST_F(InstallerTest, GeneratedPasswordsOnlyForANewHome) {
  // Each case prepares a home, installs, and checks whether secrets.env is created and reported.
  // Empty data directories still count as new. A state.json, a PostgreSQL PG_VERSION, MinIO's
  // .minio.sys, or data under QV_DATA_DIR each mean the data already exists.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::map<std::string, std::string> env;
    bool generated;
  };
  auto makeFile = [this](const std::string& rel) {
    ASSERT_TRUE(base::make_dirs(base::dir_name(path(rel)), 0755));
    write(rel, "x");
  };
  const std::string otherData = tmp_ + "/elsewhere";
  const std::vector<Case> cases = {
      {"an empty home", [] {}, {}, true},
      {"empty data directories",
       [&] { ASSERT_TRUE(base::make_dirs(path("data/postgres"), 0755)); },
       {},
       true},
      {"a home with state", [&] { makeFile("state.json"); }, {}, false},
      {"PostgreSQL data", [&] { makeFile("data/postgres/18/docker/PG_VERSION"); }, {}, false},
      {"MinIO data", [&] { makeFile("data/store/.minio.sys"); }, {}, false},
      {"data elsewhere (QV_DATA_DIR)",
       [&] {
         ASSERT_TRUE(base::make_dirs(otherData + "/postgres", 0755));
         ASSERT_TRUE(base::write_file(otherData + "/postgres/PG_VERSION", "18", 0644));
       },
       {{"QV_DATA_DIR", otherData}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(tmp_ + "/home", ec);
    // Both the home and the QV_DATA_DIR directory are cleared, so no case sees files left by
    // another.
    fs::remove_all(otherData, ec);
    c.prepare();
    Installer inst = inst_;
    // The case's map replaces the fixture's empty environment; only the QV_DATA_DIR case sets a
    // variable.
    inst.Env = base::mapEnvironment(c.env);
    auto r = inst.Install(false, false);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(fs::exists(path("secrets.env")), c.generated);
    bool reported = false;
    for (const auto& f : r.summary->FileReports)
      reported = reported || f.path == path("secrets.env");
    EXPECT_EQ(reported, c.generated);
  }

  // What the user sets is what the data gets made with, so the file keeps it for later runs.
  std::error_code ec;
  fs::remove_all(tmp_ + "/home", ec);
  Installer inst = inst_;
  inst.Env = base::mapEnvironment({{"QV_POSTGRES_PASSWORD", "chosen"}});
  ASSERT_FALSE(inst.Install(false, false).error);
  auto secrets = config::ReadSecrets(path("secrets.env"));
  ASSERT_TRUE(secrets) << secrets.error().message();
  EXPECT_EQ(secrets->at("QV_POSTGRES_PASSWORD"), "chosen");
  // The file holds one entry for each kSecretSettings entry, with the user's value in place of a
  // generated one for the variable that was set.
  EXPECT_EQ(secrets->size(), config::kSecretSettings.size());
  EXPECT_NE(secrets->at("MINIO_ROOT_PASSWORD"), "kettlebink");
}

TEST(NewDefaultInstaller, FollowsTheHomeDirectory) {
  // "/./x/.." collapses, so the home becomes /srv/qv-home and every other path is built from it.
  // The default installer also comes with an mkcert runner.
  auto inst = NewDefaultInstaller(base::mapEnvironment({{"QV_HOME", "/srv/qv-home/./x/.."}}));
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ(inst->QuorvaneDir, "/srv/qv-home");
  EXPECT_EQ(inst->CertsDir, "/srv/qv-home/certs");
  EXPECT_EQ(inst->DataDir, "/srv/qv-home/data");
  EXPECT_EQ(inst->ComposeLocalPath, "/srv/qv-home/compose.local.yml");
  EXPECT_EQ(inst->ConfigPath, "/srv/qv-home/config.json");
  EXPECT_EQ(inst->StatePath, "/srv/qv-home/state.json");
  EXPECT_EQ(inst->StateLockPath, "/srv/qv-home/state.json.lock");
  EXPECT_EQ(inst->SecretsPath, "/srv/qv-home/secrets.env");
  EXPECT_TRUE(inst->RunMkcert);
}

}  // namespace
}  // namespace qv::compose
