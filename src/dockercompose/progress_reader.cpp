#include "dockercompose/progress_reader.hpp"

namespace qv::dockercompose {

ProgressReader::ProgressReader(ProgressFormat format, JSONStatus status, EventProcessor* progress,
                               std::function<void(std::string_view)> message)
    : format_(format), status_(status), progress_(progress), message_(std::move(message)) {}

void ProgressReader::diagnostic(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  if (held_) message_(*held_);
  held_ = std::string(line);
}

void ProgressReader::emit(const BuildLogReader::Output& out) {
  if (progress_) {
    for (const auto& e : out.events) progress_->event(e);
  }
  for (const auto& l : out.lines) message_(l);
}

void ProgressReader::stderrLine(std::string_view line) {
  if (format_ == ProgressFormat::plain) {
    if (auto e = parseProgressLine(line)) {
      if (progress_) progress_->event(*e);
      return;
    }
    diagnostic(line);
    return;
  }
  auto parsed = parseJSONProgressLine(line, status_);
  switch (parsed.kind) {
    case JSONProgressLine::Kind::event:
      if (progress_) progress_->event(parsed.event);
      return;
    case JSONProgressLine::Kind::error:
      // An earlier error that a later one replaces is still shown.
      if (error_) message_(*error_);
      error_ = std::move(parsed.text);
      return;
    case JSONProgressLine::Kind::warning:
      message_("warning: " + parsed.text);
      return;
    case JSONProgressLine::Kind::other:
      diagnostic(line);
      return;
  }
}

void ProgressReader::stdoutLine(std::string_view line) {
  BuildLogReader::Output out;
  // Engines without JSON progress write BuildKit's plain log; its steps become events too, so
  // that a JSON reader sees the build on every engine.
  if (format_ == ProgressFormat::json ? build_.read(line, out) : build_.readPlain(line, out)) {
    emit(out);
    return;
  }
  // Build output: shown as it comes, never taken for the error.
  if (line.find_first_not_of(" \t\r") != std::string_view::npos) message_(line);
}

std::string ProgressReader::finish(bool failed) {
  BuildLogReader::Output out;
  build_.finish(out);
  build_.finishPlain(failed, out);
  emit(out);
  if (!failed) {
    if (held_) message_(*held_);
    if (error_) message_(*error_);
    held_.reset();
    error_.reset();
    return {};
  }
  std::string text;
  if (error_) {
    // The engine's own error; a line it printed afterwards is shown, not taken for it.
    if (held_) message_(*held_);
    text = std::move(*error_);
  } else if (held_) {
    text = std::move(*held_);
  }
  held_.reset();
  error_.reset();
  return text;
}

}  // namespace qv::dockercompose
