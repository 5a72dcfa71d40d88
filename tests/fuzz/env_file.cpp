// A project env file, read through a memory file so that the reader's own I/O path runs.
#include "project/resolve.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  int fd = ::memfd_create("env", MFD_CLOEXEC);
  QV_FUZZ_CHECK(fd >= 0);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    QV_FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  auto vars = qv::project::readEnvFile("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!vars) return 0;
  for (const auto& [name, value] : *vars) {
    QV_FUZZ_CHECK(name.find('=') == std::string::npos);
    QV_FUZZ_CHECK(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }
  return 0;
}
