#pragma once

// The object-store peers of the integration tests, started on free loopback ports and stopped
// when the object dies:
//   - the signature-verifying S3 server from npm (tests/support/minio/node_modules),
//   - the admin oracle (tests/support/minio/bin/minio-oracle), which serves the MinIO admin API
//     and forwards every other path to the S3 server, so its address plays one whole MinIO.
// Both are prepared by tests/support/minio/setup.sh.
#include "base/json.hpp"
#include "minio/http.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

inline std::string minioSupportDir() {
  return std::string(QV_SOURCE_DIR) + "/tests/support/minio";
}
inline std::string minioOracleBinary() {
  return minioSupportDir() + "/bin/minio-oracle";
}

// A child process whose first stdout line is "LISTENING host:port".
class ListeningChild {
 public:
  // Empty address and the reason in *why on failure.
  static std::unique_ptr<ListeningChild> start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& extra_env,
                                               const std::string& log, std::string* why) {
    int fds[2];
    if (pipe(fds) != 0) {
      *why = "pipe failed";
      return nullptr;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (logfd >= 0) dup2(logfd, 2);
      close(fds[0]);
      close(fds[1]);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(fds[1]);
    auto child = std::unique_ptr<ListeningChild>(new ListeningChild);
    child->pid_ = pid;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    const std::string prefix = "LISTENING ";
    if (line.rfind(prefix, 0) != 0) {
      *why = argv[0] + " did not start: " + readFile(log);
      return nullptr;
    }
    child->address_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    return child;
  }
  ~ListeningChild() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  ListeningChild() = default;
  pid_t pid_ = -1;
  std::string address_;
};

class MinioPeers {
 public:
  // The S3 server's fixed credentials serve as the root user of the whole endpoint.
  static constexpr const char* kRootUser = "S3RVER";
  static constexpr const char* kRootPassword = "S3RVER";

  static std::unique_ptr<MinioPeers> start(std::string* why) {
    const std::string dir = minioSupportDir();
    if (!std::filesystem::exists(dir + "/node_modules/@20minutes/s3rver/package.json") ||
        !std::filesystem::exists(minioOracleBinary())) {
      *why = "object-store peers not prepared; run tests/support/minio/setup.sh";
      return nullptr;
    }
    std::string node = "/usr/bin/node";
    if (!std::filesystem::exists(node)) {
      *why = "node is not installed";
      return nullptr;
    }
    auto peers = std::unique_ptr<MinioPeers>(new MinioPeers);
    peers->data_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(peers->data_->file("s3"));
    // Continuation tokens are DES-encrypted by the server, which Node 17+ only allows with the
    // legacy provider.
    peers->s3_ = ListeningChild::start({node, dir + "/s3-server.js", peers->data_->file("s3")},
                                       {"NODE_OPTIONS=--openssl-legacy-provider"},
                                       peers->data_->file("s3.log"), why);
    if (!peers->s3_) return nullptr;
    peers->admin_ = ListeningChild::start({minioOracleBinary(), "serve", "127.0.0.1:0", kRootUser,
                                           kRootPassword, peers->s3_->address()},
                                          {}, peers->data_->file("oracle.log"), why);
    if (!peers->admin_) return nullptr;
    return peers;
  }

  // The one endpoint: admin API and S3 API.
  const std::string& address() const { return admin_->address(); }
  // The S3 server alone.
  const std::string& s3Address() const { return s3_->address(); }

  std::map<std::string, std::string> env() const {
    return {{"QV_MINIO_ADDR", address()},
            {"MINIO_ROOT_USER", kRootUser},
            {"MINIO_ROOT_PASSWORD", kRootPassword}};
  }

  // The oracle's users, policies and request log.
  base::Json adminState() const {
    auto res = minio::httpDo({"GET", address(), "/oracle/state", {}, {}});
    if (!res || res->status != 200) return base::Json();
    return base::parse_json(res->body).value;
  }
  void resetAdmin() const { (void)minio::httpDo({"POST", address(), "/oracle/reset", {}, {}}); }

 private:
  MinioPeers() = default;
  std::unique_ptr<TempDir> data_;
  std::unique_ptr<ListeningChild> s3_;
  std::unique_ptr<ListeningChild> admin_;
};

// A test suite that shares one set of the peers: started before its first test and stopped after
// its last. Each test fails or is skipped (QV_PEER_MISSING) when they could not start.
class MinioPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = MinioPeers::start(&why_).release(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!peers_) QV_PEER_MISSING("object-store peers: " + why_);
  }

  static inline MinioPeers* peers_ = nullptr;
  static inline std::string why_;
};

}  // namespace qv::testing
