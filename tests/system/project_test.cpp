// A Compose application joins the shared stack the way a user drives it: qv install and up,
// project init by flags and by interview, then the project's lifecycle, its URLs, its logs and
// psql on its database, all against the private Docker engine. The application is the sample
// checkout of tests/support/fixtures/sampleapp: its web service is built from a local test image,
// writes a row to DATABASE_URL at start-up and serves it back over HTTP.

#include "base/json.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::testing::lines;
using qv::testing::readFile;
using qv::testing::RunOptions;
using qv::testing::runProgram;
using qv::testing::runQv;
using qv::testing::RunResult;
using qv::testing::TempDir;
using qv::testing::writeFile;

const char* const kProject = "sampleapp";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Polls `probe` every second until it holds or the time is up.
template <class F>
bool eventually(F probe, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return probe();
}

// The labels of a generated compose.qv.yml per service, as written: each `- "key=value"` line
// below a service's `labels:`.
std::map<std::string, std::map<std::string, std::string>> writtenLabels(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::string service;
  static const std::regex kService("^  ([^ :]+):$");
  static const std::regex kLabel("^      - \"([^=\"]+)=(.*)\"$");
  bool inLabels = false;
  for (const auto& l : lines(text)) {
    std::smatch m;
    if (std::regex_match(l, m, kService)) {
      service = m[1];
      inLabels = false;
    } else if (l == "    labels:") {
      inLabels = true;
      out[service];
    } else if (l.rfind("    ", 0) == 0 && l.rfind("      ", 0) != 0) {
      inLabels = false;
    } else if (inLabels && std::regex_match(l, m, kLabel)) {
      out[service][m[1]] = m[2];
    }
  }
  return out;
}

class ProjectJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = qv::testing::stackEngineProblem()) QV_PEER_MISSING(*problem);
    if (auto problem = qv::testing::composeProblem()) QV_PEER_MISSING(*problem);
    if (auto problem =
            qv::testing::missingImages({"qv-test/postgres:15", "qv-test/standin-mail:local"})) {
      QV_PEER_MISSING(*problem);
    }
    opts_ = qv::testing::homeOptions(dir_);
    removeEverything();
    cleanup_ = true;

    auto install = qv({"install"});
    ASSERT_EQ(install.code, 0) << describe(install);
    qv::testing::useTestImages(dir_.file("qv"));
    auto up = qv({"up"});
    ASSERT_EQ(up.code, 0) << describe(up);
    auto status = qv::testing::waitHealthy(opts_, std::chrono::seconds(240));
    ASSERT_EQ(status.code, 0) << describe(status);
  }

  void TearDown() override {
    if (cleanup_) removeEverything();
  }

  void removeEverything() {
    for (const char* p : {kProject, "myapp", "qv"}) qv::testing::removeProject(p, neutral_.path());
    // Compose removes built images only with the files at hand; a leftover image would be
    // started instead of a new build.
    runProgram({"docker", "image", "rm", "-f", std::string(kProject) + "-web", "myapp-web"});
  }

  RunResult qv(const std::vector<std::string>& args, const std::string& dir = "",
               const std::string& input = "") const {
    RunOptions o = opts_;
    if (!dir.empty()) o.dir = dir;
    o.input = input;
    return runQv(args, o);
  }

  // A fresh copy of the sample application in `dir`.
  std::string checkout(const std::string& relative) {
    std::string dir = dir_.file(relative);
    fs::create_directories(dir);
    fs::copy(std::string(QV_SOURCE_DIR) + "/tests/support/fixtures/sampleapp", dir,
             fs::copy_options::recursive);
    return dir;
  }

  std::string projectFile(const std::string& project, const std::string& name) const {
    return dir_.file("qv") + "/projects/" + project + "/" + name;
  }

  // The generated override, merged by the real engine over the checkout's compose.yml with the
  // project's env file, is accepted, and every label reads back as written.
  void expectComposeAccepts(const std::string& root, const std::string& project,
                            const std::string& base = "compose.yml") {
    const std::string override = projectFile(project, "compose.qv.yml");
    const std::string env = projectFile(project, "env");
    auto config = runProgram({"docker", "compose", "-p", project, "--project-directory", root, "-f",
                              root + "/" + base, "-f", override, "--env-file", env, "config",
                              "--format", "json"});
    ASSERT_EQ(config.code, 0) << describe(config);
    auto doc = qv::base::parse_json(config.out);
    ASSERT_EQ(doc.error, "") << config.out;
    auto written = writtenLabels(readFile(override));
    for (const char* service : {"web", "worker"}) {
      SCOPED_TRACE(service);
      const auto& s = doc.value["services"][service];
      EXPECT_TRUE(s["networks"].contains("qv")) << s.dump();
      std::map<std::string, std::string> read;
      if (s.contains("labels")) {
        for (const auto& [k, v] : s["labels"].items()) read[k] = v.get<std::string>();
      }
      EXPECT_EQ(read, written[service]);
    }
    EXPECT_TRUE(doc.value["networks"]["qv"].value("external", false)) << config.out;
  }

  TempDir dir_;
  TempDir neutral_;
  RunOptions opts_;
  bool cleanup_ = false;
};

