// Runs the built qv as a user would and checks exit codes, streams and exact texts.
#include "base/files.hpp"
#include "base/quote.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

// Each test gets a fresh fixture and so its own temporary home; QV_HOME points at a qv
// subdirectory that is not created, so a test can check afterwards that a command created nothing.
class Cli : public ::testing::Test {
 protected:
  // input is fed to the process's standard input; most calls leave it empty.
  RunResult qv(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions o;
    o.env["QV_HOME"] = home_.path() + "/qv";
    o.env["HOME"] = home_.path();
    o.input = input;
    return runQv(args, o);
  }
  TempDir home_;
};

TEST_F(Cli, ArgumentRulesAndTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Too few or too many arguments, words after a leaf command, and flags on commands that do not
  // declare them.
  const Case cases[] = {
      {{"skill"}, "accepts 1 arg(s), received 0"},
      {{"skill", "vim"}, "invalid argument \"vim\" for \"qv skill\""},
      {{"skill", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"project", "rebuild", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"config", "get", "extra"}, "unknown command \"extra\" for \"qv config get\""},
      {{"config", "set-domain", "x", "y"}, "accepts 1 arg(s), received 2"},
      {{"db", "create"}, "accepts 1 arg(s), received 0"},
      {{"project", "fork", "ls", "z"}, "unknown command \"z\" for \"qv project fork ls\""},
      {{"version", "--bogus"}, "unknown flag: --bogus"},
      {{"project", "fork", "up", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"project", "fork", "rm", "a", "b", "-y"}, "accepts at most 1 arg(s), received 2"},
      {{"project", "fork", "create"}, "accepts 1 arg(s), received 0"},
      // Flags only where they mean something: none of these commands has them.
      {{"project", "fork", "ls", "--path", "/w"}, "unknown flag: --path"},
      {{"project", "fork", "ls", "-y"}, "unknown shorthand flag: 'y' in -y"},
      {{"project", "fork", "up", "--yes"}, "unknown flag: --yes"},
      {{"project", "fork", "create", "x", "--yes"}, "unknown flag: --yes"},
      {{"project", "ls", "--path", "/w"}, "unknown flag: --path"},
      {{"project", "fork", "prune", "--path", "/w"}, "unknown flag: --path"},
      {{"project", "ls", "--check"}, "unknown flag: --check"},
  };
  // Every argument error exits 1 with nothing on stdout.
  for (const auto& c : cases) {
    auto r = qv(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_EQ(r.out, "");
    // The parser's line, then the bare message again from the entry.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + c.message + "\n");
  }
}

TEST_F(Cli, UnknownCommandsAndBareGroups) {
  // A near miss gets a suggestion block; the usage hint sits between the parser's line and the
  // repeated message.
  auto typo = qv({"stauts"});
  EXPECT_EQ(typo.code, 1);
  const std::string msg = "unknown command \"stauts\" for \"qv\"\n\nDid you mean this?\n\tstatus\n";
  EXPECT_EQ(typo.err, "Error: " + msg + "\nRun 'qv --help' for usage.\n" + msg + "\n");

  // A word close to no command gets no suggestion block, only the hint.
  auto nope = qv({"xyzzy"});
  EXPECT_EQ(nope.code, 1);
  EXPECT_EQ(nope.err,
            "Error: unknown command \"xyzzy\" for \"qv\"\nRun 'qv --help' for "
            "usage.\nunknown command \"xyzzy\" for \"qv\"\n");

  // A group alone prints its help; a word after a group that names none of its commands fails
  // like a typo at the root, so that a script never takes it for success.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"db"}, {"project", "fork"}, {"config", "--json"}}) {
    // No arguments, a bare group, a nested group and a group with --json all exit 0 with help on
    // stdout.
    auto r = qv(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  struct Typo {
    std::vector<std::string> args;
    std::string message, usage;
  };
  // The usage hint names the group that rejected the word, not the root; a --path flag and its
  // value before the typo are taken as flags of project; "set" is close to two commands, so both
  // are suggested.
  const Typo typos[] = {
      {{"db", "craete", "x"},
       "unknown command \"craete\" for \"qv db\"\n\nDid you mean this?\n\tcreate\n",
       "qv db"},
      {{"bucket", "nope", "more"}, "unknown command \"nope\" for \"qv bucket\"", "qv bucket"},
      {{"project", "fork", "lss"},
       "unknown command \"lss\" for \"qv project fork\"\n\nDid you mean this?\n\tls\n",
       "qv project fork"},
      {{"project", "--path", "/x", "swtich"},
       "unknown command \"swtich\" for \"qv project\"\n\nDid you mean this?\n\tswitch\n",
       "qv project"},
      {{"config", "set"},
       "unknown command \"set\" for \"qv config\"\n\nDid you mean this?\n\tget\n\tset-domain\n",
       "qv config"},
  };
  for (const auto& t : typos) {
    auto r = qv(t.args);
    EXPECT_EQ(r.code, 1) << t.message;
    EXPECT_EQ(r.out, "");
    // Same shape as at the root: parser line, group usage hint, then the message again.
    EXPECT_EQ(r.err, "Error: " + t.message + "\nRun '" + t.usage + " --help' for usage.\n" +
                         t.message + "\n");
  }
  // The root help opens with the long description.
  EXPECT_NE(qv({}).out.find("Quorvane creates and controls local development environments.\n\n"
                            "It provides shared infrastructure (Postgres, Valkey, MinIO, Mailpit, "
                            "Traefik)\nthat projects connect to over a shared Docker network."),
            std::string::npos);
}

TEST_F(Cli, VersionForms) {
  // version ignores extra words instead of failing on them.
  auto text = qv({"version", "extra", "words"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out.rfind("qv version dev (", 0), 0u) << text.out;
  auto json = qv({"version", "--json"});
  EXPECT_EQ(json.code, 0);
  // The only newline is the last character, so the JSON is exactly one line.
  ASSERT_EQ(json.out.find('\n'), json.out.size() - 1);  // one line
  EXPECT_EQ(json.out.rfind("{\"version\":\"dev\",\"toolchain_version\":\"", 0), 0u) << json.out;
  auto os = json.out.find("\",\"os\":\"");
  auto arch = json.out.find("\",\"arch\":\"");
  // Both keys must be present, os before arch, pinning the key order.
  EXPECT_TRUE(os != std::string::npos && arch != std::string::npos && os < arch) << json.out;

  // --version on the root is the version command, in both forms.
  auto flag = qv({"--version"});
  EXPECT_EQ(flag.code, 0);
  EXPECT_EQ(flag.out, text.out);
  EXPECT_EQ(flag.err, "");
  // The two flags may come in either order.
  EXPECT_EQ(qv({"--version", "--json"}).out, json.out);
  EXPECT_EQ(qv({"--json", "--version"}).out, json.out);
  // It belongs to the root alone.
  EXPECT_EQ(qv({"db", "--version"}).err,
            "Error: unknown flag: --version\nunknown flag: --version\n");
}

TEST_F(Cli, ConfigCommands) {
  // Works on an empty home with the defaults, root domain "test".
  auto get = qv({"config", "get"});
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.out,
            "root_domain: test\n"
            "preserved_email_domains: [\"quorvane.dev\"]\n"
            "qv services: https://traefik.test https://mail.test https://store.test "
            "https://sms.test\n"
            "project hosts: <project>.qv.test\n"
            "cert files: traefik.test+3.pem, _wildcard.qv.test+1.pem\n");
  // A read-only command must not create the home.
  EXPECT_FALSE(*base::exists(home_.path() + "/qv"));  // nothing created

  // The leading dot is dropped; text output ends with a reminder to reinstall for the new domain.
  auto set = qv({"config", "set-domain", ".pi"});
  EXPECT_EQ(set.code, 0);
  EXPECT_EQ(set.out,
            "root_domain: pi\n"
            "preserved_email_domains: [\"quorvane.dev\"]\n"
            "qv services: https://traefik.pi https://mail.pi https://store.pi https://sms.pi\n"
            "project hosts: <project>.qv.pi\n"
            "cert files: traefik.pi+3.pem, _wildcard.qv.pi+1.pem\n"
            "Run 'qv install --force' to rewrite Traefik config and generate certificates for "
            "this domain.\n");

  // An existing config whose email domains differ only by case and a leading '@'; the next call
  // must keep them in normalised form.
  writeFile(home_.path() + "/qv/config.json",
            R"({"root_domain":"pi","preserved_email_domains":["@Corp.Test","corp.test"]})");
  // Lowercased and stripped ".Pi.Test" becomes "pi.test", and the two email domains collapse into
  // one "corp.test".
  auto json = qv({"config", "set-domain", ".Pi.Test", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out.rfind("{\n    \"root_domain\": \"pi.test\",\n    "
                           "\"preserved_email_domains\": [\n        \"corp.test\"\n    ],\n",
                           0),
            0u)
      << json.out;
  EXPECT_EQ(json.out.back(), '\n');
  // The JSON form leaves out the reinstall reminder.
  EXPECT_EQ(json.out.find("Run 'qv install"), std::string::npos);
  // The file gets the same four-space JSON, ending in a newline.
  EXPECT_EQ(readFile(home_.path() + "/qv/config.json"),
            "{\n    \"root_domain\": \"pi.test\",\n    \"preserved_email_domains\": [\n"
            "        \"corp.test\"\n    ]\n}\n");

  // A slash is refused, and the earlier domain is still on disk.
  auto bad = qv({"config", "set-domain", "a/b"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Error: invalid root_domain \"a/b\"\ninvalid root_domain \"a/b\"\n");
  EXPECT_NE(readFile(home_.path() + "/qv/config.json").find("pi.test"), std::string::npos);

  // Text that would leave a YAML scalar or a Traefik rule is refused before anything is written.
  const std::string before = readFile(home_.path() + "/qv/config.json");
  // A newline, a backtick rule injection and non-ASCII text are each refused; the error quotes the
  // input and adds a reason after ": ".
  for (std::string domain : {"a\nb", "x`) || Host(`y", "ÉX.Test"}) {
    auto refused = qv({"config", "set-domain", domain});
    EXPECT_EQ(refused.code, 1) << domain;
    EXPECT_EQ(refused.err.rfind("Error: invalid root_domain " + base::quote(domain) + ": ", 0), 0u)
        << refused.err;
    EXPECT_EQ(refused.out, "");
    // The file is unchanged byte for byte.
    EXPECT_EQ(readFile(home_.path() + "/qv/config.json"), before);
  }

  // An unreadable config is reported, not overwritten with defaults.
  writeFile(home_.path() + "/qv/config.json", "{broken");
  auto broken = qv({"config", "set-domain", "x"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err.rfind("Error: parsing config file: ", 0), 0u);
  EXPECT_EQ(readFile(home_.path() + "/qv/config.json"), "{broken");
}

// Every command that works on the stack or on the records of the qv home answers an empty home
// with the one installation message before it tries anything else: no engine, no server, no
// project files are needed to get it, and nothing is written.
TEST_F(Cli, CommandsThatNeedTheHomeCheckItFirst) {
  // Every command family, including read-only listings such as db ls and project ls.
  const std::vector<std::vector<std::string>> commands = {
      {"up"},
      {"down"},
      {"down", "-v", "-y"},
      {"status"},
      {"ps"},
      {"db", "create", "shop"},
      {"db", "rm", "shop", "-y"},
      {"db", "snapshot", "postgres://u@h/d", "-y"},
      {"sql"},
      {"bucket", "create", "shop"},
      {"bucket", "rm", "shop", "-y"},
      {"project", "init", "--non-interactive"},
      {"project", "up"},
      {"project", "down"},
      {"project", "restart"},
      {"project", "rebuild"},
      {"project", "logs"},
      {"project", "url"},
      {"project", "switch"},
      {"project", "fork", "create", "x"},
      {"project", "fork", "sync", "x", "-y"},
      {"project", "fork", "rm", "x", "-y"},
      {"project", "fork", "up", "x"},
      {"project", "fork", "down", "x"},
      {"project", "fork", "ls"},
      {"project", "fork", "up"},
      {"project", "fork", "prune", "-y"},
      {"db", "ls"},
      {"bucket", "ls", "--check"},
      {"project", "ls"},
  };
  // runQv is called directly so the engine socket, the Postgres address and the working directory
  // can be set as well.
  RunOptions o;
  o.env["QV_HOME"] = home_.path() + "/qv";
  o.env["HOME"] = home_.path();
  // Anything that got past the check would find no engine and no server here.
  o.env["DOCKER_HOST"] = "unix://" + home_.path() + "/no-engine.sock";
  o.env["QV_POSTGRES_ADDR"] = "127.0.0.1:1";
  // Running in the home gives project commands no project files to find.
  o.dir = home_.path();
  for (const auto& args : commands) {
    auto r = runQv(args, o);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err,
              "Error: qv not installed — run 'qv install' first\n"
              "qv not installed — run 'qv install' first\n")
        << describe(r);
    EXPECT_EQ(r.out, "");
  }
  // After all these commands the home still does not exist.
  EXPECT_FALSE(*base::exists(home_.path() + "/qv"));
}

// With the stack installed but no engine, up says so before it loads the stack or builds the
// SMS sink image the stack names.
TEST_F(Cli, UpAsksTheEngineFirst) {
  // With a stack file in the home the installation check passes; the build path does not exist, so
  // an error from loading the stack or building the image would differ from the engine message
  // expected below.
  writeFile(home_.path() + "/qv/compose.yml",
            "services:\n  sms:\n    image: tallix:local\n    build: ./nowhere\n");
  RunOptions o;
  o.env["QV_HOME"] = home_.path() + "/qv";
  o.env["HOME"] = home_.path();
  const std::string socket = home_.path() + "/no-engine.sock";
  o.env["DOCKER_HOST"] = "unix://" + socket;
  auto r = runQv({"up"}, o);
  EXPECT_EQ(r.code, 1);
  // The message names the socket taken from DOCKER_HOST.
  const std::string message =
      "Cannot connect to the Docker daemon at unix://" + socket + ". Is the docker daemon running?";
  EXPECT_EQ(r.err, "Error: " + message + "\n" + message + "\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, JsonIsAcceptedEverywhere) {
  // --json on the root, on help, on completion, on a group and on config get.
  for (auto args : std::vector<std::vector<std::string>>{{"--json"},
                                                         {"help", "--json"},
                                                         {"completion", "bash", "--json"},
                                                         {"db", "--json"},
                                                         {"config", "get", "--json"}}) {
    auto r = qv(args);
    // On failure the first word and stderr are printed.
    EXPECT_EQ(r.code, 0) << args[0] << r.err;
  }
}

TEST_F(Cli, BashCompletionWorksInABashSubprocess) {
  RunOptions o;
  // The binary's directory goes first on PATH, so the script's qv is the build under test.
  o.env["PATH"] = base::dir_name(qvBinary()) + ":" + std::string(std::getenv("PATH"));
  // Sources the script, prints how qv is registered, then fills COMP_WORDS and COMP_CWORD by hand
  // and calls _qv_complete, tagging each COMPREPLY with a number so every answer can be found in
  // the output.
  const std::string script =
      "source <(qv completion bash)\n"
      "complete -p qv\n"
      "COMP_WORDS=(qv pro); COMP_CWORD=1; _qv_complete; echo \"1:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(qv db ''); COMP_CWORD=2; _qv_complete; echo \"2:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(qv down --v); COMP_CWORD=2; _qv_complete; echo \"3:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(qv skill co); COMP_CWORD=2; _qv_complete; echo \"4:${COMPREPLY[*]}\"\n";
  auto r = runProgram({"bash", "-c", script}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("complete -o default -F _qv_complete qv"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1:project\n"), std::string::npos) << r.out;
  // The db group's subcommands, in order.
  EXPECT_NE(r.out.find("2:create ls rm snapshot\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3:--volumes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4:codex\n"), std::string::npos) << r.out;

  // The zsh, fish and PowerShell scripts are only checked for calling the __complete command.
  for (auto shell : {"zsh", "fish", "powershell"}) {
    auto s = qv({"completion", shell});
    EXPECT_EQ(s.code, 0);
    EXPECT_NE(s.out.find("__complete"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace qv::testing
