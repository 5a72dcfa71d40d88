#pragma once

#include "cli/tree.hpp"
#include "dockercompose/progress.hpp"
#include "dockercompose/service.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Rendering of the Compose engine's progress events.
namespace qv::cli {

// The engine option that renders progress for this run: JSON lines on standard output with
// --json; otherwise the interactive display on standard error when standard error is a terminal
// and the user did not ask for plain output (NO_COLOR, TERM=dumb); otherwise plain lines on
// standard error.
dockercompose::Option eventProcessor(Invocation& inv);

// One event as a compact JSON object and a newline; keys left out when empty or zero.
// Empty when the event cannot be encoded.
std::string eventJSONLine(const dockercompose::Event& e);
// One event as a plain line: an empty dry-run marker, the id, the text and the details,
// joined by single spaces, and a newline.
std::string eventPlainLine(const dockercompose::Event& e);

// Writes each event as one JSON line on `out`; the engine's other lines go to `err`.
class JSONEventWriter : public dockercompose::EventProcessor {
 public:
  JSONEventWriter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void event(const dockercompose::Event& e) override;
  void message(std::string_view line) override;

 private:
  std::mutex mu_;
  std::ostream& out_;
  std::ostream& err_;
};

// Writes each event as one plain line on `err`, and the engine's other lines as they are.
class PlainEventWriter : public dockercompose::EventProcessor {
 public:
  explicit PlainEventWriter(std::ostream& err) : err_(err) {}
  void event(const dockercompose::Event& e) override;
  void message(std::string_view line) override;

 private:
  std::mutex mu_;
  std::ostream& err_;
};

// A live display on a terminal: a title with the count of finished resources and one row per
// resource with its state and elapsed time, redrawn in place after every event.
class InteractiveDisplay : public dockercompose::EventProcessor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // width: terminal columns (0: find out from the terminal on `fd`).
  InteractiveDisplay(std::ostream& err, int fd, int width = 0, Clock clock = {});
  void start(std::string_view title) override;
  void event(const dockercompose::Event& e) override;
  void message(std::string_view line) override;
  void done(bool success) override;

 private:
  struct Row {
    dockercompose::Event event;
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point ended;
    bool finished = false;
  };
  std::string frame();
  void redraw();
  int columns() const;

  std::mutex mu_;
  std::ostream& err_;
  int fd_;
  int width_;
  Clock clock_;
  std::string title_ = "Running";
  std::vector<Row> rows_;
  std::map<std::string, size_t> index_;
  size_t drawn_ = 0;  // lines of the last frame, to move back over
  size_t spin_ = 0;
  bool active_ = false;
};

}  // namespace qv::cli
