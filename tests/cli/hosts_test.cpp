// qv hosts as a user runs it: the block it prints, and --write into a hosts file that the system
// resolver then reads.
#include "base/files.hpp"
#include "base/json.hpp"
#include "state/state.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::testing {
namespace {

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    state::State s;
    s.projects["shop"] = state::Project{"shop", home_.file("shop"), "", {}};
    s.forks["feat-login-9a1e5b"] = state::Fork{
        "feat-login-9a1e5b", "shop", home_.file("wt"), "", "", "feat-login-9a1e5b.qv.test", {}, {}};
    ASSERT_TRUE(base::make_dirs(home_.file("qv"), 0755));
    writeFile(home_.file("qv/state.json"), state::Encode(s));
  }
  RunOptions options() {
    RunOptions o;
    o.env["QV_HOME"] = home_.file("qv");
    o.env["HOME"] = home_.path();
    o.unset = {"QV_HOSTS_FILE"};
    return o;
  }
  TempDir home_;
};

constexpr const char* kBlock =
    "# >>> qv hosts >>>\n"
    "127.0.0.1 traefik.test\n"
    "127.0.0.1 mail.test\n"
    "127.0.0.1 store.test\n"
    "127.0.0.1 sms.test\n"
    "127.0.0.1 shop.qv.test\n"
    "127.0.0.1 feat-login-9a1e5b.qv.test\n"
    "# <<< qv hosts <<<\n";

TEST_F(Hosts, PrintsTheBlockAndWritesItIntoTheFileItIsGiven) {
  auto printed = runQv({"hosts"}, options());
  ASSERT_EQ(printed.code, 0) << describe(printed);
  EXPECT_EQ(printed.out, kBlock);

  auto json = runQv({"hosts", "--json"}, options());
  ASSERT_EQ(json.code, 0) << describe(json);
  auto doc = base::parse_json(json.out);
  ASSERT_EQ(doc.error, "") << json.out;
  EXPECT_EQ(doc.value["hosts_file"], "/etc/hosts");
  EXPECT_EQ(doc.value["hosts"].size(), 6u);
  EXPECT_EQ(doc.value["block"], kBlock);

  auto o = options();
  o.env["QV_HOSTS_FILE"] = home_.file("hosts");
  writeFile(home_.file("hosts"), "127.0.0.1 localhost\n");
  auto first = runQv({"hosts", "--write"}, o);
  ASSERT_EQ(first.code, 0) << describe(first);
  EXPECT_EQ(first.out, "Updated " + home_.file("hosts") +
                           " with 6 qv host(s); the previous file is in " + home_.file("hosts") +
                           ".qv-backup.\n");
  EXPECT_EQ(readFile(home_.file("hosts")), std::string("127.0.0.1 localhost\n") + kBlock);
  auto second = runQv({"hosts", "--write", "--json"}, o);
  ASSERT_EQ(second.code, 0) << describe(second);
  auto doc2 = base::parse_json(second.out);
  ASSERT_EQ(doc2.error, "") << second.out;
  EXPECT_EQ(doc2.value["changed"], false);
}

// The system resolver reads /etc/hosts. The test gives itself a private mount namespace with a
// copy of /etc over the real one, so neither the machine's hosts file nor its /etc change (and
// the copy resolves from files only, so no lookup leaves the machine): first
// the copy's hosts file is a plain file (qv renames its new version into place), then a scratch
// file is bound over it, where a rename fails with EBUSY and qv writes in place.
TEST_F(Hosts, WriteMakesTheSystemResolverAnswerAndASecondWriteChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto probe = runProgram({"unshare", "-m", "true"});
  if (probe.code != 0) GTEST_SKIP() << "unshare -m is not available here: " << probe.err;

  const std::string script = R"(set -e
scratch=$1 qv=$2
cp -a /etc "$scratch/etc"
# Names come from the hosts file alone: no lookup leaves the machine.
rm -f "$scratch/etc/nsswitch.conf" "$scratch/etc/resolv.conf"
printf 'hosts: files\n' > "$scratch/etc/nsswitch.conf"
: > "$scratch/etc/resolv.conf"
mount --bind "$scratch/etc" /etc
for round in rename bound; do
  if [ $round = bound ]; then
    printf '127.0.0.1 localhost\n' > "$scratch/bound-hosts"
    mount --bind "$scratch/bound-hosts" /etc/hosts
  fi
  echo "== $round"
  getent hosts shop.qv.test || echo "unresolved"
  "$qv" hosts --write
  getent hosts shop.qv.test
  getent hosts feat-login-9a1e5b.qv.test
  cp /etc/hosts "$scratch/after-first"
  "$qv" hosts --write
  cmp /etc/hosts "$scratch/after-first" && echo "same file"
  test -f /etc/hosts.qv-backup && echo "backup kept"
done
)";
  auto r =
      runProgram({"unshare", "-m", "sh", "-c", script, "sh", home_.path(), qvBinary()}, options());
  ASSERT_EQ(r.code, 0) << describe(r);
  const std::string round =
      "unresolved\n"
      "Updated /etc/hosts with 6 qv host(s); the previous file is in /etc/hosts.qv-backup.\n"
      "127.0.0.1       shop.qv.test\n"
      "127.0.0.1       feat-login-9a1e5b.qv.test\n"
      "/etc/hosts already has the 6 qv host(s); nothing changed.\n"
      "same file\n"
      "backup kept\n";
  EXPECT_EQ(r.out, "== rename\n" + round + "== bound\n" + round);
  // The bound file got the block written into it, in place.
  EXPECT_EQ(readFile(home_.file("bound-hosts")), std::string("127.0.0.1 localhost\n") + kBlock);
  // And the machine's own /etc has no trace of the test.
  EXPECT_FALSE(base::exists("/etc/hosts.qv-backup").value_or(true));
}

}  // namespace
}  // namespace qv::testing
