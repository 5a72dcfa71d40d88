// PostgreSQL URLs given for a clone or a replacement: the two readers agree on every input.
#include "project/fork.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto text = qv::fuzz::asText(data, size);
  auto name = qv::project::databaseNameFromURL(text);
  auto valid = qv::project::validatePostgresURL(text);
  QV_FUZZ_CHECK(static_cast<bool>(name) == static_cast<bool>(valid));
  if (!name) QV_FUZZ_CHECK(name.error().message() == valid.error().message());
  if (name) QV_FUZZ_CHECK(!name->empty());
  return 0;
}
