#pragma once

#include "dockercompose/engine.hpp"
#include "dockercompose/progress.hpp"
#include "dockercompose/progress_json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::dockercompose {

// Reads the output of one engine run that reports progress: events go to the processor, the
// engine's other lines (warnings, build output) to `message`, and the engine's error is kept for
// the failure. In plain form the error is the last diagnostic line of standard error; in JSON
// form it is the engine's error event, so that nothing printed after it can take its place.
class ProgressReader {
 public:
  ProgressReader(ProgressFormat format, JSONStatus status, EventProcessor* progress,
                 std::function<void(std::string_view)> message);

  void stderrLine(std::string_view line);
  void stdoutLine(std::string_view line);
  // Ends the run: shows what was held back, unless the run failed, in which case it returns
  // the error's text (empty when the engine said nothing).
  std::string finish(bool failed);

 private:
  void diagnostic(std::string_view line);
  void emit(const BuildLogReader::Output& out);

  ProgressFormat format_;
  JSONStatus status_;
  EventProcessor* progress_;
  std::function<void(std::string_view)> message_;
  std::optional<std::string> held_;   // the latest diagnostic line, shown once the next comes
  std::optional<std::string> error_;  // the engine's latest error event
  BuildLogReader build_;
};

}  // namespace qv::dockercompose
