// qv doctor without a stack: it ends within the network bound when a peer accepts connections
// but never answers.
#include "base/json.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qv::testing {
namespace {

// A unix socket that takes connections into its backlog and never reads or answers.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 16) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Doctor, EndsWithinTheNetworkBoundWhenTheEngineIsSilent) {
  TempDir home;
  SilentSocket engine(home.file("engine.sock"));
  ASSERT_TRUE(engine.ok());
  RunOptions o;
  o.env = {{"HOME", home.path()},
           {"QV_HOME", home.file("qv")},
           {"DOCKER_HOST", "unix://" + home.file("engine.sock")},
           {"QV_NETWORK_TIMEOUT", "2"}};
  o.unset = {"DOCKER_CONTEXT", "XDG_CONFIG_HOME"};
  RunningQv doctor({"doctor", "--json"}, o);
  ASSERT_TRUE(doctor.started());
  // Far below the 30 seconds a missed bound would take, with room for a slow machine.
  RunResult r = doctor.finish(std::chrono::seconds(10));
  ASSERT_EQ(r.code, 1) << describe(r);
  auto doc = base::parse_json(r.out);
  ASSERT_EQ(doc.error, "") << r.out;
  bool seen = false;
  for (const auto& c : doc.value["checks"]) {
    if (c["name"] != "engine") continue;
    seen = true;
    EXPECT_EQ(c["status"], "fail");
    EXPECT_EQ(c["found"], "no answer within 1s") << c.dump();
    EXPECT_NE(c["fix"].get<std::string>().find("QV_NETWORK_TIMEOUT"), std::string::npos);
  }
  EXPECT_TRUE(seen) << r.out;
}

}  // namespace
}  // namespace qv::testing