TEST_F(ProjectJourney, InitByInterviewInGenericDirectory) {
  // The checkout's only Compose file has the older name, with an override beside it: qv reads
  // them as `docker compose` alone would.
  const std::string root = checkout("work/app");
  fs::rename(root + "/compose.yml", root + "/docker-compose.yml");
  writeFile(root + "/compose.override.yml",
            "services:\n  worker:\n    environment:\n      FROM_OVERRIDE: \"yes\"\n");
  // Services in name order: web has a default port from its long-form ports entry, worker none.
  const std::string answers =
      "myapp\n"  // the name, asked because the directory is called app
      "y\n"      // Postgres
      "n\n"      // S3
      "y\n"      // web reachable
      "\n"       // web's port: the default
      "yes\n"    // worker reachable
      "9000\n"   // worker's port
      "/*\n"     // web's paths
      "/api/*, /ws\n";
  auto init = qv({"project", "init"}, root, answers);
  ASSERT_EQ(init.code, 0) << describe(init);
  auto dbLine = init.out.find("Created database \"myapp\" and user \"myapp\".\n");
  ASSERT_NE(dbLine, std::string::npos) << init.out;
  EXPECT_EQ(init.out.substr(0, dbLine),
            "The directory is \"app\". Project name [app]: "
            "Does this project use Postgres? [y/N]: "
            "Does this project use S3-compatible object storage? [y/N]: "
            "Is \"web\" reachable from a browser? [y/N]: "
            "Internal port for \"web\" [8080]: "
            "Is \"worker\" reachable from a browser? [y/N]: "
            "Internal port for \"worker\": "
            "Paths for \"web\" (comma-separated, e.g. /api/* or /*): "
            "Paths for \"worker\" (comma-separated, e.g. /api/* or /*): ");
  EXPECT_TRUE(
      init.out.ends_with("Configured Quorvane project \"myapp\" at https://myapp.qv.test\n"
                         "Run 'qv project up' to start it.\n"))
      << init.out;

  EXPECT_EQ(readFile(root + "/qv.yml"),
            "project: myapp\n"
            "hostname: myapp.qv.test\n"
            "\n"
            "resources:\n"
            "  postgres: true\n"
            "  s3: false\n"
            "\n"
            "services:\n"
            "  web:\n"
            "    routing:\n"
            "      host: myapp.qv.test\n"
            "      paths: [/*]\n"
            "  worker:\n"
            "    routing:\n"
            "      host: myapp.qv.test\n"
            "      paths: [/api/*, /ws]\n");
  EXPECT_EQ(modeOf(dir_.file("qv") + "/projects/myapp"), 0700u);
  EXPECT_EQ(modeOf(projectFile("myapp", "env")), 0600u);
  EXPECT_EQ(modeOf(projectFile("myapp", "compose.qv.yml")), 0644u);
  auto labels = writtenLabels(readFile(projectFile("myapp", "compose.qv.yml")));
  EXPECT_EQ(labels["worker"]["traefik.http.routers.myapp-worker-2.rule"],
            "Host(`myapp.qv.test`) && PathPrefix(`/ws`)");
  EXPECT_EQ(labels["web"]["traefik.http.routers.myapp-web.rule"], "Host(`myapp.qv.test`)");
  expectComposeAccepts(root, "myapp", "docker-compose.yml");

  // Up runs the base file, its override and qv's file together; url reads the env file.
  auto up = qv({"project", "up"}, root);
  ASSERT_EQ(up.code, 0) << describe(up);
  EXPECT_TRUE(up.err.ends_with("Project 'myapp' is up.\n")) << up.err;
  auto workerEnv = runProgram({"docker", "inspect", "--format",
                               "{{range .Config.Env}}{{println .}}{{end}}", "myapp-worker-1"});
  ASSERT_EQ(workerEnv.code, 0) << describe(workerEnv);
  const std::string variables = "\n" + workerEnv.out;
  EXPECT_NE(variables.find("\nFROM_OVERRIDE=yes\n"), std::string::npos) << variables;
  EXPECT_NE(variables.find("\nAPP_URL=https://myapp.qv.test\n"), std::string::npos) << variables;
  auto url = qv({"project", "url"}, root);
  EXPECT_EQ(url.code, 0) << describe(url);
  EXPECT_EQ(url.out, "https://myapp.qv.test\n");
  auto down = qv({"project", "down"}, root);
  ASSERT_EQ(down.code, 0) << describe(down);

  // A second init refuses the configured checkout; without qv.yml it stops at the existing
  // central files before it provisions anything.
  auto again = qv({"project", "init", "--non-interactive"}, root);
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(
      again.err.ends_with(root + " already has qv.yml; this is already a Quorvane project\n"))
      << again.err;
  fs::remove(root + "/qv.yml");
  auto third = qv({"project", "init", "--name", "myapp", "--postgres"}, root);
  EXPECT_EQ(third.code, 1);
  EXPECT_EQ(third.out, "");
  EXPECT_TRUE(third.err.ends_with("quorvane config already exists for project \"myapp\" in " +
                                  dir_.file("qv") + "/projects/myapp\n"))
      << third.err;
}

