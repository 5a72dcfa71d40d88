#include "dockercompose/progress.hpp"

#include <array>
#include <utility>

namespace qv::dockercompose {
namespace {

struct Verb {
  std::string_view text;
  EventStatus status;
};

// The engine's event texts and what they mean. The plain output carries only the text, so the
// status is recovered from it. Longer phrases come before their prefixes.
constexpr std::array kVerbs = {
    Verb{"Warning: No resource found to remove", EventStatus::Done},
    Verb{"No resource found to remove", EventStatus::Warning},
    Verb{"Resource is still in use", EventStatus::Warning},
    Verb{"Error while Stopping", EventStatus::Error},
    Verb{"Error while Removing", EventStatus::Error},
    Verb{"Pulling fs layer", EventStatus::Working},
    Verb{"Verifying Checksum", EventStatus::Working},
    Verb{"Download complete", EventStatus::Done},
    Verb{"Already exists", EventStatus::Done},
    Verb{"Pull complete", EventStatus::Done},
    Verb{"Creating", EventStatus::Working},
    Verb{"Starting", EventStatus::Working},
    Verb{"Stopping", EventStatus::Working},
    Verb{"Removing", EventStatus::Working},
    Verb{"Recreated", EventStatus::Done},
    Verb{"Recreate", EventStatus::Working},
    Verb{"Restarting", EventStatus::Working},
    Verb{"Restarted", EventStatus::Done},
    Verb{"Restart", EventStatus::Working},
    Verb{"Killing", EventStatus::Working},
    Verb{"Waiting", EventStatus::Working},
    Verb{"Pulling", EventStatus::Working},
    Verb{"Downloading", EventStatus::Working},
    Verb{"Extracting", EventStatus::Working},
    Verb{"Copying", EventStatus::Working},
    Verb{"publishing", EventStatus::Working},
    Verb{"Created", EventStatus::Done},
    Verb{"Started", EventStatus::Done},
    Verb{"Running", EventStatus::Done},
    Verb{"Stopped", EventStatus::Done},
    Verb{"Removed", EventStatus::Done},
    Verb{"Killed", EventStatus::Done},
    Verb{"Healthy", EventStatus::Done},
    Verb{"Exited", EventStatus::Done},
    Verb{"Pulled", EventStatus::Done},
    Verb{"Paused", EventStatus::Done},
    Verb{"Unpaused", EventStatus::Done},
    Verb{"Copied", EventStatus::Done},
    Verb{"published", EventStatus::Done},
    Verb{"Warning", EventStatus::Warning},
    Verb{"Error", EventStatus::Error},
};

// Resource kinds whose events name the resource in two words ("Container qv-db-1").
constexpr std::array<std::string_view, 6> kKinds = {"Container", "Network", "Volume",
                                                    "Image",     "Service", "Secret"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits off the first space-separated word.
std::pair<std::string_view, std::string_view> firstWord(std::string_view s) {
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

bool startsWithPhrase(std::string_view body, std::string_view phrase) {
  if (body.substr(0, phrase.size()) != phrase) return false;
  return body.size() == phrase.size() || body[phrase.size()] == ' ';
}

}  // namespace

std::string_view statusWord(EventStatus status) {
  switch (status) {
    case EventStatus::Working:
      return "Working";
    case EventStatus::Done:
      return "Done";
    case EventStatus::Warning:
      return "Warning";
    case EventStatus::Error:
      return "Error";
  }
  return "Error";
}

std::optional<Event> parseProgressLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // An event line is the empty dry-run marker, a space, then the resource. Anything else
  // (log-format warnings, the final error, build output) is no event.
  if (line.size() < 2 || line[0] != ' ' || line[1] == ' ' || line[1] == '\t') return std::nullopt;
  std::string_view rest = line.substr(1);

  auto [first, after] = firstWord(rest);
  bool kind = false;
  for (auto k : kKinds) kind = kind || first == k;
  if (kind && !after.empty()) {
    auto [name, body] = firstWord(after);
    return eventFromText(std::string(first) + " " + std::string(name), body);
  }
  return eventFromText(std::string(first), after);
}

std::optional<Event> eventFromText(std::string id, std::string_view body) {
  body = trim(body);
  if (body.empty()) return std::nullopt;
  Event e;
  e.id = std::move(id);
  if (body.substr(0, 7) == "Skipped") {
    e.status = EventStatus::Done;
    e.text = std::string(body);
    return e;
  }
  // The engine's own error as the status text: one message, not a verb and its details.
  if (body.substr(0, 20) == "Error response from ") {
    e.status = EventStatus::Error;
    e.text = "Error";
    e.details = std::string(body);
    return e;
  }
  for (const auto& v : kVerbs) {
    if (!startsWithPhrase(body, v.text)) continue;
    e.status = v.status;
    e.text = std::string(v.text);
    e.details = std::string(trim(body.substr(v.text.size())));
    return e;
  }
  // A text this program does not know: a verb in the -ing form is still going on.
  e.text = std::string(body);
  auto [verb, unused] = firstWord(body);
  (void)unused;
  bool ongoing = verb.size() > 3 && verb.substr(verb.size() - 3) == "ing";
  e.status = ongoing ? EventStatus::Working : EventStatus::Done;
  return e;
}

}  // namespace qv::dockercompose
