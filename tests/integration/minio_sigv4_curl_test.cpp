// The signer against curl's own --aws-sigv4 implementation: the same request inputs must give
// the same Authorization header. curl signs the path and query verbatim, so it is handed the
// canonical forms (see the fixtures' README), and a fixed x-amz-date.
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "minio/signed_request.hpp"
#include "minio/sigv4.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace qv::testing {
namespace {

// Accepts connections and answers each with 204, so curl gets far enough to print its request.
class Listener {
 public:
  // Binds the loopback address with port zero so the kernel picks a free port, then reads the
  // chosen port back with getsockname; the accept loop runs on its own thread until the destructor
  // stops it.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // A failed accept, as after the destructor's shutdown, or a set stop_ ends the loop; a
        // connection accepted after stop_ is set is closed without an answer.
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        // The request is read once, up to 64 KiB, and never parsed: the test reads only curl's own
        // -v output, and the reply just lets curl finish.
        char buf[65536];
        (void)read(c, buf, sizeof buf);
        const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
  }
  ~Listener() {
    // stop_ is set before the socket is shut down, so whatever accept returns next ends the loop;
    // join then waits for the thread.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request to be signed both ways. The extra headers are signed by signedRequest and also
// passed to curl with -H, so both sides sign the same header set; secret has a fixed default that
// the admin case replaces.
struct Case {
  const char* name;
  std::string method;
  std::string raw_path;
  minio::QueryPairs query;
  std::string body;
  std::vector<std::pair<std::string, std::string>> extra;
  std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
};

TEST(Sigv4Curl, SameAuthorizationAsCurl) {
  if (base::find_executable("curl", base::processEnvironment()).empty())
    QV_PEER_MISSING("curl is not installed");
  Listener listener;
  const std::string deleteBody =
      "<Delete><Quiet>false</Quiet><Object><Key>a b.txt</Key></Object>"
      "<Object><Key>x&amp;y/z.txt</Key></Object></Delete>";
  std::vector<Case> cases = {
      {"head bucket", "HEAD", "/demo-bucket", {}, "", {}},
      {"create bucket", "PUT", "/demo-bucket", {}, "", {}},
      {"delete bucket", "DELETE", "/demo-bucket", {}, "", {}},
      {"list first page",
       "GET",
       "/demo-bucket",
       {{"list-type", "2"}, {"encoding-type", "url"}},
       "",
       {}},
      {"list next page",
       "GET",
       "/demo-bucket",
       {{"list-type", "2"},
        {"encoding-type", "url"},
        {"continuation-token", "1pj+vH/dPo==x"},
        {"max-keys", "7"}},
       "",
       {}},
      {"delete objects",
       "POST",
       "/demo-bucket",
       {{"delete", ""}},
       deleteBody,
       {{"Content-MD5", minio::md5Base64(deleteBody)}}},
      {"odd key", "HEAD", "/demo-bucket/dir/a b+c~ä.txt", {}, "", {}},
      {"admin add-user",
       "PUT",
       "/minio/admin/v3/add-user",
       {{"accessKey", "da ta/x"}},
       "\x01\x02body",
       {{"Content-Type", "application/octet-stream"}},
       "kettle/bink+="},
  };
  // Sent to curl as x-amz-date; the Unix time handed to signedRequest must be the same instant, or
  // the two strings to sign differ.
  const std::string date = "20150830T123600Z";
  for (const auto& c : cases) {
    minio::Settings s{"localhost:9000", "AKIDEXAMPLE", c.secret};
    auto req = minio::signedRequest(s, c.method, c.raw_path, c.query, c.body, c.extra, 1440938160);
    std::string ours;
    for (const auto& [n, v] : req.headers)
      if (n == "Authorization") ours = v;

    TempDir tmp;
    writeFile(tmp.file("body"), c.body);
    // --connect-to sends localhost:9000 to the listener while curl still signs the host
    // localhost:9000 that the signer's Settings name; the content hash is passed as a header so
    // curl signs the same value the signer computes.
    std::vector<std::string> argv = {
        "curl",         "-sv",
        "-o",           "/dev/null",
        "--connect-to", "localhost:9000:127.0.0.1:" + std::to_string(listener.port()),
        "--aws-sigv4",  "aws:amz:us-east-1:s3",
        "--user",       "AKIDEXAMPLE:" + c.secret,
        "-H",           "x-amz-date: " + date,
        "-H",           "x-amz-content-sha256: " + base::sha256_hex(c.body)};
    for (const auto& [n, v] : c.extra) {
      argv.push_back("-H");
      argv.push_back(n + ": " + v);
    }
    // HEAD is requested with -I; the other methods are forced with -X, which also overrides the
    // POST that --data-binary would otherwise imply.
    if (c.method == "HEAD") {
      argv.push_back("-I");
    } else {
      argv.push_back("-X");
      argv.push_back(c.method);
    }
    // The body goes through a file with --data-binary so its bytes, such as the leading \x01\x02
    // of the admin case, reach curl unchanged.
    if (!c.body.empty()) {
      argv.push_back("--data-binary");
      argv.push_back("@" + tmp.file("body"));
    }
    // req.target is the signer's canonical path and query, which curl signs as it is given.
    argv.push_back("http://localhost:9000" + req.target);
    auto r = runProgram(argv);
    std::string theirs;
    // With -v curl writes its outgoing headers to stderr, each after "> "; 17 is the length of the
    // searched marker, and the value runs to the first CR or LF.
    auto at = r.err.find("> Authorization: ");
    if (at != std::string::npos) {
      at += 17;
      theirs = r.err.substr(at, r.err.find_first_of("\r\n", at) - at);
    }
    EXPECT_FALSE(theirs.empty()) << c.name << ": curl printed no Authorization\n" << r.err;
    EXPECT_EQ(ours, theirs) << c.name << "\ncurl:\n" << r.err;
  }
}

}  // namespace
}  // namespace qv::testing
