/*
 * Tests parseProgressLine against the lines Compose prints with plain progress. One table pairs
 * each line with the id, text, details and status it must split into, and a second table lists
 * lines that must give no event at all. Statuses are compared through the words statusWord returns
 * for them.
 */
#include "dockercompose/progress.hpp"

#include <gtest/gtest.h>

namespace qv::dockercompose {
namespace {

using S = EventStatus;

// One expected parse: the raw line, the three fields the event must carry, and its status.
// parent_id and current are not listed because every case expects them to be empty and zero.
struct LineCase {
  std::string line;
  std::string id, text, details;
  EventStatus status;
};

// Lines as the Compose v2 command line prints them with plain progress.
TEST(ParseProgressLine, RealComposeLines) {
  // Two layouts appear. In the first, a kind and a name are separated from the text by two spaces,
  // and id keeps both words, as in "Container refcheck1-web-1" with text "Started". In the second,
  // a one-word id is followed by one space and a text such as Error, Warning or Downloading, and
  // what follows becomes details. Trailing spaces and a trailing carriage return never end up in
  // text. An unknown text ending in -ing counts as Working, and any other unknown text counts as
  // Done.
  const LineCase cases[] = {
      {" Network refcheck1_default  Creating", "Network refcheck1_default", "Creating", "",
       S::Working},
      {" Network refcheck1_default  Created", "Network refcheck1_default", "Created", "", S::Done},
      {" Volume \"refcheck8_data\"  Creating", "Volume \"refcheck8_data\"", "Creating", "",
       S::Working},
      {" Volume refcheck8_data  Removed", "Volume refcheck8_data", "Removed", "", S::Done},
      {" Container refcheck1-web-1  Starting", "Container refcheck1-web-1", "Starting", "",
       S::Working},
      {" Container refcheck1-web-1  Started", "Container refcheck1-web-1", "Started", "", S::Done},
      {" Container refcheck1-web-1  Running", "Container refcheck1-web-1", "Running", "", S::Done},
      {" Container refcheck1-web-1  Recreate", "Container refcheck1-web-1", "Recreate", "",
       S::Working},
      {" Container refcheck1-web-1  Recreated", "Container refcheck1-web-1", "Recreated", "",
       S::Done},
      {" Container refcheck7-db-1  Waiting", "Container refcheck7-db-1", "Waiting", "", S::Working},
      {" Container refcheck7-db-1  Healthy", "Container refcheck7-db-1", "Healthy", "", S::Done},
      {" Container refcheck7-db-1  Error", "Container refcheck7-db-1", "Error", "", S::Error},
      {" Container refcheck8-s-1  Stopping", "Container refcheck8-s-1", "Stopping", "", S::Working},
      {" Container refcheck8-s-1  Removed", "Container refcheck8-s-1", "Removed", "", S::Done},
      {" Network refcheck3_default  Resource is still in use", "Network refcheck3_default",
       "Resource is still in use", "", S::Warning},
      {" Container refcheck4b-both-1  Error while Stopping", "Container refcheck4b-both-1",
       "Error while Stopping", "", S::Error},
      {" missing Pulling ", "missing", "Pulling", "", S::Working},
      {" missing Error Get \"https://registry.example/v2/\": dial tcp: no such host", "missing",
       "Error", "Get \"https://registry.example/v2/\": dial tcp: no such host", S::Error},
      {" both Warning Get \"https://registry.example/v2/\": timeout", "both", "Warning",
       "Get \"https://registry.example/v2/\": timeout", S::Warning},
      {" 4f4fb700ef54 Downloading [==>     ]  1.2MB/3MB", "4f4fb700ef54", "Downloading",
       "[==>     ]  1.2MB/3MB", S::Working},
      {" 4f4fb700ef54 Pull complete ", "4f4fb700ef54", "Pull complete", "", S::Done},
      {" web Skipped - Image is already being pulled by api ", "web",
       "Skipped - Image is already being pulled by api", "", S::Done},
      // Texts this program does not know: a verb in -ing form is still going on.
      {" Container p-web-1  Frobnicating", "Container p-web-1", "Frobnicating", "", S::Working},
      {" Container p-web-1  Frobnicated", "Container p-web-1", "Frobnicated", "", S::Done},
      {" Container p-web-1  Started\r", "Container p-web-1", "Started", "", S::Done},
  };
  // SCOPED_TRACE names the line in any failure message. If a line yields no event, ASSERT_TRUE
  // returns from the test body before e is dereferenced, so the cases after it are not checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parseProgressLine(c.line);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->text, c.text);
    EXPECT_EQ(e->details, c.details);
    EXPECT_EQ(statusWord(e->status), statusWord(c.status));
    // Every plain line in the table must come back with no parent and a zero progress count.
    EXPECT_EQ(e->parent_id, "");
    EXPECT_EQ(e->current, 0);
  }
}

// None of these lines may yield an event: blank lines, a key=value warning, a daemon error, a
// capitalised warning sentence, indented or #-numbered build output, a single word, and a kind
// with a name but no text after it.
TEST(ParseProgressLine, LinesThatAreNoEvents) {
  const std::string lines[] = {
      "",
      " ",
      "time=\"2026-12-15T10:23:09Z\" level=warning msg=\"Found orphan containers\"",
      "Error response from daemon: no such image: refcheck1-web: No such image",
      "Warning: No resource found to remove for project \"refcheck8\".",
      "  indented build output",
      "#5 [web 1/2] FROM docker.io/library/bb:local",
      "canceled",
      " Container p-web-1",
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    EXPECT_FALSE(parseProgressLine(l).has_value());
  }
}

}  // namespace
}  // namespace qv::dockercompose
