// --email-column values, one per line.
#include "postgres/anonymize.hpp"
#include "tests/fuzz/fuzz_check.hpp"

// An accepted result may hold no entries at all, but every entry it holds must name a schema, a
// table and a column.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto columns = qv::postgres::parseEmailColumns(qv::fuzz::lines(qv::fuzz::asText(data, size)));
  if (!columns) return 0;
  for (const auto& c : *columns) {
    QV_FUZZ_CHECK(!c.Schema.empty() && !c.Table.empty() && !c.Column.empty());
  }
  return 0;
}
