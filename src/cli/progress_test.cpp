/*
 * Checks the progress renderers against parsed engine lines and hand-built events. It covers the
 * exact JSON and plain lines, whole lines under concurrent writers, and the live display's
 * in-place redraw driven by a fake clock. It also checks that display rows stay inside the
 * terminal width, which renderer each terminal setup gets, and when the environment asks for plain
 * output.
 */
#include "cli/progress.hpp"

#include "cli/root.hpp"
#include "tests/fakes/world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

namespace qv::cli {
namespace {

using dockercompose::Event;
using dockercompose::EventStatus;
using dockercompose::parseProgressLine;

// Real lines of the engine's plain output, and what qv prints for each.
TEST(ProgressRendering, EngineLinesToJSONAndPlain) {
  struct Case {
    std::string engine;
    std::string json;
    std::string plain;
  };
  const Case cases[] = {
      {" Network qv  Creating", R"({"id":"Network qv","status":"Working","text":"Creating"})",
       " Network qv Creating "},
      {" Container qv-db-1  Started",
       R"({"id":"Container qv-db-1","status":"Done","text":"Started"})",
       " Container qv-db-1 Started "},
      {" Volume \"qv_data\"  Creating",
       R"({"id":"Volume \"qv_data\"","status":"Working","text":"Creating"})",
       " Volume \"qv_data\" Creating "},
      {" Network qv  Resource is still in use",
       R"({"id":"Network qv","status":"Warning","text":"Resource is still in use"})",
       " Network qv Resource is still in use "},
      {" Container qv-db-1  Error while Stopping",
       R"({"id":"Container qv-db-1","status":"Error","text":"Error while Stopping"})",
       " Container qv-db-1 Error while Stopping "},
      {" web Error Get \"https://r.example/v2/?a=1&b=<2>\": no such host",
       R"({"id":"web","status":"Error","text":"Error","details":"Get \"https://r.example/v2/?a=1\u0026b=\u003c2\u003e\": no such host"})",
       " web Error Get \"https://r.example/v2/?a=1&b=<2>\": no such host"},
  };
  // Each engine line is parsed once and rendered both ways.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto e = parseProgressLine(c.engine);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(eventJSONLine(*e), c.json + "\n");
    EXPECT_EQ(eventPlainLine(*e), c.plain + "\n");
  }
}

TEST(ProgressRendering, JSONKeysInOrderAndLeftOutWhenEmpty) {
  Event e;
  e.id = "sha256:abc";
  e.parent_id = "db";
  e.status = EventStatus::Working;
  e.text = "Downloading";
  e.details = "[=>  ]";
  e.current = 1024;
  e.total = 4096;
  e.percent = 25;
  EXPECT_EQ(eventJSONLine(e),
            R"({"id":"sha256:abc","parent_id":"db","status":"Working","text":"Downloading",)"
            R"("details":"[=\u003e  ]","current":1024,"total":4096,"percent":25})"
            "\n");
  // An event holding only a status keeps just that key in JSON and three spaces in the plain line.
  Event bare;
  bare.status = EventStatus::Done;
  EXPECT_EQ(eventJSONLine(bare), "{\"status\":\"Done\"}\n");
  EXPECT_EQ(eventPlainLine(bare), "   \n");
}

// The writers are called from several engine threads: every line must come out whole, and
// the JSON writer keeps the engine's other lines off standard output.
TEST(ProgressRendering, WritersKeepLinesWholeAcrossThreads) {
  std::ostringstream jsonOut, jsonErr, plainErr;
  JSONEventWriter json(jsonOut, jsonErr);
  PlainEventWriter plain(plainErr);
  // 4 threads × 300 events give 1200 distinct ids; messages at i = 0, 50, …, 250 give 6 per
  // thread, 24 lines in all.
  constexpr int kThreads = 4, kEvents = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        Event e;
        e.id = "Container p-web-" + std::to_string(t) + "-" + std::to_string(i);
        e.status = EventStatus::Done;
        e.text = "Started";
        json.event(e);
        plain.event(e);
        if (i % 50 == 0) json.message("warning from thread " + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  std::istringstream in(jsonOut.str());
  for (std::string l; std::getline(in, l);) {
    // Every line on standard output must be a whole event line, so no message or other event got
    // mixed into it.
    ASSERT_EQ(l.rfind("{\"id\":\"Container p-web-", 0), 0u) << l;
    // 35 is the length of the expected closing suffix.
    ASSERT_EQ(l.substr(l.size() - 35), "\",\"status\":\"Done\",\"text\":\"Started\"}") << l;
    seen.insert(l);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEvents));
  std::string messages = jsonErr.str();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), kThreads * 6);

  seen.clear();
  std::istringstream pin(plainErr.str());
  for (std::string l; std::getline(pin, l);) {
    ASSERT_EQ(l.rfind(" Container p-web-", 0), 0u) << l;
    ASSERT_EQ(l.substr(l.size() - 9), " Started ") << l;
    seen.insert(l);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEvents));
}

