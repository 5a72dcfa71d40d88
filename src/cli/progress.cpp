/*
 * Turns the Compose engine's progress events into one of three outputs and picks one per run. The
 * JSON and plain writers format each event as a single line and write it under a mutex in one
 * flushed write, so lines from several engine threads never interleave. The interactive display
 * keeps one row per event id in rows_, with index_ mapping an id to its position, and after each
 * event rebuilds the whole frame and draws it over the last one by moving the cursor up drawn_
 * lines. start clears the rows and hides the cursor; done draws a last frame and shows the cursor
 * again.
 */
#include "cli/progress.hpp"

#include "base/json.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace qv::cli {

using dockercompose::Event;
using dockercompose::EventStatus;

namespace {

// One write and a flush, so the whole string reaches the stream while the caller still holds its
// lock.
void writeOnce(std::ostream& os, const std::string& s) {
  os.write(s.data(), static_cast<std::streamsize>(s.size()));
  os.flush();
}

// Display columns of UTF-8 text (one per code point; the symbols used here are narrow).
size_t columnsOf(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx); "✔" is three bytes and one
  // column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Cuts UTF-8 text to at most `max` columns without splitting a code point.
std::string cutTo(std::string_view s, size_t max) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      // Cuts at the lead byte of the first code point past `max`, so no partial sequence is kept:
      // cutTo("a✔b", 2) gives "a✔", four bytes.
      if (cols == max) return std::string(s.substr(0, i));
      ++cols;
    }
  }
  return std::string(s);
}

// Ten frames; frame() takes the next one on every redraw.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

// The keys are added in the order that the JSON output shows them.
std::string eventJSONLine(const Event& e) {
  try {
    base::Json doc = base::Json::object();
    if (!e.id.empty()) doc["id"] = e.id;
    if (!e.parent_id.empty()) doc["parent_id"] = e.parent_id;
    doc["status"] = std::string(dockercompose::statusWord(e.status));
    if (!e.text.empty()) doc["text"] = e.text;
    if (!e.details.empty()) doc["details"] = e.details;
    // A zero is taken as absent, so a count that really is 0 is not written.
    if (e.current != 0) doc["current"] = e.current;
    if (e.total != 0) doc["total"] = e.total;
    if (e.percent != 0) doc["percent"] = e.percent;
    return base::encode_json(doc, -1) + "\n";
  } catch (const std::exception&) {
    // An empty result tells event() to write nothing.
    return "";
  }
}

std::string eventPlainLine(const Event& e) {
  // Empty fields keep their separating spaces: an event with no id, text or details gives "   \n".
  return " " + e.id + " " + e.text + " " + e.details + "\n";
}

void JSONEventWriter::event(const Event& e) {
  std::string line = eventJSONLine(e);
  if (line.empty()) return;
  std::lock_guard lock(mu_);
  writeOnce(out_, line);
}

void JSONEventWriter::message(std::string_view line) {
  std::lock_guard lock(mu_);
  // Messages go to err so that out carries nothing but event lines.
  writeOnce(err_, std::string(line) + "\n");
}

void PlainEventWriter::event(const Event& e) {
  std::string line = eventPlainLine(e);
  std::lock_guard lock(mu_);
  writeOnce(err_, line);
}

void PlainEventWriter::message(std::string_view line) {
  std::lock_guard lock(mu_);
  writeOnce(err_, std::string(line) + "\n");
}

InteractiveDisplay::InteractiveDisplay(std::ostream& err, int fd, int width, Clock clock)
    : err_(err), fd_(fd), width_(width), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

int InteractiveDisplay::columns() const {
  // A fixed width wins; otherwise the terminal on fd_ is asked, and 80 is used when that fails, as
  // it does for fd -1.
  if (width_ > 0) return width_;
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void InteractiveDisplay::start(std::string_view title) {
  std::lock_guard lock(mu_);
  title_ = std::string(title);
  rows_.clear();
  index_.clear();
  drawn_ = 0;
  active_ = true;
  writeOnce(err_, "\x1b[?25l");  // hide the cursor while redrawing
}

void InteractiveDisplay::event(const Event& e) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  auto it = index_.find(e.id);
  if (it == index_.end()) {
    // A new id gets the next position in rows_; rows are only added until the next start, so
    // stored positions stay valid.
    it = index_.emplace(e.id, rows_.size()).first;
    rows_.push_back(Row{e, now, now, false});
  }
  Row& row = rows_[it->second];
  std::string parent = row.event.parent_id;
  row.event = e;
  // A later event without a parent keeps the earlier one, so the row stays nested under it.
  if (e.parent_id.empty()) row.event.parent_id = parent;
  bool finished = e.status != EventStatus::Working;
  // ended is stamped when the row first leaves Working; while Working, elapsed time runs up to
  // now.
  if (finished && !row.finished) row.ended = now;
  row.finished = finished;
  redraw();
}

