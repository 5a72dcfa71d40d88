// Fork ids as a user types them, and the database name made from one.
#include "project/fork.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto id = qv::project::forkID(qv::fuzz::asText(data, size));
  if (!id) return 0;
  QV_FUZZ_CHECK(!id->empty() && id->size() <= 48 + 7);
  QV_FUZZ_CHECK(id->front() != '-');
  for (char c : *id) QV_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  QV_FUZZ_CHECK(qv::project::postgresName(*id).size() <= 63);
  return 0;
}
