/*
 * Checks how the engine's machine-readable progress becomes events: single JSON lines through
 * parseJSONProgressLine in both status forms, BuildKit's JSON and plain build logs through
 * BuildLogReader, and then whole runs recorded from real engines through ProgressReader. The
 * replays feed a run's standard output before its standard error, collect events and message lines
 * in one Recorder, and compare the error that finish returns with the engine's own. A reader keeps
 * the step names it has seen, so each test and each case builds its own reader.
 */
#include "dockercompose/progress_json.hpp"

#include "base/json.hpp"
#include "dockercompose/progress_reader.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>

namespace qv::dockercompose {
namespace {

using S = EventStatus;
using Kind = JSONProgressLine::Kind;

// In the text form the state is read from the verb: "Started" and "Built" end as Done, "Creating"
// and "Pulling" as Working, and a status that starts with an engine error becomes text "Error"
// with the whole status as details.
TEST(ParseJSONProgressLine, EventsUpTo240) {
  // One expected event per line; fields a case leaves out are expected to be empty or zero.
  struct Case {
    std::string line;
    std::string id, parent, text, details;
    EventStatus status;
    std::int64_t current = 0, total = 0;
    int percent = 0;
  };
  const Case cases[] = {
      {R"({"id":"Container p-web-1","status":"Started"})", "Container p-web-1", "", "Started", "",
       S::Done},
      {R"({"id":"Network p_default","status":"Creating"})", "Network p_default", "", "Creating", "",
       S::Working},
      {R"({"id":"Network p_default","status":"Resource is still in use"})", "Network p_default", "",
       "Resource is still in use", "", S::Warning},
      {R"({"id":"web","status":"Built"})", "web", "", "Built", "", S::Done},
      // Pull events: the verb is the text, the detail is the status text.
      {R"({"id":"web","text":"Pulling"})", "web", "", "Pulling", "", S::Working},
      {R"({"id":"web","text":"Warning","status":"Get \"https://registry.example/v2/\": no such host"})",
       "web", "", "Warning", "Get \"https://registry.example/v2/\": no such host", S::Warning},
      {R"({"id":"4f4fb700ef54","parent_id":"web","text":"Downloading","status":"[==>   ] 1.2MB/3MB","current":1200000,"total":3000000,"percent":40})",
       "4f4fb700ef54", "web", "Downloading", "[==>   ] 1.2MB/3MB", S::Working, 1200000, 3000000,
       40},
      {R"({"id":"Container p-gone-1","status":"Error response from daemon: No such image: x:dev"})",
       "Container p-gone-1", "", "Error", "Error response from daemon: No such image: x:dev",
       S::Error},
  };
  // SCOPED_TRACE puts the input line into every failure message, so a failing case can be found
  // among the eight.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parseJSONProgressLine(c.line, JSONStatus::text);
    ASSERT_EQ(p.kind, Kind::event) << p.text;
    EXPECT_EQ(p.event.id, c.id);
    EXPECT_EQ(p.event.parent_id, c.parent);
    EXPECT_EQ(p.event.text, c.text);
    EXPECT_EQ(p.event.details, c.details);
    // The statuses are compared by their words rather than as enum values.
    EXPECT_EQ(statusWord(p.event.status), statusWord(c.status));
    EXPECT_EQ(p.event.current, c.current);
    EXPECT_EQ(p.event.total, c.total);
    EXPECT_EQ(p.event.percent, c.percent);
  }
}

// From Compose 5.0 the status is the state itself and the detail has its own key.
TEST(ParseJSONProgressLine, EventsFrom50) {
  // In the state form "status" already holds the state, so "Done" gives Done while "text" stays
  // the verb "Started".
  auto p = parseJSONProgressLine(R"({"id":"Container p-web-1","status":"Done","text":"Started"})",
                                 JSONStatus::state);
  ASSERT_EQ(p.kind, Kind::event);
  EXPECT_EQ(p.event.text, "Started");
  EXPECT_EQ(p.event.status, S::Done);
  // Here the detail comes from "details" rather than from "status", and the counts and the parent
  // pass through as given.
  p = parseJSONProgressLine(
      R"({"id":"a1","parent_id":"web","status":"Working","text":"Downloading","details":"1MB/2MB","current":1,"total":2,"percent":50})",
      JSONStatus::state);
  ASSERT_EQ(p.kind, Kind::event);
  EXPECT_EQ(p.event.status, S::Working);
  EXPECT_EQ(p.event.details, "1MB/2MB");
  EXPECT_EQ(p.event.parent_id, "web");
  EXPECT_EQ(p.event.percent, 50);
  // A state of "Error" keeps its message in details.
  p = parseJSONProgressLine(R"({"id":"web","status":"Error","text":"Error","details":"boom"})",
                            JSONStatus::state);
  EXPECT_EQ(p.event.status, S::Error);
  EXPECT_EQ(p.event.details, "boom");
}

