// state.json under stress: many real `qv db create` and `qv db rm` processes against a throw-away
// PostgreSQL server while writers are killed with SIGKILL at random moments; and what a corrupt
// state.json does to the commands that would write it.
#include "base/fd.hpp"
#include "base/files.hpp"
#include "state/state.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace qv::testing {
namespace {

class StateSoak : public PgServerTest {
 protected:
  static void SetUpTestSuite() { startServer("soak"); }

  void SetUp() override {
    PgServerTest::SetUp();
    // The commands work only in an installed home; its stack file is all they look for here.
    writeFile(home_.file("compose.yml"), "services: {}\n");
  }

  RunOptions opts() const {
    RunOptions o;
    o.env = server_->env();
    o.env["QV_HOME"] = home_.path();
    return o;
  }
  bool onServer(const std::string& name) const {
    auto r = server_->psql("qv", "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out == "1\n";
  }

  TempDir home_;
};

// What one qv process did: its exit status (-1 when a signal ended it) and its output.
struct Outcome {
  int code = -1;
  std::string output;
};

// Starts qv processes whose ids a killer can see, and waits for them.
class Launcher {
 public:
  explicit Launcher(std::vector<std::string> env) : env_(std::move(env)) {}

  Outcome run(const std::vector<std::string>& args) {
    auto pipe = base::make_pipe();
    if (!pipe) return {-2, pipe.error().message()};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipe->write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, pipe->write.get(), 2);
    std::string bin = qvBinary();
    std::vector<char*> argv{bin.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return {-2, "posix_spawn failed"};
    pipe->write.reset();
    {
      std::lock_guard lock(mu_);
      live_.insert(pid);
    }
    Outcome o;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe->read.get(), buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      o.output.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    {
      // Reaped under the lock, so that the killer never signals a recycled id.
      std::lock_guard lock(mu_);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      live_.erase(pid);
    }
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  // Kills one running qv process at random; false when none runs.
  bool killOne(std::mt19937& rng) {
    std::lock_guard lock(mu_);
    if (live_.empty()) return false;
    auto it = live_.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, live_.size() - 1)(rng));
    return ::kill(*it, SIGKILL) == 0;
  }

 private:
  std::vector<std::string> env_;
  std::mutex mu_;
  std::set<pid_t> live_;
};

// The password that a successful `db create` printed in its connection URL.
std::string printedPassword(const std::string& name, const std::string& output) {
  std::string head = "postgres://" + name + ":";
  auto at = output.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return output.substr(at, output.find('@', at) - at);
}

TEST_F(StateSoak, KilledWritersNeverCostAReportedWrite) {
  constexpr int kWorkers = 5;
  constexpr int kRounds = 12;
  Launcher launcher(childEnvironment(opts()));

  std::mutex mu;
  std::map<std::string, std::string> created;  // reported success, never removed since
  std::set<std::string> removed;               // reported success
  std::vector<std::string> faults;             // a failure that no kill explains

  std::atomic<bool> done{false};
  std::atomic<int> kills{0};
  std::thread killer([&] {
    std::mt19937 rng(std::random_device{}());
    while (!done.load()) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 600)(rng)));
      if (launcher.killOne(rng)) ++kills;
    }
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::vector<std::string> mine;
      for (int k = 0; k < kRounds; ++k) {
        std::string name = "soak_" + std::to_string(w) + "_" + std::to_string(k);
        Outcome c = launcher.run({"db", "create", name});
        if (c.code == 0) {
          std::lock_guard lock(mu);
          created[name] = printedPassword(name, c.output);
          mine.push_back(name);
        } else if (c.code != -1) {
          std::lock_guard lock(mu);
          faults.push_back("db create " + name + ": " + c.output);
        }
        if (k % 3 == 2 && !mine.empty()) {
          std::string victim = mine.front();
          mine.erase(mine.begin());
          {
            // From here on, whether it stays depends on the outcome of the removal.
            std::lock_guard lock(mu);
            created.erase(victim);
          }
          Outcome r = launcher.run({"db", "rm", victim, "--yes"});
          std::lock_guard lock(mu);
          if (r.code == 0) {
            removed.insert(victim);
          } else if (r.code != -1) {
            faults.push_back("db rm " + victim + ": " + r.output);
          }
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  killer.join();

  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GT(kills.load(), 0);
  ASSERT_FALSE(created.empty());

  // The file parses, and holds every reported creation with the password that was printed.
  auto st = state::Decode(readFile(home_.file("state.json")));
  ASSERT_TRUE(st) << st.error().message();
  for (const auto& [name, password] : created) {
    auto it = st->databases.find(name);
    ASSERT_NE(it, st->databases.end()) << name << " was reported created but is not recorded";
    EXPECT_EQ(it->second.password, password) << name;
    EXPECT_TRUE(onServer(name)) << name;
  }
  for (const auto& name : removed) EXPECT_EQ(st->databases.count(name), 0u) << name;

  // Whatever a killed writer left behind, the next write goes through and leaves no temp file.
  auto next = runQv({"db", "create", "soak_after"}, opts());
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_FALSE(*base::exists(home_.file("state.json.tmp")));
  auto after = state::Decode(readFile(home_.file("state.json")));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->databases.count("soak_after"), 1u);
  for (const auto& [name, password] : created) EXPECT_EQ(after->databases.count(name), 1u) << name;
}

// A state file that cannot be read as state stops every writer with the parser's reason and is
// left byte for byte as it was; the server is not touched by a creation.
TEST_F(StateSoak, CorruptStateIsReportedAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::string text;
    std::string reason;  // what follows "parsing state file: "
  } cases[] = {
      {"truncated", "{\n    \"version\": 4,\n    \"databases\": {\n        \"a\": {\"na", ""},
      {"not JSON", "version = 4\n", ""},
      {"empty", "", ""},
      {"a list", "[]", "state.json: the document is a list, expected an object"},
      {"version as text", R"({"version": "4"})",
       R"(state.json: "version" is a string, expected an integer)"},
      {"record of the wrong type", R"({"version": 4, "databases": {"a": 5}})",
       R"(state.json: "databases.a" is a number, expected an object)"},
      {"password as a number", R"({"version": 4, "databases": {"a": {"password": 5}}})",
       R"(state.json: "databases.a.password" is a number, expected a string)"},
      {"time that is no time", R"({"version": 4, "buckets": {"b": {"created_at": "today"}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(home_.file("state.json"), c.text);

    auto create = runQv({"db", "create", "corrupt_victim"}, opts());
    EXPECT_EQ(create.code, 1);
    const std::string head = "Error: reading state: parsing state file: ";
    EXPECT_EQ(create.err.rfind(head + c.reason, 0), 0u) << create.err;
    EXPECT_EQ(create.out, "");
    EXPECT_FALSE(onServer("corrupt_victim"));

    // A removal of something the server lacks goes straight to the state, and stops there too.
    auto rm = runQv({"db", "rm", "corrupt_ghost", "--yes"}, opts());
    EXPECT_EQ(rm.code, 1);
    EXPECT_EQ(rm.err.rfind("Error: removing from state: parsing state file: " + c.reason, 0), 0u)
        << rm.err;

    EXPECT_EQ(readFile(home_.file("state.json")), c.text);
    EXPECT_FALSE(*base::exists(home_.file("state.json.tmp")));
  }
}

}  // namespace
}  // namespace qv::testing
