#pragma once

#include "dockercompose/progress.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The engine's machine-readable progress: Compose's JSON events (--progress json, from Compose
// 2.29.1 on) on standard error, and the BuildKit build log that Compose then writes as JSON on
// standard output.
namespace qv::dockercompose {

// What one line of Compose's JSON progress output on standard error is.
struct JSONProgressLine {
  enum class Kind {
    event,    // a progress event, in `event`
    error,    // the engine's error message, in `text` ({"error":true,"message":...})
    warning,  // a warning of the engine's log, in `text`
    other,    // no JSON object this program knows: the line as it is, in `text`
  };
  Kind kind = Kind::other;
  Event event;
  std::string text;
};

// How a Compose version fills an event's "status" key.
enum class JSONStatus {
  text,   // up to 2.40: the status text ("Started", a pull's detail); the state is recovered
          // from the verb as for plain lines
  state,  // from 5.0: "Working", "Done", "Warning" or "Error", with the detail in "details"
};

JSONProgressLine parseJSONProgressLine(std::string_view line, JSONStatus status);

// Turns BuildKit's JSON build log (one object per line with "vertexes", "statuses" and "logs")
// into progress events. A build step is an event named after the step ("[web 2/3] RUN make")
// whose parent is the service; its current and total are the step's number and the count of
// steps when the step carries them. A transfer or export inside a step is an event whose parent
// is the step, with the byte counts BuildKit gives. The steps' own output comes back as text
// lines. Keeps the step names it has seen, so one reader serves one build.
class BuildLogReader {
 public:
  struct Output {
    std::vector<Event> events;
    std::vector<std::string> lines;  // build output of the steps
  };
  // False when the line is no BuildKit JSON object (nothing is added then).
  bool read(std::string_view line, Output& out);
  // The same for BuildKit's plain build log, which engines without JSON progress write:
  // "#6 [web build 2/3] RUN make", "#6 0.512 output", "#6 DONE 1.2s", "#6 CACHED",
  // "#6 ERROR: ...". The first step of a service also starts an event for the service itself
  // ("Building"), which finishPlain ends. False when the line is not of that log.
  bool readPlain(std::string_view line, Output& out);
  // The output that was still waiting for its line end, at the end of the build.
  void finish(Output& out);
  // Ends the service events that readPlain started: "Built", or "Error" when the run failed.
  void finishPlain(bool failed, Output& out);

 private:
  // "[web 2/3] " for the output lines of a step, from its digest.
  std::string linePrefix(const std::string& vertex) const;

  std::map<std::string, std::string> names_;       // step digest -> step name
  std::map<std::string, std::string> pending_;     // step digest -> output after its last line end
  std::map<std::string, std::string> plainSteps_;  // "#6" -> step name
  std::vector<std::string> services_;              // services whose build readPlain started
};

}  // namespace qv::dockercompose