TEST_F(ProjectJourney, UpLogsRebuildRestartDown) {
  const std::string root = checkout(kProject);
  const std::string sub = root + "/web";
  auto early = qv({"project", "up"}, sub);
  EXPECT_EQ(early.code, 1);
  EXPECT_TRUE(
      early.err.ends_with("no qv.yml in " + sub + " or its parents — is this a qv project?\n"))
      << early.err;

  auto init =
      qv({"project", "init", "--non-interactive", "--postgres", "--route", "web:8080"}, root);
  ASSERT_EQ(init.code, 0) << describe(init);
  EXPECT_TRUE(
      init.out.ends_with("Configured Quorvane project \"sampleapp\" at https://sampleapp.qv.test\n"
                         "Run 'qv project up' to start it.\n"))
      << init.out;
  EXPECT_EQ(readFile(root + "/.gitignore"),
            "\n# Quorvane\ncompose.local.yml\ncompose.qv.yml\n.env.qv\n");
  expectComposeAccepts(root, kProject);
  auto env = readFile(projectFile(kProject, "env"));
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(env, m,
                        std::regex("\nDATABASE_URL=postgres://sampleapp:([A-Za-z0-9]{24})@db:5432/"
                                   "sampleapp\\?sslmode=disable\n")))
      << env;
  const std::string password = m[1];

  // Up from a subdirectory: built, started, attached to network qv.
  auto up = qv({"project", "up"}, sub);
  ASSERT_EQ(up.code, 0) << describe(up);
  EXPECT_TRUE(up.err.ends_with("Project 'sampleapp' is up.\n")) << up.err;
  EXPECT_EQ(up.out, "");
  auto networks = runProgram({"docker", "inspect", "--format",
                              "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}",
                              "sampleapp-web-1", "sampleapp-worker-1"});
  ASSERT_EQ(networks.code, 0) << describe(networks);
  EXPECT_EQ(networks.out, "qv \nqv \n");

  // The app wrote its row into the project's own database and serves it to its neighbour.
  RunResult page;
  ASSERT_TRUE(eventually([&] {
    page = runProgram({"docker", "exec", "sampleapp-worker-1", "wget", "-qO-", "http://web:8080/"});
    return page.code == 0;
  })) << describe(page)
      << describe(runProgram({"docker", "logs", "sampleapp-web-1"}));
  EXPECT_EQ(page.out, "written by sampleapp sampleapp\nbuild first\n");

  auto status = qv({"status"});
  EXPECT_NE(status.out.find("\nProjects\n  ✓ sampleapp "), std::string::npos) << describe(status);

  // psql on the project's database from piped input, the last line without a line end; the
  // password is in no exec record of the engine.
  const auto since = std::to_string(std::time(nullptr) - 1);
  auto query = qv({"sql"}, sub, "\\a\\t\nSELECT count(*), max(note) FROM visits");
  EXPECT_EQ(query.code, 0) << describe(query);
  EXPECT_EQ(query.out,
            "Output format is unaligned.\nTuples only is on.\n1|written by sampleapp sampleapp\n");
  auto failing = qv({"sql"}, root,
                    "\\set ON_ERROR_STOP on\nSELECT 1 AS one;\nSELECT * FROM missing_table;\n"
                    "SELECT 2;\n");
  EXPECT_EQ(failing.code, 3) << describe(failing);
  // Everything up to the error, nothing after it.
  EXPECT_EQ(failing.out, " one \n-----\n   1\n(1 row)\n\n");
  EXPECT_NE(failing.err.find("relation \"missing_table\" does not exist"), std::string::npos)
      << failing.err;
  EXPECT_TRUE(failing.err.ends_with("psql exited with status 3\n")) << failing.err;
  // At a terminal psql gets one too: script(1) gives qv a terminal on all three streams.
  RunOptions tty = opts_;
  tty.dir = root;
  tty.input = "\\pset pager off\nSELECT 40 + 2 AS answer;\n\\q\n";
  auto session = runProgram(
      {"timeout", "60", "script", "-qec", qv::testing::qvBinary() + " sql", "/dev/null"}, tty);
  EXPECT_EQ(session.code, 0) << describe(session);
  EXPECT_NE(session.out.find("sampleapp=>"), std::string::npos) << "psql's prompt";
  EXPECT_NE(session.out.find("\n     42\r"), std::string::npos) << describe(session);
  auto events = runProgram({"docker", "events", "--since", since, "--until",
                            std::to_string(std::time(nullptr) + 1), "--filter", "container=qv-db-1",
                            "--filter", "event=exec_create", "--format", "{{.Action}}"});
  ASSERT_EQ(events.code, 0) << describe(events);
  // psql connects as the project's role from the state's record, its password in a file.
  EXPECT_NE(events.out.find("psql --dbname=host=localhost port=5432 sslmode=disable "
                            "user='sampleapp' dbname='sampleapp' passfile='/tmp/qv-op."),
            std::string::npos)
      << events.out;
  EXPECT_EQ(events.out.find(password), std::string::npos) << events.out;
  auto leftovers = runProgram({"docker", "exec", "qv-db-1", "sh", "-c", "ls /tmp/qv-op.* 2>&1"});
  EXPECT_NE(leftovers.out.find("No such file"), std::string::npos) << leftovers.out;

  // The URLs from the env file.
  auto url = qv({"project", "url"}, sub);
  EXPECT_EQ(url.code, 0) << describe(url);
  EXPECT_EQ(url.out, "https://sampleapp.qv.test\n");
  auto dbURL = qv({"project", "url", "--db", "--path", root});
  EXPECT_EQ(dbURL.out, "postgres://sampleapp:" + password + "@db:5432/sampleapp?sslmode=disable\n");
  auto urlJSON = qv({"project", "url", "--json"}, root);
  EXPECT_EQ(urlJSON.out, "{\n    \"url\": \"https://sampleapp.qv.test\"\n}\n");

  // Logs: every service with one prefix column, one service bare, none at all, an unknown one.
  auto all = qv({"project", "logs"}, root);
  ASSERT_EQ(all.code, 0) << describe(all);
  bool sawWeb = false, sawWorker = false;
  for (const auto& l : lines(all.out)) {
    SCOPED_TRACE(l);
    // The container's name padded to a column, a space, a bar and a space.
    std::smatch prefixed;
    ASSERT_TRUE(std::regex_match(l, prefixed, std::regex("(web-1|worker-1) +\\| (.*)")));
    sawWeb =
        sawWeb || (prefixed[1] == "web-1" && prefixed[2] == "sampleapp: wrote a row (build first)");
    sawWorker = sawWorker ||
                (prefixed[1] == "worker-1" && prefixed.str(2).rfind("qv test stand-in", 0) == 0);
  }
  EXPECT_TRUE(sawWeb && sawWorker) << all.out;
  EXPECT_EQ(all.out.find('\x1b'), std::string::npos) << "no colour without a terminal";
  auto web = qv({"project", "logs", "web", "worker"}, root);
  EXPECT_EQ(web.code, 0) << describe(web);
  EXPECT_EQ(web.out, "sampleapp: wrote a row (build first)\nsampleapp: listening on 8080\n");
  auto none = qv({"project", "logs", "--tail", "0"}, root);
  EXPECT_EQ(none.code, 0) << describe(none);
  EXPECT_EQ(none.out, "");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"project", "logs", "db"},
        std::vector<std::string>{"project", "rebuild", "db"}}) {
    auto unknown = qv(args, root);
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(unknown.err.ends_with("no service 'db' in project 'sampleapp'\n")) << unknown.err;
  }
  auto two = qv({"project", "rebuild", "web", "worker"}, root);
  EXPECT_EQ(two.code, 1);
  EXPECT_TRUE(two.err.ends_with("accepts at most 1 arg(s), received 2\n")) << two.err;

  // --follow streams until a real SIGINT ends it, with status 0.
  {
    RunOptions o = opts_;
    o.dir = root;
    qv::testing::RunningQv follow({"project", "logs", "--follow", "--tail", "1", "worker"}, o);
    ASSERT_TRUE(follow.waitForOut("\n", std::chrono::seconds(60))) << follow.out();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    follow.signal(SIGINT);
    auto done = follow.finish(std::chrono::seconds(30));
    EXPECT_EQ(done.code, 0) << done.out;
    EXPECT_EQ(lines(done.out).size(), 1u) << done.out;
  }

  // rebuild web picks up a changed Dockerfile; the database keeps the first row.
  writeFile(root + "/web/Dockerfile",
            readFile(root + "/web/Dockerfile") + "ENV SAMPLEAPP_BUILD=second\n");
  auto webID = runProgram({"docker", "inspect", "--format", "{{.Id}}", "sampleapp-web-1"}).out;
  auto rebuild = qv({"project", "rebuild", "web"}, root);
  ASSERT_EQ(rebuild.code, 0) << describe(rebuild);
  EXPECT_TRUE(rebuild.err.ends_with("Service 'web' in project 'sampleapp' rebuilt.\n"))
      << rebuild.err;
  ASSERT_TRUE(eventually([&] {
    page = runProgram({"docker", "exec", "sampleapp-worker-1", "wget", "-qO-", "http://web:8080/"});
    return page.code == 0;
  })) << describe(page);
  EXPECT_EQ(page.out, "written by sampleapp sampleapp\nbuild second\n");
  EXPECT_NE(runProgram({"docker", "inspect", "--format", "{{.Id}}", "sampleapp-web-1"}).out, webID);

  // restart recreates the containers and keeps the worker's volume.
  auto workerID =
      runProgram({"docker", "inspect", "--format", "{{.Id}}", "sampleapp-worker-1"}).out;
  auto restart = qv({"project", "restart", "--json"}, root);
  ASSERT_EQ(restart.code, 0) << describe(restart);
  EXPECT_TRUE(restart.err.ends_with("Project 'sampleapp' restarted.\n")) << restart.err;
  for (const auto& l : lines(restart.out)) {
    EXPECT_EQ(qv::base::parse_json(l).error, "") << l;
  }
  EXPECT_NE(runProgram({"docker", "inspect", "--format", "{{.Id}}", "sampleapp-worker-1"}).out,
            workerID);

  // down removes the containers and keeps the volumes.
  auto down = qv({"project", "down"}, root);
  ASSERT_EQ(down.code, 0) << describe(down);
  EXPECT_TRUE(down.err.ends_with("Project 'sampleapp' is down.\n")) << down.err;
  auto left =
      runProgram({"docker", "ps", "-aq", "--filter", "label=com.docker.compose.project=sampleapp"});
  EXPECT_EQ(left.out, "");
  EXPECT_EQ(runProgram({"docker", "volume", "inspect", "sampleapp_scratch"}).code, 0);
  auto count = qv({"sql"}, root, "\\a\\t\nSELECT count(*) FROM visits;\n");
  EXPECT_EQ(count.out, "Output format is unaligned.\nTuples only is on.\n3\n") << describe(count);

  // With the shared stack down, project commands stop before touching the project.
  ASSERT_EQ(qv({"down"}).code, 0);
  auto noStack = qv({"project", "up"}, root);
  EXPECT_EQ(noStack.code, 1);
  EXPECT_TRUE(noStack.err.ends_with("the qv stack is not running — run 'qv up' first\n"))
      << noStack.err;
  EXPECT_EQ(
      runProgram({"docker", "ps", "-aq", "--filter", "label=com.docker.compose.project=sampleapp"})
          .out,
      "");
}

}  // namespace
