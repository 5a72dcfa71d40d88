// The SMS sink in the running stack: qv up builds its image tallix:local from the context qv
// carries when the engine lacks it (and leaves an existing one alone), the sink passes its
// health check, and the real messaging SDK and curl talk to it as a project would.

#include "base/json.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::testing::RunOptions;
using qv::testing::runProgram;
using qv::testing::RunResult;
using qv::testing::TempDir;
using qv::testing::trimmed;

// Compose reports progress as JSON from 2.29.1 on; older ones only as plain lines.
bool composeSpeaksJSON() {
  auto version = runProgram({"docker", "compose", "version", "--short"});
  int major = 0, minor = 0, patch = 0;
  if (std::sscanf(trimmed(version.out).c_str(), "%d.%d.%d", &major, &minor, &patch) < 2) {
    return false;
  }
  return major > 2 || (major == 2 && (minor > 29 || (minor == 29 && patch >= 1)));
}

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = qv::testing::stackEngineProblem()) QV_PEER_MISSING(*problem);
    if (auto problem =
            qv::testing::missingImages({"qv-test/postgres:15", "qv-test/builder:local"})) {
      QV_PEER_MISSING(*problem);
    }
    sdk_ = std::string(QV_SOURCE_DIR) + "/tests/support/sms";
    if (runProgram({"test", "-f", sdk_ + "/node_modules/twilio/package.json"}).code != 0) {
      QV_PEER_MISSING("the messaging SDK is not installed: run tests/support/sms/setup.sh");
    }
    opts_ = qv::testing::homeOptions(dir_);
    removeStack();
    auto install = qv({"install"});
    ASSERT_EQ(install.code, 0) << describe(install);
    qv::testing::useTestImages(dir_.file("qv"));
    cleanup_ = true;
  }
  void TearDown() override {
    if (cleanup_) removeStack();
  }

  RunResult qv(const std::vector<std::string>& args) { return qv::testing::runQv(args, opts_); }
  void removeStack() { qv::testing::removeStack(neutral_.path()); }
  std::string imageId() {
    auto r = runProgram({"docker", "image", "inspect", "--format", "{{.Id}}", "tallix:local"});
    return r.code == 0 ? trimmed(r.out) : "";
  }
  void waitHealthy() {
    auto last = qv::testing::waitHealthy(opts_, std::chrono::minutes(3));
    if (last.code != 0) FAIL() << "the stack did not become healthy\n" << describe(last);
  }

  TempDir dir_;
  TempDir neutral_;
  RunOptions opts_;
  std::string sdk_;
  bool cleanup_ = false;
};

