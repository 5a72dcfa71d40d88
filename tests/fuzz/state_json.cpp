// state.json as the program reads it.
#include "state/state.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto st = qv::state::Decode(qv::fuzz::asText(data, size));
  if (!st) return 0;
  // An accepted document survives a write and a read unchanged.
  std::string once = qv::state::Encode(*st);
  auto back = qv::state::Decode(once);
  QV_FUZZ_CHECK(back);
  QV_FUZZ_CHECK(qv::state::Encode(*back) == once);
  return 0;
}