TEST(ParseJSONProgressLine, ErrorsWarningsAndOtherLines) {
  // An object with "error":true is an error whose text is the "message" value.
  auto e = parseJSONProgressLine(R"({"error":true,"message":"open /x/compose.yml: no such file"})",
                                 JSONStatus::text);
  EXPECT_EQ(e.kind, Kind::error);
  EXPECT_EQ(e.text, "open /x/compose.yml: no such file");
  // An interrupted run ends with an error event that says nothing.
  e = parseJSONProgressLine(R"({"error":true})", JSONStatus::text);
  EXPECT_EQ(e.kind, Kind::error);
  EXPECT_EQ(e.text, "");

  // A log record with level "warning" becomes a warning with only its "msg"; the time is dropped.
  auto w = parseJSONProgressLine(
      R"({"level":"warning","msg":"Found orphan containers","time":"2026-12-15T16:43:12Z"})",
      JSONStatus::text);
  EXPECT_EQ(w.kind, Kind::warning);
  EXPECT_EQ(w.text, "Found orphan containers");

  // Anything else is handed back unchanged as other: empty text, plain words, broken JSON, a JSON
  // array, an empty object and an object with keys this program does not know.
  for (std::string line : {"", "canceled", "unknown flag: --bogus", "{not json", "[1,2]", "{}",
                           R"({"dry-run":true})"}) {
    SCOPED_TRACE(line);
    auto o = parseJSONProgressLine(line, JSONStatus::text);
    EXPECT_EQ(o.kind, Kind::other);
    EXPECT_EQ(o.text, line);
  }
}

