// The Compose and qv.yml readers: a project's compose.yml as init reads it, its qv.yml, and the
// service order the status command takes from a Compose file.
#include "dockercompose/service.hpp"
#include "project/declaration.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto text = qv::fuzz::asText(data, size);
  if (auto compose = qv::project::parseInitCompose(text)) {
    for (const auto& [name, service] : compose->services) (void)qv::project::composePort(service);
  }
  (void)qv::project::parseQVYAML(text);

  int fd = ::memfd_create("compose", MFD_CLOEXEC);
  QV_FUZZ_CHECK(fd >= 0);
  QV_FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  (void)qv::dockercompose::serviceNamesFromFile("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return 0;
}
