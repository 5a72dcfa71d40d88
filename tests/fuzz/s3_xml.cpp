// The S3 answers the client reads: listings, delete results and error documents.
#include "minio/s3_xml.hpp"

#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto text = qv::fuzz::asText(data, size);
  (void)qv::minio::parseListPage(text);
  (void)qv::minio::parseDeleteResult(text);
  (void)qv::minio::parseErrorXML(text);
  (void)qv::minio::formDecode(text);
  return 0;
}
