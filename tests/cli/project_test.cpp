// qv project init, url and sql where no engine is needed: a checkout without resources, the
// interview on standard input, and every refusal before provisioning.
#include "base/files.hpp"
#include "base/quote.hpp"
#include "project/fork.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

const char* const kCompose =
    "services:\n"
    "  web:\n"
    "    image: example/web\n"
    "    ports:\n"
    "      - \"127.0.0.1:8080:3000/tcp\"\n"
    "  worker:\n"
    "    image: example/worker\n"
    "    ports:\n"
    "      - 9000\n";

class ProjectInit : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() + "/qv");
    writeFile(home_.path() + "/qv/compose.yml", "services: {}\n");
  }
  // A checkout named `name` with the sample compose.yml.
  std::string checkout(const std::string& name, const std::string& compose = kCompose) {
    std::string dir = home_.path() + "/" + name;
    fs::create_directories(dir);
    writeFile(dir + "/compose.yml", compose);
    return dir;
  }
  RunResult qv(const std::vector<std::string>& args, const std::string& dir,
               const std::string& input = "") {
    RunOptions o;
    o.env["QV_HOME"] = home_.path() + "/qv";
    o.env["HOME"] = home_.path();
    // No server answers here, whatever runs on this machine's default ports.
    o.env["QV_POSTGRES_ADDR"] = "127.0.0.1:1";
    o.env["QV_MINIO_ADDR"] = "127.0.0.1:1";
    o.dir = dir;
    o.input = input;
    return runQv(args, o);
  }
  std::string central(const std::string& project, const std::string& file) {
    return home_.path() + "/qv/projects/" + project + "/" + file;
  }
  TempDir home_;
};

