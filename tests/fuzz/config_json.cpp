// config.json as the program reads it.
#include "config/config.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto cfg = qv::config::Decode(qv::fuzz::asText(data, size));
  if (!cfg) return 0;
  // Whatever was accepted is written so that it reads back the same.
  auto back = qv::config::Decode(qv::config::Encode(*cfg));
  QV_FUZZ_CHECK(back);
  QV_FUZZ_CHECK(back->RootDomain == cfg->RootDomain);
  QV_FUZZ_CHECK(back->preserved() == cfg->preserved());
  return 0;
}
