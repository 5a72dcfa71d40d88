/*
 * Checks the engine-answer decoders and request encoders against literal bodies: container
 * listings in both the status-text form and the Health-field form, exec create and inspect
 * answers, error bodies, and the exec and filter encodings. Each test feeds a fixed text and
 * compares the decoded fields or the encoded output. The exec body is parsed back with
 * base::parse_json, so its key order does not matter. The filter text is compared as an exact
 * string, so its key order does.
 */
#include "docker/types.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

namespace qv::docker {
namespace {

// An API 1.41 listing (health only in the status text) and an API 1.52 one (Health field).
TEST(DecodeContainerList, ReadsTheFieldsCallersUse) {
  // The six entries cover several cases: a slash-prefixed name with labels and two networks given
  // out of order; a link alias listed before the real name; null Labels; an exited container with
  // no health text; a Health of "none" next to "(healthy)" in the status; and a Health field with
  // no status suffix.
  const char* body = R"json([
    {"Id":"e525103bc83f","Names":["/qv-db-1"],"Image":"postgres:16",
     "Labels":{"com.docker.compose.project":"qv","com.docker.compose.service":"db"},
     "State":"running","Status":"Up 4 seconds (healthy)",
     "NetworkSettings":{"Networks":{"qv":{"Aliases":null},"other":{}}}},
    {"Id":"a1","Names":["/web/alias","/app-web-1"],"Labels":{},"State":"running",
     "Status":"Up 3 seconds (health: starting)","NetworkSettings":{"Networks":{}}},
    {"Id":"a2","Names":["/x"],"Labels":null,"State":"running","Status":"Up 5 seconds (unhealthy)"},
    {"Id":"a3","Names":["/y"],"State":"exited","Status":"Exited (3) 5 seconds ago"},
    {"Id":"a4","Names":["/z"],"State":"running","Status":"Up 1 second (healthy)",
     "Health":{"Status":"none","FailingStreak":0}},
    {"Id":"a5","Names":["/w"],"State":"running","Status":"Up 1 second",
     "Health":{"Status":"unhealthy","FailingStreak":3}}
  ])json";
  auto list = decodeContainerList(body);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 6u);
  const auto& db = (*list)[0];
  EXPECT_EQ(db.id, "e525103bc83f");
  EXPECT_EQ(db.name(), "qv-db-1");
  EXPECT_EQ(db.label("com.docker.compose.service"), "db");
  EXPECT_EQ(db.label("absent"), "");
  EXPECT_EQ(db.state, "running");
  EXPECT_EQ(db.health, "healthy");
  // The networks arrive as "qv" then "other" and come back sorted.
  EXPECT_EQ(db.networks, (std::vector<std::string>{"other", "qv"}));
  EXPECT_EQ((*list)[1].name(), "app-web-1");  // link aliases are not the container's name
  EXPECT_EQ((*list)[1].health, "starting");
  EXPECT_EQ((*list)[2].health, "unhealthy");
  EXPECT_TRUE((*list)[2].labels.empty());
  EXPECT_EQ((*list)[3].health, "");
  // A Health.Status of "none" decodes to the empty word, the same as a container without a check.
  EXPECT_EQ((*list)[4].health, "");  // the Health field wins over the status text
  EXPECT_EQ((*list)[5].health, "unhealthy");

  // An object where an array is expected (an engine error body) fails, as does non-JSON text;
  // neither yields an empty list.
  EXPECT_FALSE(decodeContainerList("{\"message\":\"x\"}"));
  EXPECT_FALSE(decodeContainerList("not json"));
}

TEST(DecodeExec, CreateInspectAndErrors) {
  auto id = decodeExecCreate(R"({"Id":"e55906ca032a"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "e55906ca032a");
  // An answer without "Id" is an error rather than an empty id.
  EXPECT_FALSE(decodeExecCreate("{}"));

  auto done = decodeExecInspect(R"({"ID":"e5","Running":false,"ExitCode":3,"Pid":1995})");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->running);
  EXPECT_EQ(done->exit_code, 3);
  // A null ExitCode leaves exit_code unset rather than 0, so an exec that has not ended differs
  // from one that exited with status 0.
  auto before = decodeExecInspect(R"({"ID":"e5","Running":false,"ExitCode":null,"Pid":0})");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->exit_code.has_value());

  EXPECT_EQ(decodeErrorMessage(R"({"message":"No such container: refcheck-nope"})"),
            "No such container: refcheck-nope");
  // The "too old" answer of some engines is plain text.
  EXPECT_EQ(decodeErrorMessage("client version 1.11 is too old.\n"),
            "client version 1.11 is too old.");
}

TEST(EncodeRequests, ExecConfigAndFilters) {
  ExecConfig cfg;
  cfg.cmd = {"sh", "-c", "cat"};
  cfg.attach_stdin = true;
  auto doc = base::parse_json(encodeExecConfig(cfg)).value;
  EXPECT_EQ(doc["Cmd"], base::Json::array({"sh", "-c", "cat"}));
  EXPECT_EQ(doc["AttachStdin"], true);
  EXPECT_EQ(doc["Tty"], false);
  EXPECT_FALSE(doc.contains("User"));  // the container's own user unless one is asked for

  ListOptions labels;
  labels.labels = {"a=b", "c"};
  EXPECT_EQ(encodeListFilters(labels), R"({"label":["a=b","c"]})");
  ListOptions port;
  port.publish = "5432";
  EXPECT_EQ(encodeListFilters(port), R"({"publish":["5432"]})");
  labels.publish = "5432";
  // With both set, the label filter comes before the publish filter in the encoded object.
  EXPECT_EQ(encodeListFilters(labels), R"({"label":["a=b","c"],"publish":["5432"]})");
}

}  // namespace
}  // namespace qv::docker
