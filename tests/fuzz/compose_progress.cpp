// Compose's progress output in both forms: plain lines and JSON events on standard error, the
// build log on standard output. Lines starting with "1" go to standard output.
#include "dockercompose/progress_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

struct Sink : qv::dockercompose::EventProcessor {
  void event(const qv::dockercompose::Event&) override {}
  void message(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace qv::dockercompose;
  auto lines = qv::fuzz::lines(qv::fuzz::asText(data, size));
  for (const auto& line : lines) {
    (void)parseProgressLine(line);
    (void)parseJSONProgressLine(line, JSONStatus::text);
    (void)parseJSONProgressLine(line, JSONStatus::state);
  }
  for (auto format : {ProgressFormat::plain, ProgressFormat::json}) {
    for (auto status : {JSONStatus::text, JSONStatus::state}) {
      Sink sink;
      ProgressReader reader(format, status, &sink, [](std::string_view) {});
      for (const auto& line : lines) {
        if (!line.empty() && line[0] == '1') {
          reader.stdoutLine(std::string_view(line).substr(1));
        } else {
          reader.stderrLine(line);
        }
      }
      (void)reader.finish(size % 2 == 0);
    }
  }
  return 0;
}