// Every refusal that comes before provisioning, with nothing written.
TEST_F(ProjectInit, Refusals) {
  struct Case {
    std::string dirName;
    std::string compose;  // empty: no compose.yml
    std::vector<std::string> args;
    std::string message;
  };
  const std::string rule =
      "use lower-case letters (a-z), digits and '-', starting and ending with a letter or digit";
  const Case cases[] = {
      {"a1", kCompose, {"--json"}, "qv project init is interactive and does not support --json"},
      {"a2",
       kCompose,
       {"--route", "web"},
       "invalid route \"web\"; expected SERVICE:PORT[:PATH[,PATH...]]"},
      {"a3",
       kCompose,
       {"--route", "web::/x"},
       "invalid route \"web::/x\"; expected SERVICE:PORT[:PATH[,PATH...]]"},
      {"a4", kCompose, {"--route", "api:80"}, "route references unknown compose service \"api\""},
      {"a5",
       kCompose,
       {"--route", "web:3000", "--route", "worker:9000:/api/*"},
       "route \"web\" needs at least one path when multiple routes are configured"},
      {"a6", kCompose, {"--name", "a/b"}, "invalid project name \"a/b\": " + rule},
      {"a7", "services: {}\n", {"--non-interactive"}, "compose.yml has no services"},
      {"a8",
       "",
       {"--non-interactive"},
       "/a8 (looked for compose.yaml, compose.yml, docker-compose.yml, docker-compose.yaml)"},
      {"a9", "services: [", {"--non-interactive"}, "parsing compose.yml: "},
      // Names: the flag's and the directory's, each with the name to use instead.
      {"MyShop",
       kCompose,
       {"--non-interactive", "--postgres", "--s3"},
       "the directory name \"MyShop\" is not a valid project name (invalid project name "
       "\"MyShop\": " +
           rule + "); pass --name myshop"},
      {"my.site",
       kCompose,
       {"--non-interactive"},
       "the directory name \"my.site\" is not a valid project name (invalid project name "
       "\"my.site\": " +
           rule + "); pass --name my-site"},
      {"n1",
       kCompose,
       {"--name", "Bad Name", "--postgres"},
       "invalid project name \"Bad Name\": " + rule + "; for example --name bad-name"},
      {"n2", kCompose, {"--name", "sh_op"}, "invalid project name \"sh_op\": " + rule},
      {"n3",
       kCompose,
       {"--name", "\xc3\xbcn\xc3\xaf"},
       "invalid project name \"\xc3\xbcn\xc3\xaf\": " + rule},
      {"n4",
       kCompose,
       {"--name", std::string(80, 'a')},
       "invalid project name \"" + std::string(80, 'a') + "\": use at most 63 characters"},
      {"n5",
       kCompose,
       {"--name", "ab", "--s3", "--postgres"},
       "invalid project name \"ab\": a project with S3 storage needs a name of at least 3 "
       "characters"},
      {"n6",
       kCompose,
       {"--name", "qv", "--postgres"},
       "invalid project name \"qv\": qv is the name of the shared stack itself"},
      {"n7",
       kCompose,
       {"--name", "shop-1a2b3c", "--postgres"},
       "invalid project name \"shop-1a2b3c\": a name ending in '-' and six hexadecimal digits "
       "is the form of a fork id"},
      {"n8",
       kCompose,
       {"--name", "shop\x1b[2J"},
       "invalid project name \"shop\\x1b[2J\": " + rule + "; for example --name shop-2j"},
      // Routes that could never work.
      {"r1",
       kCompose,
       {"--route", "web:abc"},
       "route \"web:abc\": invalid port \"abc\": use a number from 1 to 65535"},
      {"r2",
       kCompose,
       {"--route", "web:0"},
       "route \"web:0\": invalid port \"0\": use a number from 1 to 65535"},
      {"r3",
       kCompose,
       {"--route", "web:99999"},
       "route \"web:99999\": invalid port \"99999\": use a number from 1 to 65535"},
      {"r4",
       kCompose,
       {"--route", "web:3000:api"},
       "invalid route path \"api\": a path starts with /"},
      {"r5",
       kCompose,
       {"--route", "web:3000:/", "--route", "web:3000:/api/*"},
       "service \"web\" has more than one --route; give all its paths in one: "
       "web:PORT:PATH,PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirName);
    std::string dir = home_.path() + "/" + c.dirName;
    fs::create_directories(dir);
    if (!c.compose.empty()) writeFile(dir + "/compose.yml", c.compose);
    std::vector<std::string> args = {"project", "init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qv(args, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a control character reached stderr";
    EXPECT_FALSE(fs::exists(dir + "/qv.yml"));
    EXPECT_FALSE(fs::exists(home_.path() + "/qv/projects"));
    EXPECT_FALSE(fs::exists(home_.path() + "/qv/state.json"));
  }
  // Without the stack's compose.yml nothing goes on, not even with a valid checkout, and the
  // answer is the one every command gives.
  std::string dir = checkout("b1");
  fs::remove(home_.path() + "/qv/compose.yml");
  auto r = qv({"project", "init", "--non-interactive"}, dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: qv not installed — run 'qv install' first\n"
            "qv not installed — run 'qv install' first\n");
}

// A checkout that aims qv's writes elsewhere through links, or feeds it a device or a huge file,
// is refused before anything is made: the link targets stay as they were and nothing appears
// where they point.
TEST_F(ProjectInit, HostileCheckoutFilesAreRefusedBeforeAnythingIsMade) {
  const std::string bashrc = home_.path() + "/bashrc";
  writeFile(bashrc, "export PS1=x\n");
  fs::create_directories(home_.path() + "/elsewhere");
  const std::string aimed = home_.path() + "/elsewhere/new-file";
  const std::string link = ": is a symbolic link, not a regular file";
  struct Case {
    std::string file;
    std::string target;  // empty: a file over 1 MiB instead of a link
    std::string message;
  } cases[] = {
      {".gitignore", bashrc, "open $DIR/.gitignore" + link},
      {"qv.yml", aimed, "open $DIR/qv.yml" + link},
      {"compose.yml", "/dev/zero", "open $DIR/compose.yml" + link},
      {"compose.override.yml", "/dev/zero", "open $DIR/compose.override.yml" + link},
      {"compose.yml", "", "read $DIR/compose.yml: larger than 1 MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " -> " + c.target);
    const std::string dir = checkout("h" + std::to_string(++n));
    const std::string path = dir + "/" + c.file;
    fs::remove(path);
    if (c.target.empty()) {
      writeFile(path, std::string(kCompose) + "#" + std::string(1 << 20, 'x') + "\n");
    } else {
      fs::create_symlink(c.target, path);
    }
    auto r = qv({"project", "init", "--non-interactive"}, dir);
    EXPECT_EQ(r.code, 1);
    std::string message = c.message;
    message.replace(message.find("$DIR"), 4, dir);
    EXPECT_TRUE(r.err.ends_with("\n" + message + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(home_.path() + "/qv/projects"));
  }
  EXPECT_EQ(readFile(bashrc), "export PS1=x\n");
  EXPECT_FALSE(fs::exists(aimed));
}

// Compose's own names: docker-compose.yml as the only file, with an override that adds a
// service; init's service list holds both files' services.
TEST_F(ProjectInit, ReadsTheComposeFilesComposeWouldRead) {
  std::string dir = home_.path() + "/legacyname";
  fs::create_directories(dir);
  writeFile(dir + "/docker-compose.yml", kCompose);
  writeFile(dir + "/compose.override.yml", "services:\n  extra:\n    image: example/extra\n");
  auto r = qv({"project", "init", "--non-interactive", "--route", "extra:7000"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string override = readFile(central("legacyname", "compose.qv.yml"));
  for (const char* service : {"\n  extra:\n", "\n  web:\n", "\n  worker:\n"}) {
    EXPECT_NE(override.find(service), std::string::npos) << service << override;
  }
  EXPECT_NE(override.find("legacyname-extra.loadbalancer.server.port=7000"), std::string::npos)
      << override;
}

// --non-interactive alone: no resources, no routes, nothing asked, the state untouched.
TEST_F(ProjectInit, NonInteractiveWithoutResources) {
  std::string dir = checkout("app");
  writeFile(dir + "/.gitignore", "node_modules\ncompose.qv.yml");
  auto r = qv({"project", "init", "--non-interactive"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Configured Quorvane project \"app\" at https://app.qv.test\n"
            "Run 'qv project up' to start it.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir + "/qv.yml"),
            "project: app\nhostname: app.qv.test\n\nresources:\n  postgres: false\n  s3: false\n");
  EXPECT_EQ(readFile(dir + "/.gitignore"),
            "node_modules\ncompose.qv.yml\n# Quorvane\ncompose.local.yml\n.env.qv\n");
  std::string env = readFile(central("app", "env"));
  EXPECT_EQ(env.rfind("# Generated by qv. Do not edit directly.\n"
                      "# Contains credentials and connection details for this project's qv "
                      "resources.\n\nREDIS_URL=redis://cache:6379\n",
                      0),
            0u)
      << env;
  EXPECT_EQ(readFile(central("app", "compose.qv.yml")).find("labels:"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_.path() + "/qv/state.json"));

  // The project's URL is there; its database URL is not, for url --db and for sql alike.
  auto url = qv({"project", "url"}, dir);
  EXPECT_EQ(url.code, 0) << url.err;
  EXPECT_EQ(url.out, "https://app.qv.test\n");
  for (auto args : std::vector<std::vector<std::string>>{{"project", "url", "--db"}, {"sql"}}) {
    auto missing = qv(args, dir);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err,
              "Error: DATABASE_URL is not configured for this project\n"
              "DATABASE_URL is not configured for this project\n");
  }
  writeFile(central("app", "env"), "APP_URL=\n");
  auto empty = qv({"project", "url", "--json"}, dir + "/");
  EXPECT_EQ(empty.code, 1);
  EXPECT_TRUE(empty.err.ends_with("\nAPP_URL is not configured for this project\n")) << empty.err;
}

// The interview: name asked in a generic directory or one whose name breaks the rule, the
// default port from the ports entries, one route gets `/*` without a question, a partial last
// line is an answer, and a refused answer is asked again.
TEST_F(ProjectInit, Interview) {
  std::string dir = checkout("app");
  auto r = qv({"project", "init"}, dir, "shop\n\nno\ny\n\nN");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "The directory is \"app\". Project name [app]: "
            "Does this project use Postgres? [y/N]: "
            "Does this project use S3-compatible object storage? [y/N]: "
            "Is \"web\" reachable from a browser? [y/N]: "
            "Internal port for \"web\" [3000]: "
            "Is \"worker\" reachable from a browser? [y/N]: "
            "Configured Quorvane project \"shop\" at https://shop.qv.test\n"
            "Run 'qv project up' to start it.\n");
  std::string qvYML = readFile(dir + "/qv.yml");
  EXPECT_TRUE(
      qvYML.ends_with("\nservices:\n  web:\n    routing:\n      host: shop.qv.test\n"
                      "      paths: [/*]\n"))
      << qvYML;
  EXPECT_NE(readFile(central("shop", "compose.qv.yml"))
                .find("\"traefik.http.services.shop-web.loadbalancer.server.port=3000\""),
            std::string::npos);

  // A refused answer is explained on standard error and asked again; the earlier answers stay.
  // A directory name that breaks the name rule is asked about, with the suggested name offered.
  struct Retry {
    std::string dirName, input, out, err, project, qvYmlTail;
  };
  const Retry retries[] = {
      {"MyShop", "Bad Name\n\nmaybe\nn\nn\ny\nabc\n0\n\nn\n",
       "The directory is \"MyShop\". Project name [myshop]: "
       "The directory is \"MyShop\". Project name [myshop]: "
       "Does this project use Postgres? [y/N]: "
       "Does this project use Postgres? [y/N]: "
       "Does this project use S3-compatible object storage? [y/N]: "
       "Is \"web\" reachable from a browser? [y/N]: "
       "Internal port for \"web\" [3000]: "
       "Internal port for \"web\" [3000]: "
       "Internal port for \"web\" [3000]: "
       "Is \"worker\" reachable from a browser? [y/N]: "
       "Configured Quorvane project \"myshop\" at https://myshop.qv.test\n"
       "Run 'qv project up' to start it.\n",
       "invalid project name \"Bad Name\": use lower-case letters (a-z), digits and '-', "
       "starting and ending with a letter or digit\n"
       "please answer yes or no\n"
       "invalid port \"abc\": use a number from 1 to 65535\n"
       "invalid port \"0\": use a number from 1 to 65535\n",
       "myshop", "      paths: [/*]\n"},
      {"c3", "n\nn\ny\n8080\ny\n\n9000\napi\n/api/*, /ws\n , \n/*\n",
       "Does this project use Postgres? [y/N]: "
       "Does this project use S3-compatible object storage? [y/N]: "
       "Is \"web\" reachable from a browser? [y/N]: "
       "Internal port for \"web\" [3000]: "
       "Is \"worker\" reachable from a browser? [y/N]: "
       "Internal port for \"worker\": "
       "Internal port for \"worker\": "
       "Paths for \"web\" (comma-separated, e.g. /api/* or /*): "
       "Paths for \"web\" (comma-separated, e.g. /api/* or /*): "
       "Paths for \"worker\" (comma-separated, e.g. /api/* or /*): "
       "Paths for \"worker\" (comma-separated, e.g. /api/* or /*): "
       "Configured Quorvane project \"c3\" at https://c3.qv.test\n"
       "Run 'qv project up' to start it.\n",
       "a browser-reachable service needs an internal port\n"
       "invalid route path \"api\": a path starts with /\n"
       "a browser-reachable service needs at least one path\n",
       "c3", "  worker:\n    routing:\n      host: c3.qv.test\n      paths: [/*]\n"},
      // S3 with a name too short for a bucket: the name is asked again (this one then stops
      // at the object store, which does not answer here).
      {"dev", "ab\nn\ny\nstore\nn\nn\n",
       "The directory is \"dev\". Project name [dev]: "
       "Does this project use Postgres? [y/N]: "
       "Does this project use S3-compatible object storage? [y/N]: "
       "Project name: "
       "Is \"web\" reachable from a browser? [y/N]: "
       "Is \"worker\" reachable from a browser? [y/N]: ",
       "invalid project name \"ab\": a project with S3 storage needs a name of at least 3 "
       "characters\n",
       "", ""},
  };
  for (const auto& c : retries) {
    SCOPED_TRACE(c.dirName);
    std::string d = checkout(c.dirName);
    auto r = qv({"project", "init"}, d, c.input);
    if (c.project.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(readFile(d + "/qv.yml").ends_with(c.qvYmlTail)) << readFile(d + "/qv.yml");
    EXPECT_EQ(readFile(d + "/qv.yml").rfind("project: " + c.project + "\n", 0), 0u);
  }

  // The end of input while a question waits ends the command, with nothing written; input that
  // is no terminal is told the flag that goes without questions.
  std::string code = checkout("code");
  auto eof = qv({"project", "init"}, code, "");
  EXPECT_EQ(eof.code, 1);
  EXPECT_EQ(eof.out, "The directory is \"code\". Project name [code]: ");
  EXPECT_EQ(eof.err,
            "Error: standard input is not a terminal; pass --non-interactive\n"
            "standard input is not a terminal; pass --non-interactive\n");
  EXPECT_FALSE(fs::exists(code + "/qv.yml"));
  EXPECT_FALSE(fs::exists(central("code", "env")));

  // --postgres=false alone is a setup flag: nothing is asked, not even the name.
  std::string flags = checkout("src");
  auto quiet = qv({"project", "init", "--postgres=false"}, flags, "unused\n");
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out.rfind("Configured Quorvane project \"src\"", 0), 0u) << quiet.out;
}

// Text from a checkout reaches the terminal with its control characters escaped: the path of a
// checkout whose directory name holds an escape sequence, and an APP_URL from its old .env.qv.
TEST_F(ProjectInit, CheckoutTextIsPrintedEscaped) {
  std::string dir = checkout("evil\x1b]0;owned\x07");
  writeFile(dir + "/qv.yml", "project: evil\nresources:\n  postgres: false\n");
  writeFile(dir + "/.env.qv", "APP_URL=https://evil.qv.test\x1b[2J\n");
  auto sync = qv({"project", "sync"}, dir);
  EXPECT_EQ(sync.code, 0) << sync.err;
  EXPECT_EQ(sync.out.find('\x1b'), std::string::npos) << sync.out;
  EXPECT_EQ(sync.out.find('\x07'), std::string::npos) << sync.out;
  EXPECT_NE(sync.out.find("evil\\x1b]0;owned\\a"), std::string::npos) << sync.out;

  // sync copied the old env file to the central one, which url reads.
  auto url = qv({"project", "url"}, dir);
  EXPECT_EQ(url.code, 0) << url.err;
  EXPECT_EQ(url.out, "\"https://evil.qv.test\\x1b[2J\"\n");
}

// A fork id never takes a project's name, even one from before the name rule: a project record
// or a central config directory of that name refuses the fork before anything is made.
TEST_F(ProjectInit, ForkIdThatNamesAProjectIsRefused) {
  std::string dir = checkout("shop");
  writeFile(dir + "/qv.yml", "project: shop\nresources:\n  postgres: true\n");
  writeFile(central("shop", "env"), "APP_URL=https://shop.qv.test\n");
  writeFile(central("shop", "compose.qv.yml"), "services: {}\n");
  auto id = project::forkID("feature");
  ASSERT_TRUE(id);
  const std::string want = "fork id " + base::quote(*id) + " is already the name of a project";

  writeFile(home_.path() + "/qv/state.json",
            "{\"projects\": {\"" + *id + "\": {\"name\": \"" + *id +
                "\", \"active_path\": \"/elsewhere\", \"config_dir\": \"/elsewhere\", "
                "\"updated_at\": \"2024-01-01T00:00:00Z\"}}}\n");
  auto recorded = qv({"project", "fork", "create", "feature"}, dir);
  EXPECT_EQ(recorded.code, 1);
  EXPECT_TRUE(recorded.err.ends_with("\n" + want + "\n")) << recorded.err;

  fs::remove(home_.path() + "/qv/state.json");
  fs::create_directories(home_.path() + "/qv/projects/" + *id);
  auto directory = qv({"project", "fork", "create", "feature"}, dir);
  EXPECT_EQ(directory.code, 1);
  EXPECT_TRUE(directory.err.ends_with("\n" + want + ": " + home_.path() + "/qv/projects/" + *id +
                                      " exists\n"))
      << directory.err;
  EXPECT_FALSE(fs::exists(home_.path() + "/qv/projects/" + *id + "/env"));
}

}  // namespace
}  // namespace qv::testing
