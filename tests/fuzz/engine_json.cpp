// The Docker Engine API answers the client decodes.
#include "docker/types.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto text = qv::fuzz::asText(data, size);
  // The same bytes reach every decoder below, so each also meets documents shaped for another; no
  // result is checked, only that every decoding call returns.
  if (auto list = qv::docker::decodeContainerList(text)) {
    for (const auto& c : *list) (void)c;
  }
  (void)qv::docker::decodeExecCreate(text);
  (void)qv::docker::decodeExecInspect(text);
  (void)qv::docker::decodeErrorMessage(text);
  (void)qv::docker::healthFromStatus(text);
  return 0;
}
