// The root domain and the preserved e-mail domains: first line the domain, then one entry per line.
#include "config/config.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto pieces = qv::fuzz::lines(qv::fuzz::asText(data, size));
  qv::config::Config cfg{pieces[0], std::nullopt};
  if (pieces.size() > 1) cfg.PreservedEmailDomains.emplace(pieces.begin() + 1, pieces.end());
  if (!qv::config::Normalize(cfg)) return 0;

  // What passes holds only host-name characters, and normalising again changes nothing.
  for (unsigned char c : cfg.RootDomain) {
    QV_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  qv::config::Config again = cfg;
  QV_FUZZ_CHECK(qv::config::Normalize(again));
  QV_FUZZ_CHECK(again.RootDomain == cfg.RootDomain);
  QV_FUZZ_CHECK(again.preserved() == cfg.preserved());
  return 0;
}
