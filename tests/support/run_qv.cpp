#include "tests/support/run_qv.hpp"

#include "base/files.hpp"
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qv::testing {

std::string describe(const RunResult& r) {
  return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::string qvBinary() {
  if (const char* b = std::getenv("QV_TEST_BINARY"); b && *b) return b;
#ifdef QV_BINARY
  return QV_BINARY;
#else
  return std::string(QV_SOURCE_DIR) + "/build/src/qv";
#endif
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  base::ProcessOptions process;
  process.argv = argv;
  std::map<std::string, std::string> env;
  for (const auto& kv : base::current_environment()) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : options.unset) env.erase(u);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  process.env = list;
  process.dir = options.dir;
  process.input = options.input;
  auto r = base::run_process(process);
  RunResult out;
  if (!r) {
    out.err = r.error().message();
    return out;
  }
  out.code = r->signal ? -1 : r->exit_code;
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

RunResult runQv(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{qvBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> stackEngineProblem() {
  const char* host = std::getenv("DOCKER_HOST");
  if (!host || !*host) {
    return "DOCKER_HOST is not set: start the private engine with scripts/test-engine start and "
           "source the file that scripts/test-engine env names";
  }
  const char* disposable = std::getenv("QV_TEST_DISPOSABLE_ENGINE");
  if (disposable && std::string(disposable) == "1") return std::nullopt;
  const char* dir = std::getenv("QV_TEST_ENGINE_DIR");
  if (!dir || !*dir || std::string(host) != "unix://" + std::string(dir) + "/docker.sock" ||
      !std::filesystem::exists(std::string(dir) + "/.qv-test-engine")) {
    return "DOCKER_HOST (" + std::string(host) +
           ") does not name the private test engine of QV_TEST_ENGINE_DIR; refusing to remove "
           "its qv stack (set QV_TEST_DISPOSABLE_ENGINE=1 if that engine is disposable)";
  }
  return std::nullopt;
}

bool requirePeers() {
  const char* v = std::getenv("QV_REQUIRE_PEERS");
  return v && std::string(v) == "1";
}

std::string readFile(const std::string& path) {
  auto r = base::read_file(path);
  return r ? *r : std::string();
}

void writeFile(const std::string& path, const std::string& content) {
  (void)base::make_dirs(base::dir_name(path), 0755);
  (void)base::write_file(path, content, 0644);
}

}  // namespace qv::testing