// The live display redraws its whole frame in place: back over the lines it drew, then the
// title with the finished count and one row per resource with its elapsed time.
TEST(ProgressRendering, InteractiveDisplayRedrawsInPlace) {
  std::ostringstream err;
  // Time moves only when the test advances `now`, so the elapsed times are exact.
  auto t0 = std::chrono::steady_clock::time_point{};
  auto now = t0;
  // Width 50 and fd -1, so the terminal is never asked for its size.
  InteractiveDisplay display(err, -1, 50, [&] { return now; });
  display.start("Running");
  display.event(*parseProgressLine(" Network qv  Creating"));
  now += std::chrono::milliseconds(300);
  display.event(*parseProgressLine(" Network qv  Created"));
  display.event(*parseProgressLine(" Container qv-db-1  Starting"));
  now += std::chrono::milliseconds(1500);
  err.str("");
  // Two rows and the title make drawn_ 3; Network is done and the container is still starting,
  // hence 1/2.
  display.message("time=\"x\" level=warning msg=\"orphans\"");
  std::string afterMessage = err.str();
  err.str("");
  display.event(*parseProgressLine(" Container qv-db-1  Started"));
  std::string last = err.str();
  err.str("");
  display.done(true);

  // The warning goes above the frame, which is drawn again below it.
  EXPECT_EQ(afterMessage.rfind("\x1b[3F\x1b[J"
                               "time=\"x\" level=warning msg=\"orphans\"\n",
                               0),
            0u)
      << afterMessage;
  EXPECT_NE(afterMessage.find("[+] Running 1/2"), std::string::npos) << afterMessage;

  // The message drew 3 lines again, hence ESC[3F. The title turns blue at 2/2. Network took 300
  // ms; the container began at 300 ms and finished at 1800 ms, giving 1.5s. Both ids are padded to
  // 17 columns.
  std::string want =
      "\x1b[3F"
      "\x1b[2K\x1b[34m[+] Running 2/2\x1b[0m\n"
      "\x1b[2K \x1b[32m✔\x1b[0m Network qv        Created                 0.3s\n"
      "\x1b[2K \x1b[32m✔\x1b[0m Container qv-db-1 Started                 1.5s\n";
  EXPECT_EQ(last, want);
  // done's output, captured after the last clear, must restore the cursor.
  EXPECT_NE(err.str().find("\x1b[?25h"), std::string::npos) << "the cursor is shown again";
}

TEST(ProgressRendering, InteractiveRowsNeverWrap) {
  std::ostringstream err;
  // No clock is passed, so the real clock runs; the long error row has to be cut.
  InteractiveDisplay display(err, -1, 30);
  display.start("Running");
  display.event(*parseProgressLine(
      " web Error Get \"https://registry.example/v2/\": dial tcp: lookup registry.example"));
  std::istringstream in(err.str());
  for (std::string l; std::getline(in, l);) {
    auto plain = l;
    // Each escape sequence is removed from ESC through its first final letter, leaving only the
    // visible text.
    for (size_t p; (p = plain.find('\x1b')) != std::string::npos;) {
      size_t end = plain.find_first_of("mKJFlh", p + 2);
      plain.erase(p, end - p + 1);
    }
    size_t cols = 0;
    // Columns are counted the same way columnsOf counts them.
    for (unsigned char c : plain) cols += (c & 0xC0) != 0x80;
    // Strictly under 30, because one column is kept free.
    EXPECT_LT(cols, 30u) << l;
  }
}

}  // namespace
}  // namespace qv::cli

namespace qv::cli {
namespace {

// Which renderer a run gets: JSON with --json; the live display only where progress goes, on
// standard error, to a terminal that may be redrawn; plain lines everywhere else.
TEST(ProgressRendering, RendererFollowsStandardErrorAndPlainRequests) {
  enum class Kind { json, live, plain };
  struct Case {
    const char* what;
    bool json, outTTY, errTTY, plain;
    Kind want;
  };
  const Case cases[] = {
      {"both terminals", false, true, true, false, Kind::live},
      {"stderr to a file (qv up 2>log)", false, true, false, false, Kind::plain},
      {"stdout to a file, stderr a terminal", false, false, true, false, Kind::live},
      {"NO_COLOR or TERM=dumb", false, true, true, true, Kind::plain},
      {"--json at a terminal", true, true, true, false, Kind::json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = newRootCommand();
    Command& up = *root->findChild("up");
    up.lookupMutable("json")->b = c.json;
    std::ostringstream out, err;
    // The case flags fill the terminal's out, err and plain-output fields; the streams are string
    // buffers.
    base::Terminal term{out, err, -1, c.outTTY, c.errTTY, false, c.plain};
    fakes::World world;
    Invocation inv{term, world, {}, up, {}};
    dockercompose::Settings settings;
    // The option is applied to fresh settings, then the progress processor it set is inspected.
    eventProcessor(inv)(settings);
    auto* p = settings.progress.get();
    ASSERT_NE(p, nullptr);
    // dynamic_cast tells which renderer was built; Kind{-1} stands for none of them.
    Kind got = dynamic_cast<JSONEventWriter*>(p)      ? Kind::json
               : dynamic_cast<InteractiveDisplay*>(p) ? Kind::live
               : dynamic_cast<PlainEventWriter*>(p)   ? Kind::plain
                                                      : Kind{-1};
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want));
  }
}

TEST(ProgressRendering, PlainOutputIsAskedForByNoColorOrDumbTerminal) {
  struct Case {
    std::map<std::string, std::string> env;
    bool plain;
  };
  // An empty NO_COLOR is no request, any other value is, and TERM=dumb is one too.
  const Case cases[] = {
      {{}, false},
      {{{"TERM", "xterm-256color"}}, false},
      {{{"NO_COLOR", ""}}, false},  // set but empty: no request
      {{{"NO_COLOR", "1"}}, true},
      {{{"NO_COLOR", "0"}}, true},  // any value counts
      {{{"TERM", "dumb"}}, true},
      {{{"TERM", "xterm"}, {"NO_COLOR", "yes"}}, true},
  };
  for (const auto& c : cases) {
    // A failure names the first variable of its case.
    EXPECT_EQ(base::plain_output(base::mapEnvironment(c.env)), c.plain)
        << (c.env.empty() ? "" : c.env.begin()->first);
  }
}

}  // namespace
}  // namespace qv::cli
