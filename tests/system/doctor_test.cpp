// qv doctor against the stack on the private test engine: every check passes on a healthy stack
// whose host names the hosts file resolves, and an unreachable engine, a port taken by another
// program and a fork whose worktree is gone are each named with their fix.
#include "base/json.hpp"
#include "state/state.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

namespace qv {
namespace {

using testing::describe;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;

[[maybe_unused]] auto& kStack = testing::SharedStack::add({});

// Runs qv in a private mount namespace with a copy of /etc over the real one that resolves host
// names from its hosts file alone, after `qv hosts --write` has put the stack's names there.
RunResult qvWithHostsFile(const std::vector<std::string>& args, const RunOptions& options) {
  const std::string script = R"(set -e
scratch=$1 qv=$2; shift 2
mkdir "$scratch/etc-copy"
cp -a /etc/. "$scratch/etc-copy/"
rm -f "$scratch/etc-copy/nsswitch.conf" "$scratch/etc-copy/resolv.conf"
printf 'hosts: files\n' > "$scratch/etc-copy/nsswitch.conf"
: > "$scratch/etc-copy/resolv.conf"
mount --bind "$scratch/etc-copy" /etc
"$qv" hosts --write > /dev/null
exec "$qv" "$@"
)";
  testing::TempDir scratch;
  std::vector<std::string> argv = {"unshare", "-m", "sh",           "-c",
                                   script,    "sh", scratch.path(), testing::qvBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

class Doctor : public testing::SharedStackTest {
 protected:
  void SetUp() override {
    SharedStackTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }
  // The stack's options, with mkcert's test CA as the whole system store (a bundle file): the
  // tests never add it to the machine's own.
  RunOptions options() const {
    RunOptions o = kStack.options();
    o.env["SSL_CERT_FILE"] = kStack.file("caroot/rootCA.pem");
    o.unset.push_back("SSL_CERT_DIR");
    return o;
  }
  static std::map<std::string, base::Json> checksByName(const std::string& out) {
    auto doc = base::parse_json(out);
    EXPECT_EQ(doc.error, "") << out;
    std::map<std::string, base::Json> by;
    for (const auto& c : doc.value["checks"]) by[c["name"].get<std::string>()] = c;
    return by;
  }
};

// One test, so that the stack is brought up once: first healthy, then with three faults.
TEST_F(Doctor, PassesOnAHealthyStackThenNamesEachFaultWithItsFix) {
  RunResult healthy = testing::waitHealthy(kStack.options(), std::chrono::seconds(90));
  ASSERT_EQ(healthy.code, 0) << describe(healthy);
  // A recorded database, so that the drift check compares something. The test engine's object
  // store is a stand-in that serves no S3, so here the drift check can compare the databases
  // alone and fails on the buckets; the integration tier checks both halves against real
  // PostgreSQL, S3 and admin peers.
  RunResult created = testing::runQv({"db", "create", "doctordb"}, kStack.options());
  ASSERT_EQ(created.code, 0) << describe(created);
  RunResult r = qvWithHostsFile({"doctor", "--json"}, options());
  EXPECT_EQ(r.code, 1) << describe(r);
  auto checks = checksByName(r.out);
  for (const char* name : {"home", "engine", "compose", "mkcert", "certificates", "ports", "hosts",
                           "stack", "forks", "legacy", "sms-image"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(checks.count(name));
    EXPECT_EQ(checks[name]["status"], "pass") << checks[name].dump();
    EXPECT_EQ(checks[name]["fix"], "");
  }
  EXPECT_NE(checks["engine"]["found"].get<std::string>().find("(API 1."), std::string::npos);
  ASSERT_TRUE(checks.count("drift"));
  const std::string drift = checks["drift"]["found"];
  EXPECT_EQ(checks["drift"]["status"], "fail");
  EXPECT_EQ(drift.rfind("checking buckets: ", 0), 0u) << drift;
  EXPECT_EQ(drift.find("; "), std::string::npos) << "the databases drifted too: " << drift;

  // As text, with the CA found in a hashed certificate directory as update-ca-certificates
  // leaves it, and a bundle without it: one line per check, each with a tick but the stand-in
  // store's.
  testing::TempDir store;
  testing::writeFile(store.file("rootCA.pem"), testing::readFile(kStack.file("caroot/rootCA.pem")));
  testing::writeFile(store.file("bundle.pem"), "");
  RunResult rehash = runProgram({"openssl", "rehash", store.path()}, RunOptions{});
  ASSERT_EQ(rehash.code, 0) << describe(rehash);
  RunOptions byDirectory = kStack.options();
  byDirectory.env["SSL_CERT_DIR"] = store.path();
  byDirectory.env["SSL_CERT_FILE"] = store.file("bundle.pem");
  RunResult text = qvWithHostsFile({"doctor"}, byDirectory);
  EXPECT_EQ(text.code, 1) << describe(text);
  size_t lines = 0, ticks = 0;
  for (size_t at = 0; (at = text.out.find('\n', at)) != std::string::npos; ++at) ++lines;
  for (size_t at = 0; (at = text.out.find("✓ ", at)) != std::string::npos; ++at) ++ticks;
  EXPECT_EQ(lines, checks.size()) << text.out;
  EXPECT_EQ(ticks, checks.size() - 1) << text.out;
  EXPECT_NE(text.out.find("✗ drift: checking buckets: "), std::string::npos) << text.out;
  if (HasFailure()) return;

  // A fork whose worktree was deleted: its record stays in the state.
  testing::TempDir gone;
  const std::string worktree = gone.file("wt");
  const std::string statePath = kStack.file("qv/state.json");
  const std::string before = testing::readFile(statePath);
  auto st = state::Decode(before);
  ASSERT_TRUE(st) << st.error().message();
  st->forks["gone-283bb9"] =
      state::Fork{"gone-283bb9", "app", worktree, "gone_283bb9", "", "gone-283bb9.qv.test", {}, {}};
  testing::writeFile(statePath, state::Encode(*st));
  struct Restore {
    std::string path, text;
    ~Restore() { testing::writeFile(path, text); }
  } restore{statePath, before};

  // Another program holds the cache's port on the address the stack is told to use.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6379);
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr), 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  ASSERT_EQ(::listen(fd, 1), 0);

  // And without the test CA in the store, the local CA is untrusted.
  RunOptions o = kStack.options();
  o.unset.push_back("SSL_CERT_FILE");
  o.unset.push_back("SSL_CERT_DIR");
  o.env["QV_BIND_ADDRESS"] = "127.0.0.2";
  o.env["DOCKER_HOST"] = "unix://" + gone.file("dead.sock");
  RunResult faulty = qvWithHostsFile({"doctor", "--json"}, o);
  ::close(fd);
  EXPECT_EQ(faulty.code, 1) << describe(faulty);
  checks = checksByName(faulty.out);

  EXPECT_EQ(checks["engine"]["status"], "fail");
  EXPECT_NE(checks["engine"]["found"].get<std::string>().find(gone.file("dead.sock")),
            std::string::npos)
      << checks["engine"].dump();
  EXPECT_NE(checks["engine"]["fix"].get<std::string>().find("start the Docker engine"),
            std::string::npos);

  const std::string self = "(pid " + std::to_string(::getpid()) + ")";
  EXPECT_EQ(checks["ports"]["status"], "fail");
  EXPECT_NE(checks["ports"]["found"].get<std::string>().find("6379 is held by process "),
            std::string::npos)
      << checks["ports"].dump();
  EXPECT_NE(checks["ports"]["found"].get<std::string>().find(self), std::string::npos);
  EXPECT_NE(checks["ports"]["fix"].get<std::string>().find("kill " + std::to_string(::getpid())),
            std::string::npos)
      << checks["ports"].dump();

  EXPECT_EQ(checks["forks"]["status"], "fail");
  EXPECT_NE(checks["forks"]["found"].get<std::string>().find("gone-283bb9 (" + worktree + ")"),
            std::string::npos)
      << checks["forks"].dump();
  EXPECT_EQ(checks["forks"]["fix"], "qv project fork rm --force --yes gone-283bb9");

  EXPECT_EQ(checks["mkcert"]["status"], "fail");
  EXPECT_EQ(checks["mkcert"]["fix"], "mkcert -install");

  // What needs the engine is not checked, rather than failed again for the same reason.
  EXPECT_EQ(checks["stack"]["status"], "skip");
  EXPECT_EQ(checks["sms-image"]["status"], "skip");

  // The text form says the same, one line each, and ends with the count on standard error.
  text = qvWithHostsFile({"doctor"}, o);
  EXPECT_EQ(text.code, 1);
  EXPECT_NE(text.err.find(" check(s) failed.\n"), std::string::npos) << text.err;
  EXPECT_NE(text.out.find("✗ forks: worktree gone for gone-283bb9"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" — fix: qv project fork rm --force --yes gone-283bb9\n"),
            std::string::npos)
      << text.out;
}

}  // namespace
}  // namespace qv
