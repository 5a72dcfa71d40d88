#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Progress events of the Compose engine and the interface that renders them.
namespace qv::dockercompose {

enum class EventStatus { Working, Done, Warning, Error };

// "Working", "Done", "Warning" or "Error".
std::string_view statusWord(EventStatus status);

// One progress event: a resource (container, network, volume, image or a pull layer) and
// what is happening to it.
struct Event {
  std::string id;         // the resource as the engine names it, e.g. "Container qv-db-1"
  std::string parent_id;  // the resource's parent, when the engine gives one
  EventStatus status = EventStatus::Working;
  std::string text;     // short event text, e.g. "Started"
  std::string details;  // detail text, e.g. an error message or a progress bar
  std::int64_t current = 0;
  std::int64_t total = 0;
  int percent = 0;

  bool operator==(const Event&) const = default;
};

// Turns one line of the engine's plain progress output into an event. Lines that are not
// events (warnings in log format, the final error, blank lines) give nothing.
std::optional<Event> parseProgressLine(std::string_view line);
// The event of a resource whose engine text (event text, then status text, as a plain line
// shows them after the id) is `body`: the status is recovered from the verb. Nothing when the
// text is empty.
std::optional<Event> eventFromText(std::string id, std::string_view body);

// Receives the events of one engine operation. The engine may call it from several threads,
// so implementations serialise their output.
class EventProcessor {
 public:
  virtual ~EventProcessor() = default;
  // An operation begins ("Running" for up, "Stopping" for down, ...).
  virtual void start(std::string_view title) { (void)title; }
  virtual void event(const Event& e) = 0;
  // A line from the engine that is no event: a warning or build output, shown as it is.
  virtual void message(std::string_view line) = 0;
  // The operation ended; success is false when it failed.
  virtual void done(bool success) { (void)success; }
};

}  // namespace qv::dockercompose