// Eight records give five events: the first vertex record has no "started" and adds nothing, the
// started one adds Working, the transfer adds one, and the completed, cached and failed records
// add one each.
TEST(BuildLogReader, StepsTransfersAndOutput) {
  BuildLogReader reader;
  BuildLogReader::Output out;
  // Announced, then started, with a transfer, output split across two records, then done.
  const std::string lines[] = {
      R"({"vertexes":[{"digest":"sha256:a","name":"[web 2/3] RUN make"}]})",
      R"({"vertexes":[{"digest":"sha256:a","name":"[web 2/3] RUN make","started":"2026-12-15T16:00:00Z"}]})",
      R"({"statuses":[{"id":"transferring context:","vertex":"sha256:a","name":"transferring","current":512,"total":2048,"timestamp":"t","started":"t"}]})",
      R"({"logs":[{"vertex":"sha256:a","stream":1,"data":"b25lCnR3","timestamp":"t"}]})",
      R"({"logs":[{"vertex":"sha256:a","stream":1,"data":"bwp0aHJlZQ==","timestamp":"t"}]})",
      R"({"vertexes":[{"digest":"sha256:a","name":"[web 2/3] RUN make","started":"t","completed":"t"}]})",
      R"({"vertexes":[{"digest":"sha256:b","name":"[web 3/3] COPY . /","started":"t","completed":"t","cached":true}]})",
      R"({"vertexes":[{"digest":"sha256:c","name":"[web] exporting to image","started":"t","completed":"t","error":"disk full"}]})",
  };
  // Every record here is a BuildKit object, so read must accept each one.
  for (const auto& l : lines) ASSERT_TRUE(reader.read(l, out)) << l;
  // finish flushes whatever output is still waiting for a line end.
  reader.finish(out);
  ASSERT_EQ(out.events.size(), 5u);
  const auto& started = out.events[0];
  EXPECT_EQ(started.id, "[web 2/3] RUN make");
  EXPECT_EQ(started.parent_id, "web");
  EXPECT_EQ(started.status, S::Working);
  EXPECT_EQ(started.text, "Building");
  // The place comes from the tag "2/3"; the percent is truncated, 2 * 100 / 3 = 66.
  EXPECT_EQ(started.current, 2);
  EXPECT_EQ(started.total, 3);
  EXPECT_EQ(started.percent, 66);
  const auto& transfer = out.events[1];
  EXPECT_EQ(transfer.id, "transferring context:");
  // A transfer's parent is the step named by its "vertex" digest, found through the names the
  // reader has kept.
  EXPECT_EQ(transfer.parent_id, "[web 2/3] RUN make");
  EXPECT_EQ(transfer.text, "transferring");
  EXPECT_EQ(transfer.current, 512);
  EXPECT_EQ(transfer.total, 2048);
  // 512 of 2048 bytes gives 25 percent.
  EXPECT_EQ(transfer.percent, 25);
  EXPECT_EQ(out.events[2].status, S::Done);
  EXPECT_EQ(out.events[2].text, "Built");
  EXPECT_EQ(out.events[3].text, "Cached");
  EXPECT_EQ(out.events[4].status, S::Error);
  EXPECT_EQ(out.events[4].details, "disk full");
  // The export step's tag "[web]" holds no place, so the counts stay zero even though the step
  // failed.
  EXPECT_EQ(out.events[4].current, 0);
  // The expected lines show that text cut between two records is joined before it is split at line
  // ends, and that each line carries the step's tag as prefix.
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"[web 2/3] one", "[web 2/3] two", "[web 2/3] three"}));

  // A separate Output, so the check below sees only what the refused lines would add.
  BuildLogReader::Output none;
  // read refuses a plain-log line, an empty line, JSON without BuildKit's keys and text that is no
  // JSON.
  for (std::string l : {"#5 [web 2/3] RUN make", "", "{\"other\":1}", "not json"}) {
    EXPECT_FALSE(reader.read(l, none)) << l;
  }
  EXPECT_TRUE(none.events.empty());
}

// BuildKit's plain log, as Compose 2.26 writes it on standard output, gives the same events:
// the service's build, each step with its place, and the step's output as lines.
TEST(BuildLogReader, PlainLogOfEnginesWithoutJson) {
  BuildLogReader reader;
  BuildLogReader::Output out;
  const std::string lines[] = {
      "#0 building with \"default\" instance using docker driver",
      "",
      "#1 [sms internal] load build definition from Dockerfile",
      "#1 transferring dockerfile: 143B done",
      "#1 DONE 0.2s",
      "#4 [sms build 1/3] FROM docker.io/qv-test/builder:local",
      "#4 CACHED",
      "#6 [sms build 2/3] RUN make",
      "#6 0.512 compiling",
      "#6 ERROR: executor failed running [/bin/sh -c make]: exit code 2",
  };
  // Every non-empty line is taken, even "#0 building ...", which names no step; only the empty
  // line is refused.
  for (const auto& l : lines) {
    bool read = reader.readPlain(l, out);
    EXPECT_EQ(read, !l.empty()) << l;
  }
  // true marks the run as failed, so the service event started by the first "sms" step must end as
  // Error.
  reader.finishPlain(true, out);
  struct Want {
    std::string id, parent, text;
    S status;
    std::int64_t current, total;
  };
  // The service "sms" starts once, at its first step; "[sms internal]" has no place and keeps 0 of
  // 0, while "[sms build 1/3]" gives 1 of 3.
  const std::vector<Want> want = {
      {"sms", "", "Building", S::Working, 0, 0},
      {"[sms internal] load build definition from Dockerfile", "sms", "Building", S::Working, 0, 0},
      {"[sms internal] load build definition from Dockerfile", "sms", "Built", S::Done, 0, 0},
      {"[sms build 1/3] FROM docker.io/qv-test/builder:local", "sms", "Building", S::Working, 1, 3},
      {"[sms build 1/3] FROM docker.io/qv-test/builder:local", "sms", "Cached", S::Done, 1, 3},
      {"[sms build 2/3] RUN make", "sms", "Building", S::Working, 2, 3},
      {"[sms build 2/3] RUN make", "sms", "Error", S::Error, 2, 3},
      {"sms", "", "Error", S::Error, 0, 0},
  };
  ASSERT_EQ(out.events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.events[i].id, want[i].id);
    EXPECT_EQ(out.events[i].parent_id, want[i].parent);
    EXPECT_EQ(out.events[i].text, want[i].text);
    EXPECT_EQ(out.events[i].status, want[i].status);
    EXPECT_EQ(out.events[i].current, want[i].current);
    EXPECT_EQ(out.events[i].total, want[i].total);
  }
  // The details are what follows "ERROR: " on the step's line.
  EXPECT_EQ(out.events[6].details, "executor failed running [/bin/sh -c make]: exit code 2");
  // An output line gets its step's tag as prefix and loses the elapsed time ("0.512"); "#0" has no
  // known step name and is passed on bare.
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"building with \"default\" instance using docker driver",
                                      "[sms internal] transferring dockerfile: 143B done",
                                      "[sms build 2/3] compiling"}));
  // A successful build ends its service "Built"; other text is no plain build log.
  BuildLogReader ok;
  BuildLogReader::Output done;
  // Another fresh reader, so no step or service of the failed run is carried over.
  ASSERT_TRUE(ok.readPlain("#2 [web 1/1] COPY . /", done));
  ok.finishPlain(false, done);
  EXPECT_EQ(done.events.back().id, "web");
  EXPECT_EQ(done.events.back().text, "Built");
  // Refused: text not starting with '#', a bare '#', a number that is not digits, a number with
  // nothing after it, and JSON.
  for (std::string l : {" Container x  Started", "#", "#x y", "#12", "{\"vertexes\":[]}"}) {
    EXPECT_FALSE(ok.readPlain(l, done)) << l;
  }
}