// docker image rm tallix:local && qv up: the image is built again, with progress in both modes,
// and a later up does not touch it. The engine's build cache keeps the rebuild short.
TEST_F(Sink, UpBuildsTheMissingImageAndNeverRebuildsIt) {
  runProgram({"docker", "image", "rm", "-f", "tallix:local"});
  ASSERT_EQ(imageId(), "");

  auto up = qv({"up", "--json"});
  ASSERT_EQ(up.code, 0) << describe(up);
  EXPECT_TRUE(up.err.size() >= 13 && up.err.substr(up.err.size() - 13) == "Stack is up.\n")
      << up.err;
  // Standard output holds only event lines, and among them the build, on every Compose: the
  // build's steps come with their place, step `current` of `total`, under the service. Compose
  // without JSON progress writes a plain build log, which qv turns into the same events, with
  // the service's own start and end.
  bool built = false;
  int counted = 0;
  bool serviceStarted = false, serviceDone = false;
  std::istringstream lines(up.out);
  for (std::string l; std::getline(lines, l);) {
    auto parsed = qv::base::parse_json(l);
    ASSERT_EQ(parsed.error, "") << l;
    built = built || (l.find("sms") != std::string::npos && l.find("uild") != std::string::npos);
    const auto& e = parsed.value;
    if (e.is_object() && e.value("id", "") == "sms") {
      serviceStarted = serviceStarted || e.value("text", "") == "Building";
      serviceDone = serviceDone || e.value("text", "") == "Built";
    }
    if (e.is_object() && e.value("parent_id", "") == "sms" && e.contains("current") &&
        e.contains("total")) {
      auto current = e["current"].get<std::int64_t>();
      auto total = e["total"].get<std::int64_t>();
      EXPECT_GT(current, 0) << l;
      EXPECT_LE(current, total) << l;
      EXPECT_EQ(e.value("id", "").rfind("[sms ", 0), 0u) << l;
      ++counted;
    }
  }
  EXPECT_GT(counted, 1) << "no build step with current/total\n" << describe(up);
  if (!composeSpeaksJSON()) {
    EXPECT_TRUE(serviceStarted && serviceDone) << describe(up);
  }
  std::string id = imageId();
  ASSERT_NE(id, "") << describe(up);
  EXPECT_TRUE(built || up.err.find("[sms") != std::string::npos) << describe(up);

  // Once more, in text mode, from scratch: the build shows on standard error.
  removeStack();
  runProgram({"docker", "image", "rm", "-f", "tallix:local"});
  auto text = qv({"up"});
  ASSERT_EQ(text.code, 0) << describe(text);
  EXPECT_EQ(text.out, "");
  EXPECT_NE(text.err.find("sms"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("uild"), std::string::npos) << text.err;
  id = imageId();
  ASSERT_NE(id, "");

  // An existing image is left alone.
  auto again = qv({"up"});
  ASSERT_EQ(again.code, 0) << describe(again);
  EXPECT_EQ(again.err.find("uild"), std::string::npos) << again.err;
  EXPECT_EQ(imageId(), id);

  waitHealthy();
  auto status = qv({"status"});
  EXPECT_NE(status.out.find("  ✓ sms    running (healthy)\n"), std::string::npos) << status.out;
}

// The real SDK (messages and verification codes), curl and a browser against the sink, from
// the host through the container's address on network qv; and the sink's status callbacks,
// received in a container on network qv and checked with the SDK's request validator.
TEST_F(Sink, AnswersTheMessagingSdkCurlAndABrowser) {
  auto up = qv({"up"});
  ASSERT_EQ(up.code, 0) << describe(up);
  waitHealthy();
  auto ip = runProgram({"docker", "inspect", "--format",
                        "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", "qv-sms-1"});
  ASSERT_EQ(ip.code, 0) << describe(ip);
  ASSERT_NE(trimmed(ip.out), "");
  RunOptions o;
  o.env = {{"TALLIX_URL", "http://" + trimmed(ip.out) + ":8080"},
           {"TWILIO_ACCOUNT_SID", "DE37158117736236813451148698844996"},
           {"TWILIO_AUTH_TOKEN", "vendol"}};
  o.dir = sdk_;
  auto check = runProgram({"node", sdk_ + "/sdk_check.js"}, o);
  EXPECT_EQ(check.code, 0) << describe(check);
  EXPECT_EQ(check.out, "sdk checks passed\n") << describe(check);

  // The inbox page in a real browser: Debian's Chromium, headless.
  if (runProgram({"test", "-x", "/usr/bin/chromium"}).code != 0) {
    QV_PEER_MISSING("Chromium is missing: run scripts/setup");
  }
  auto browser = runProgram({"node", sdk_ + "/browser_check.js"}, o);
  EXPECT_EQ(browser.code, 0) << describe(browser);
  EXPECT_EQ(browser.out, "browser checks passed\n") << describe(browser);

  // A project's container on the network qv, reached by its alias, answers the callbacks.
  const std::string hook = "qv-test-sms-hook";
  runProgram({"docker", "rm", "-f", hook});
  auto receiver = runProgram({"docker", "run", "-d", "--name", hook, "--network", "qv",
                              "--network-alias", "hook", "qv-test/builder:local", "perl", "-e",
                              qv::testing::readFile(sdk_ + "/callback_receiver.pl")});
  ASSERT_EQ(receiver.code, 0) << describe(receiver);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (runProgram({"docker", "logs", hook}).out.find("LISTENING") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  o.env["HOOK_URL"] = "http://hook:8080/sms/status?project=demo";
  o.env["HOOK_CONTAINER"] = hook;
  auto callbacks = runProgram({"node", sdk_ + "/callback_check.js"}, o);
  EXPECT_EQ(callbacks.code, 0) << describe(callbacks)
                               << runProgram({"docker", "logs", "qv-sms-1"}).err;
  EXPECT_EQ(callbacks.out, "callback checks passed\n") << describe(callbacks);
  runProgram({"docker", "rm", "-f", hook});
}

}  // namespace
