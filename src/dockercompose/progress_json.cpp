/*
 * Turns the engine's JSON progress lines and BuildKit build output into Event values and lines of
 * text to show. parseJSONProgressLine handles one Compose progress line on its own. BuildLogReader
 * keeps state across lines: names_ maps vertex digests to step names, pending_ holds each vertex's
 * unfinished log line, and plainSteps_ and services_ track the steps and services of plain "#N"
 * output. read and readPlain take one line at a time. finish flushes held log fragments after the
 * last JSON line, and finishPlain closes each announced service at the end of a plain build.
 */
#include "dockercompose/progress_json.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace qv::dockercompose {
namespace {

using base::Json;

// Missing keys and values of another type give "", 0 or false, so callers never have to check
// presence first.
std::string stringField(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::int64_t intField(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

bool boolField(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// Parses one line as a JSON object; nothing when it is not one.
std::optional<Json> objectOf(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // A line that does not start with '{' is rejected before any parse is attempted.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto parsed = base::parse_json(line);
  if (!parsed.error.empty() || !parsed.value.is_object()) return std::nullopt;
  return std::move(parsed.value);
}

std::optional<EventStatus> stateOf(std::string_view word) {
  if (word == "Working") return EventStatus::Working;
  if (word == "Done") return EventStatus::Done;
  if (word == "Warning") return EventStatus::Warning;
  if (word == "Error") return EventStatus::Error;
  return std::nullopt;
}

// 30 of 120 gives 25. Zero or negative counts give 0, and a current past the total is capped at
// 100.
int percentOf(std::int64_t current, std::int64_t total) {
  if (total <= 0 || current <= 0) return 0;
  if (current >= total) return 100;
  return static_cast<int>(current * 100 / total);
}

// Characters outside the alphabet are skipped, and the first '=' ends the input. Each 6-bit value
// is appended to `acc`, and a byte is emitted whenever 8 bits are pending. "TWE=" gives 'M' after
// two characters and 'a' after the third.
std::string decodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// "[web 2/3] RUN make" -> service "web", step 2 of 3; a stage of a multi-stage build comes
// between them ("[web build 2/5] RUN make"); "[web internal] load ..." -> "web", none.
struct StepTag {
  std::string tag;  // "[web 2/3]", or empty
  std::string service;
  std::int64_t number = 0, count = 0;
};

StepTag stepTagOf(std::string_view name) {
  StepTag t;
  if (name.empty() || name.front() != '[') return t;
  size_t close = name.find(']');
  if (close == std::string_view::npos) return t;
  t.tag = std::string(name.substr(0, close + 1));
  // In "[web build 2/5]" the text inside the brackets is "web build 2/5". Its first word is the
  // service, and without a space the whole text is the service, as in "[web]".
  std::string_view inner = name.substr(1, close - 1);
  size_t sp = inner.find(' ');
  t.service = std::string(inner.substr(0, sp));
  if (sp == std::string_view::npos) return t;
  // Only the last word is parsed as a step, so the stage in between ("build") is ignored.
  std::string_view step = inner.substr(inner.rfind(' ') + 1);
  size_t slash = step.find('/');
  if (slash == std::string_view::npos) return t;
  std::int64_t n = 0, m = 0;
  auto a = std::from_chars(step.data(), step.data() + slash, n);
  auto b = std::from_chars(step.data() + slash + 1, step.data() + step.size(), m);
  // Both numbers must be fully numeric, with the step at least 1 and no greater than the count.
  // "[web internal]" or "[web 4/3]" keeps only the tag and service, with number and count 0.
  if (a.ec != std::errc() || a.ptr != step.data() + slash || b.ec != std::errc() ||
      b.ptr != step.data() + step.size() || n <= 0 || m < n) {
    return t;
  }
  t.number = n;
  t.count = m;
  return t;
}

}  // namespace

// Maps a vertex digest to its step name and returns its tag plus a space, such as "[web 2/3] ". A
// digest never announced, or a name without a bracket tag, gives "".
std::string BuildLogReader::linePrefix(const std::string& vertex) const {
  auto step = names_.find(vertex);
  if (step == names_.end()) return {};
  StepTag tag = stepTagOf(step->second);
  return tag.tag.empty() ? std::string() : tag.tag + " ";
}

bool BuildLogReader::readPlain(std::string_view line, Output& out) {
  // Only "#" followed by digits and a space is plain build output. "# x" and "#a b" return false
  // and are left to the caller.
  if (line.size() < 3 || line.front() != '#') return false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 1 ||
      line.substr(1, sp - 1).find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::string number(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
  // Steps are keyed by the "#N" text itself, so "#7" and "#07" are different steps.
  auto step = plainSteps_.find(number);
  // The first line of an unknown number that starts with '[' names the step. Later lines with that
  // number are that step's status and output.
  if (step == plainSteps_.end() && !rest.empty() && rest.front() == '[') {
    std::string name(rest);
    plainSteps_[number] = name;
    StepTag tag = stepTagOf(name);
    // A service's "Building" event is sent once, before its first step, and finishPlain closes it
    // later.
    if (!tag.service.empty() &&
        std::find(services_.begin(), services_.end(), tag.service) == services_.end()) {
      services_.push_back(tag.service);
      Event service;
      service.id = tag.service;
      service.status = EventStatus::Working;
      service.text = "Building";
      out.events.push_back(std::move(service));
    }
    Event e;
    e.id = name;
    e.parent_id = tag.service;
    e.status = EventStatus::Working;
    e.text = "Building";
    e.current = tag.number;
    e.total = tag.count;
    e.percent = percentOf(tag.number, tag.count);
    out.events.push_back(std::move(e));
    return true;
  }
  // An unknown number whose text does not start with '[' is a step without a tag, such as an
  // internal load. Its text is shown as plain output.
  if (step == plainSteps_.end()) {
    // "#0 building with ..." and other lines outside a step: plain output.
    if (!rest.empty()) out.lines.emplace_back(rest);
    return true;
  }
  StepTag tag = stepTagOf(step->second);
  auto ending = [&](EventStatus status, std::string text, std::string details) {
    Event e;
    e.id = step->second;
    e.parent_id = tag.service;
    e.status = status;
    e.text = std::move(text);
    e.details = std::move(details);
    e.current = tag.number;
    e.total = tag.count;
    e.percent = percentOf(tag.number, tag.count);
    out.events.push_back(std::move(e));
  };
  // "DONE 0.3s" starts with DONE and ends the step as Built. "CACHED" must be the whole text.
  if (rest.starts_with("DONE")) {
    ending(EventStatus::Done, "Built", "");
  } else if (rest == "CACHED") {
    ending(EventStatus::Done, "Cached", "");
  } else if (rest.starts_with("ERROR")) {
    // "ERROR: failed to solve" gives the details "failed to solve". The colon and the spaces after
    // it are dropped.
    std::string_view why = rest.substr(5);
    if (why.starts_with(":")) why.remove_prefix(1);
    while (!why.empty() && why.front() == ' ') why.remove_prefix(1);
    ending(EventStatus::Error, "Error", std::string(why));
  } else if (!rest.empty()) {
    // A step's own output, after the seconds since it started: "0.512 output".
    size_t cut = rest.find(' ');
    std::string_view first = rest.substr(0, cut);
    // "0.512 make: ok" loses its "0.512 " prefix. Text whose first word has anything but digits
    // and dots is shown whole.
    if (cut != std::string_view::npos && !first.empty() &&
        first.find_first_not_of("0123456789.") == std::string_view::npos) {
      rest.remove_prefix(cut + 1);
    }
    out.lines.push_back((tag.tag.empty() ? std::string() : tag.tag + " ") + std::string(rest));
  }
  return true;
}

// Each service announced by readPlain gets one closing event, Built or Error for the whole build,
// and the list is emptied so the next build starts fresh.
void BuildLogReader::finishPlain(bool failed, Output& out) {
  for (const auto& service : services_) {
    Event e;
    e.id = service;
    e.status = failed ? EventStatus::Error : EventStatus::Done;
    e.text = failed ? "Error" : "Built";
    out.events.push_back(std::move(e));
  }
  services_.clear();
}

// Emits each vertex's unfinished last line with its step prefix. The entries stay in pending_, but
// emptied.
void BuildLogReader::finish(Output& out) {
  for (auto& [vertex, held] : pending_) {
    if (!held.empty()) out.lines.push_back(linePrefix(vertex) + held);
    held.clear();
  }
}

// A line that is no JSON object, or an object with no id, text or status, comes back as raw text.
JSONProgressLine parseJSONProgressLine(std::string_view line, JSONStatus status) {
  JSONProgressLine out;
  auto doc = objectOf(line);
  if (!doc) {
    out.text = std::string(line);
    return out;
  }
  // An error object ends the line here, whatever other fields it has.
  if (boolField(*doc, "error")) {
    out.kind = JSONProgressLine::Kind::error;
    out.text = stringField(*doc, "message");
    return out;
  }
  // The engine's log in JSON form: {"level":"warning","msg":...,"time":...}.
  if (doc->contains("level") && doc->contains("msg")) {
    out.kind = JSONProgressLine::Kind::warning;
    out.text = stringField(*doc, "msg");
    return out;
  }
  std::string id = stringField(*doc, "id");
  std::string text = stringField(*doc, "text");
  std::string statusText = stringField(*doc, "status");
  if (id.empty() && text.empty() && statusText.empty()) {
    out.text = std::string(line);
    return out;
  }

  std::optional<Event> e;
  // In the state form, a status that is one of the four status words is used as given, and text
  // and details are taken as they are. Any other status falls through to recovery from the text.
  if (status == JSONStatus::state) {
    if (auto st = stateOf(statusText)) {
      e = Event{};
      e->id = id;
      e->status = *st;
      e->text = text;
      e->details = stringField(*doc, "details");
    }
  }
  if (!e) {
    // The event text, then the status text: what a plain line shows after the id.
    std::string body = text;
    // {"id":"Container web","text":"Started"} gives the body "Started", and eventFromText reads
    // the status Done from it.
    if (!statusText.empty()) body += (body.empty() ? "" : " ") + statusText;
    e = eventFromText(id, body);
  }
  // An empty body gives no event, and the line is returned as raw text.
  if (!e) {
    out.text = std::string(line);
    return out;
  }
  e->parent_id = stringField(*doc, "parent_id");
  e->current = intField(*doc, "current");
  e->total = intField(*doc, "total");
  // The percentage is taken as the engine reports it, not computed from current and total.
  e->percent = static_cast<int>(intField(*doc, "percent"));
  out.kind = JSONProgressLine::Kind::event;
  out.event = std::move(*e);
  return out;
}

// Returns false when the line is no JSON object, or when the object has none of the vertexes,
// statuses, logs or warnings arrays.
bool BuildLogReader::read(std::string_view line, Output& out) {
  auto doc = objectOf(line);
  if (!doc) return false;
  bool known = false;

  if (auto it = doc->find("vertexes"); it != doc->end() && it->is_array()) {
    known = true;
    for (const auto& v : *it) {
      if (!v.is_object()) continue;
      std::string name = stringField(v, "name");
      std::string digest = stringField(v, "digest");
      if (name.empty()) continue;
      // The digest is mapped to its name even for a step not yet started, so statuses and logs
      // that arrive first still find their step.
      if (!digest.empty()) names_[digest] = name;
      // A step that has not started yet is only announced; it gets its event when it runs.
      if (stringField(v, "started").empty()) continue;
      StepTag tag = stepTagOf(name);
      Event e;
      e.id = name;
      e.parent_id = tag.service;
      e.current = tag.number;
      e.total = tag.count;
      e.percent = percentOf(tag.number, tag.count);
      std::string error = stringField(v, "error");
      // An error takes precedence over cached, and cached over completed. A started step with none
      // of these is still Building.
      if (!error.empty()) {
        e.status = EventStatus::Error;
        e.text = "Error";
        e.details = error;
      } else if (boolField(v, "cached")) {
        e.status = EventStatus::Done;
        e.text = "Cached";
      } else if (!stringField(v, "completed").empty()) {
        e.status = EventStatus::Done;
        e.text = "Built";
      } else {
        e.status = EventStatus::Working;
        e.text = "Building";
      }
      out.events.push_back(std::move(e));
    }
  }

  if (auto it = doc->find("statuses"); it != doc->end() && it->is_array()) {
    known = true;
    for (const auto& s : *it) {
      if (!s.is_object()) continue;
      Event e;
      e.id = stringField(s, "id");
      if (e.id.empty()) continue;
      auto step = names_.find(stringField(s, "vertex"));
      if (step != names_.end()) e.parent_id = step->second;
      std::string name = stringField(s, "name");
      bool completed = !stringField(s, "completed").empty();
      e.status = completed ? EventStatus::Done : EventStatus::Working;
      // A status without a name is labelled by its state alone, "Done" or "Working".
      e.text = !name.empty() ? name : (completed ? "Done" : "Working");
      e.current = intField(s, "current");
      e.total = intField(s, "total");
      e.percent = percentOf(e.current, e.total);
      out.events.push_back(std::move(e));
    }
  }

  if (auto it = doc->find("logs"); it != doc->end() && it->is_array()) {
    known = true;
    for (const auto& l : *it) {
      if (!l.is_object()) continue;
      std::string vertex = stringField(l, "vertex");
      // operator[] creates the holder on a vertex's first log, so fragments of one line can arrive
      // over several JSON lines.
      std::string& held = pending_[vertex];
      held += decodeBase64(stringField(l, "data"));
      std::string prefix = linePrefix(vertex);
      size_t start = 0;
      // Only complete lines are emitted, each with its step prefix and without any trailing '\r'.
      // Chunk "a\nb" emits "a" and keeps "b" for the next chunk or for finish.
      for (size_t nl = held.find('\n'); nl != std::string::npos; nl = held.find('\n', start)) {
        std::string_view one(held.data() + start, nl - start);
        if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
        out.lines.push_back(prefix + std::string(one));
        start = nl + 1;
      }
      held.erase(0, start);
    }
  }

  if (auto it = doc->find("warnings"); it != doc->end() && it->is_array()) {
    known = true;
    for (const auto& w : *it) {
      if (!w.is_object()) continue;
      // A warning's short text is base64 like the logs. Trailing line breaks are removed, and an
      // empty warning is dropped.
      std::string text = decodeBase64(stringField(w, "short"));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) out.lines.push_back("WARNING: " + text);
    }
  }
  return known;
}

}  // namespace qv::dockercompose