// --- the readers on output recorded from real runs -------------------------------------------

class Recorder : public EventProcessor {
 public:
  // Collects every event and message in arrival order, for the checks below.
  void event(const Event& e) override { events.push_back(e); }
  void message(std::string_view line) override { messages.emplace_back(line); }
  std::vector<Event> events;
  std::vector<std::string> messages;

  // True only when one event matches id, text and status together.
  bool has(const std::string& id, const std::string& text, S status) const {
    for (const auto& e : events) {
      if (e.id == id && e.text == text && e.status == status) return true;
    }
    return false;
  }
  // A substring match, so a line that carries a step prefix still counts.
  bool saidLine(const std::string& needle) const {
    for (const auto& m : messages) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

struct Recorded {
  Recorder progress;
  int status = 0;
  std::string error;  // what the reader gives as the error when the run failed
};

// Splits at '\n' and calls f for each piece; a final newline yields no empty last piece, while an
// empty line inside the text is passed on, so "a\n\nb" gives "a", "", "b".
void eachLine(const std::string& text, const std::function<void(std::string_view)>& f) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    f(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

// Feeds one recorded run (standard output first: the build log comes before the events that
// follow the build) through a reader of the version's format.
Recorded replay(const std::string& version, const std::string& run) {
  // Fixtures live under the source tree, one directory per version, holding run.status, run.stdout
  // and run.stderr.
  auto dir =
      std::filesystem::path(QV_SOURCE_DIR) / "tests/support/fixtures/compose-progress" / version;
  auto v = parseComposeVersion(version);
  EXPECT_TRUE(v);
  Recorded r;
  // The status file holds the exit code of the recorded run.
  r.status = std::stoi(testing::readFile(dir / (run + ".status")));
  // The message callback appends to the same list as Recorder::message, so every line the reader
  // passes on lands in one place.
  ProgressReader reader(progressFormatFor(*v), jsonStatusFor(*v), &r.progress,
                        [&r](std::string_view l) { r.progress.messages.emplace_back(l); });
  eachLine(testing::readFile(dir / (run + ".stdout")),
           [&](std::string_view l) { reader.stdoutLine(l); });
  eachLine(testing::readFile(dir / (run + ".stderr")),
           [&](std::string_view l) { reader.stderrLine(l); });
  // A non-zero exit code tells finish the run failed; what it returns is the error to show.
  r.error = reader.finish(r.status != 0);
  return r;
}

// A step's place comes from the tag in its name; a multi-stage build names the stage between the
// service and the place.
TEST(BuildLogReader, StepPlaceFromTheTag) {
  // An invalid place, such as 0/3, 4/3 or a non-number, leaves the counts at zero but still gives
  // the service as parent; an unclosed tag gives no parent.
  struct Case {
    std::string name, parent;
    std::int64_t current, total;
  };
  const Case cases[] = {
      {"[web 2/3] RUN make", "web", 2, 3},
      {"[sms build 2/5] RUN g++ -c a.cpp", "sms", 2, 5},
      {"[sms stage-1 1/1] COPY --from=build /tallix /app/tallix", "sms", 1, 1},
      {"[web internal] load build definition from Dockerfile", "web", 0, 0},
      {"[web] exporting to image", "web", 0, 0},
      {"[web build 0/3] RUN x", "web", 0, 0},
      {"[web build 4/3] RUN x", "web", 0, 0},
      {"[web build 2/x] RUN x", "web", 0, 0},
      {"[web 2/3 RUN x", "", 0, 0},
  };
  for (const auto& c : cases) {
    // A new reader per case, since a reader keeps the step names it has seen.
    BuildLogReader reader;
    BuildLogReader::Output out;
    // The vertex has "started", so exactly one Working event is expected.
    base::Json vertex = {{"digest", "sha256:a"}, {"name", c.name}, {"started", "t"}};
    base::Json doc = {{"vertexes", base::Json::array({vertex})}};
    ASSERT_TRUE(reader.read(doc.dump(), out)) << c.name;
    ASSERT_EQ(out.events.size(), 1u) << c.name;
    EXPECT_EQ(out.events[0].parent_id, c.parent) << c.name;
    EXPECT_EQ(out.events[0].current, c.current) << c.name;
    EXPECT_EQ(out.events[0].total, c.total) << c.name;
  }
}

TEST(RecordedProgress, VersionsPickTheirFormat) {
  // JSON progress begins at 2.29.1; 2.29.0 still gets plain, and a package suffix such as "-4" or
  // a leading "v" still parses.
  EXPECT_EQ(progressFormatFor(*parseComposeVersion("2.26.1-4")), ProgressFormat::plain);
  EXPECT_EQ(progressFormatFor(*parseComposeVersion("2.29.0")), ProgressFormat::plain);
  EXPECT_EQ(progressFormatFor(*parseComposeVersion("2.29.1")), ProgressFormat::json);
  EXPECT_EQ(progressFormatFor(*parseComposeVersion("2.40.3-3")), ProgressFormat::json);
  EXPECT_EQ(progressFormatFor(*parseComposeVersion("v5.0.0")), ProgressFormat::json);
  // The state form of "status" is chosen from 5.0; 2.40 still uses the text form.
  EXPECT_EQ(jsonStatusFor(*parseComposeVersion("2.40.3")), JSONStatus::text);
  EXPECT_EQ(jsonStatusFor(*parseComposeVersion("5.0.0")), JSONStatus::state);
}

TEST(RecordedProgress, UpWithBuildDownAndAgain) {
  // 2.26.1 exercises the plain format and 2.40.3 the JSON format on the same runs.
  for (std::string version : {"2.26.1", "2.40.3"}) {
    SCOPED_TRACE(version);
    auto up = replay(version, "up-build");
    ASSERT_EQ(up.status, 0);
    EXPECT_EQ(up.error, "");
    const auto& p = up.progress;
    EXPECT_TRUE(p.has("Network qvrecord_default", "Created", S::Done));
    EXPECT_TRUE(p.has("Container qvrecord-web-1", "Starting", S::Working));
    EXPECT_TRUE(p.has("Container qvrecord-web-1", "Started", S::Done));
    EXPECT_TRUE(p.has("Container qvrecord-idle-1", "Started", S::Done));
    // The build's own output reaches the user in both formats.
    EXPECT_TRUE(p.saidLine("built-step-output")) << ::testing::PrintToString(p.messages);
    EXPECT_TRUE(p.saidLine("second line"));
    // rfind with position 0 checks only whether the message begins with '{', that is, whether raw
    // JSON leaked through as a line.
    for (const auto& m : p.messages) {
      EXPECT_NE(m.rfind("{", 0), 0u) << "raw JSON shown as a message: " << m;
    }

    auto again = replay(version, "up-again");
    // A second up on running containers reports Running as Done.
    EXPECT_TRUE(again.progress.has("Container qvrecord-web-1", "Running", S::Done));
    auto down = replay(version, "down-volumes");
    EXPECT_TRUE(down.progress.has("Container qvrecord-web-1", "Removed", S::Done));
    EXPECT_TRUE(down.progress.has("Volume qvrecord_data", "Removed", S::Done));
    EXPECT_TRUE(down.progress.has("Network qvrecord_default", "Removed", S::Done));
  }

  // Compose 2.40 reports the build as events: each step with its number and the count of
  // steps, the context transfer with its bytes.
  auto up = replay("2.40.3", "up-build");
  // Each matching event overwrites the flag, so the last Done event of that step decides.
  bool step = false, transfer = false;
  for (const auto& e : up.progress.events) {
    if (e.id.rfind("[web 2/3] RUN echo built-step-output", 0) == 0 && e.status == S::Done) {
      // 2 of 3 gives 66 percent by truncation, as in the unit test above.
      step = e.parent_id == "web" && e.current == 2 && e.total == 3 && e.percent == 66;
    }
    // The context transfer is picked out by its byte count, and must be parented by the
    // load-context step and end as Done.
    if (e.id == "transferring context:" && e.current == 2000400) {
      transfer = e.parent_id == "[web internal] load build context" && e.status == S::Done;
    }
  }
  EXPECT_TRUE(step);
  EXPECT_TRUE(transfer);
  EXPECT_TRUE(up.progress.saidLine("[web 2/3] built-step-output"));
}

TEST(RecordedProgress, FailuresGiveTheEnginesError) {
  struct Case {
    std::string version, run, error;
  };
  // Each expected error is only the start of the message, since the engine may add more after it.
  const Case cases[] = {
      {"2.26.1", "build-fails",
       "failed to solve: executor failed running [/bin/sh -c echo about-to-fail && false]: exit "
       "code: 1"},
      {"2.40.3", "build-fails",
       "failed to solve: process \"/bin/sh -c echo about-to-fail && false\" did not complete "
       "successfully: exit code: 1"},
      {"2.26.1", "image-missing",
       "Error response from daemon: no such image: qvrecord-missing:dev: No such image: "
       "qvrecord-missing:dev"},
      {"2.40.3", "image-missing",
       "Error response from daemon: No such image: qvrecord-missing:dev"},
      {"2.26.1", "file-missing",
       "open /tmp/qv-progress-record/nonexistent.yml: no such file or directory"},
      {"2.40.3", "file-missing",
       "open /tmp/qv-progress-record/nonexistent.yml: no such file or directory"},
      {"2.26.1", "port-busy",
       "Error response from daemon: driver failed programming external connectivity on endpoint "
       "qvrecord-port-1"},
      {"2.40.3", "port-busy",
       "Error response from daemon: failed to set up container networking: driver failed "
       "programming external connectivity on endpoint qvrecord-port-1"},
      {"2.26.1", "interrupted", "canceled"},
      // Compose 2.40 ends an interrupted run with an error event that has no message.
      {"2.40.3", "interrupted", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.run);
    auto r = replay(c.version, c.run);
    EXPECT_NE(r.status, 0);
    // Compares only a prefix of the length of the expected text; an empty expectation makes that
    // check pass always, hence the exact check below.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
    }
    // The error must not also appear as a message line, or the user would see it twice.
    for (const auto& m : r.progress.messages) {
      EXPECT_TRUE(r.error.empty() || m != r.error) << "the error is also shown: " << m;
    }
  }
  // The failed build step is an event of its own in JSON form.
  auto failed = replay("2.40.3", "build-fails");
  bool stepFailed = false;
  for (const auto& e : failed.progress.events) {
    // The failing service "bad" has a two-step build, so its failed step must carry a total of 2.
    stepFailed = stepFailed || (e.status == S::Error && e.parent_id == "bad" && e.total == 2);
  }
  EXPECT_TRUE(stepFailed);
  // The step's own output before the failure still reaches the user.
  EXPECT_TRUE(failed.progress.saidLine("about-to-fail"));
}

}  // namespace
}  // namespace qv::dockercompose