void InteractiveDisplay::message(std::string_view line) {
  std::lock_guard lock(mu_);
  // The line goes above the display, which is drawn again below it.
  std::string out;
  // ESC[nF goes to the start of the line n lines up and ESC[J clears to the end of the screen,
  // wiping the old frame.
  if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "F\x1b[J";
  out += std::string(line) + "\n";
  drawn_ = 0;
  // After done, messages are printed without a frame below them.
  if (active_) {
    std::string f = frame();
    out += f;
  }
  writeOnce(err_, out);
}

void InteractiveDisplay::done(bool success) {
  (void)success;
  std::lock_guard lock(mu_);
  // The final frame fixes the finished rows' times; success is not used.
  if (!rows_.empty()) redraw();
  active_ = false;
  drawn_ = 0;
  writeOnce(err_, "\x1b[?25h");
}

std::string InteractiveDisplay::frame() {
  auto now = clock_();
  size_t width = static_cast<size_t>(columns());
  size_t done = 0, total = 0, idWidth = 0;
  for (const auto& r : rows_) {
    // A row whose parent is a known id is counted and drawn only under that parent; an unknown
    // parent leaves it at the top level.
    if (!r.event.parent_id.empty() && index_.count(r.event.parent_id)) continue;
    ++total;
    done += r.finished;
    idWidth = std::max(idWidth, columnsOf(r.event.id));
  }
  // The spinner advances once per frame, so its speed follows the event rate.
  std::string spinner = kSpinner[spin_++ % std::size(kSpinner)];

  std::vector<std::string> lines;
  // With no rows, 0/0 also counts as all done and the title is coloured.
  bool allDone = done == total;
  std::string title = "[+] " + title_ + " " + std::to_string(done) + "/" + std::to_string(total);
  lines.push_back(allDone ? "\x1b[34m" + title + "\x1b[0m" : title);

  auto renderRow = [&](const Row& r, bool child) {
    const Event& e = r.event;
    std::string symbol, colour;
    switch (e.status) {
      case EventStatus::Working:
        symbol = spinner, colour = "33";
        break;
      case EventStatus::Done:
        symbol = "✔", colour = "32";
        break;
      case EventStatus::Warning:
        symbol = "!", colour = "33";
        break;
      case EventStatus::Error:
        symbol = "✘", colour = "31";
        break;
    }
    std::string id = e.id;
    // Top-level ids are padded to the widest one so the text columns line up; child rows are not
    // padded.
    if (!child && columnsOf(id) < idWidth) id.append(idWidth - columnsOf(id), ' ');
    std::string body = (child ? "   " : " ") + symbol + " " + id + " " + e.text;
    if (!e.details.empty()) body += " " + e.details;
    auto elapsed = std::chrono::duration<double>((r.finished ? r.ended : now) - r.began).count();
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1fs", elapsed);
    // One column is kept free so that no line reaches the terminal's last column. At width 50,
    // room is 49; a 28-column body with "0.3s" gets 49 - 28 - 4 = 17 spaces.
    size_t room = width > 1 ? width - 1 : 1;
    size_t secsCols = columnsOf(secs);
    std::string text;
    if (columnsOf(body) + 1 + secsCols <= room) {
      text = body + std::string(room - columnsOf(body) - secsCols, ' ') + secs;
    } else {
      // When the body and the time don't fit, the time is dropped and the body is cut to the room.
      text = cutTo(body, room);
    }
    // Colour only the symbol, after the layout is fixed.
    size_t at = text.find(symbol);
    if (at != std::string::npos) {
      text.replace(at, symbol.size(), "\x1b[" + colour + "m" + symbol + "\x1b[0m");
    }
    lines.push_back(text);
  };
  for (const auto& r : rows_) {
    if (!r.event.parent_id.empty() && index_.count(r.event.parent_id)) continue;
    renderRow(r, false);
    for (const auto& c : rows_) {
      if (c.event.parent_id == r.event.id) renderRow(c, true);
    }
  }

  std::string out;
  // ESC[2K clears each line before it is written, so a shorter line leaves no old text behind.
  for (const auto& l : lines) out += "\x1b[2K" + l + "\n";
  drawn_ = lines.size();
  return out;
}

void InteractiveDisplay::redraw() {
  std::string out;
  // Goes back to the first line of the previous frame; frame() clears each line as it writes it.
  if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "F";
  out += frame();
  writeOnce(err_, out);
}

dockercompose::Option eventProcessor(Invocation& inv) {
  std::shared_ptr<dockercompose::EventProcessor> p;
  if (inv.json()) {
    p = std::make_shared<JSONEventWriter>(inv.term.out, inv.term.err);
  } else if (inv.term.live_err()) {
    // Progress goes on standard error, so only that stream has to be a live terminal.
    p = std::make_shared<InteractiveDisplay>(inv.term.err, STDERR_FILENO);
  } else {
    p = std::make_shared<PlainEventWriter>(inv.term.err);
  }
  return dockercompose::withProgress(std::move(p));
}

}  // namespace qv::cli
