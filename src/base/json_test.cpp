/*
 * Checks encode_json byte for byte against Go's layouts, both compact and indented. It runs the
 * string-escaping cases, and checks that parse_json reports failures without the library's prefix.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

TEST(EncodeJson, MatchesGoLayoutsByteForByte) {
  // ordered_json keeps insertion order, which the expected strings rely on.
  Json doc = Json::object();
  doc["name"] = "a<b>&c";
  doc["list"] = Json::array({1, "x"});
  doc["empty_list"] = Json::array();
  doc["empty_obj"] = Json::object();
  doc["nested"] = Json{{"k", true}, {"n", nullptr}};

  EXPECT_EQ(encode_json(doc, -1),
            R"({"name":"a\u003cb\u003e\u0026c","list":[1,"x"],"empty_list":[],"empty_obj":{},)"
            R"("nested":{"k":true,"n":null}})");
  EXPECT_EQ(encode_json(doc, 2),
            "{\n  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n  \"list\": [\n    1,\n    \"x\"\n  ],\n"
            "  \"empty_list\": [],\n  \"empty_obj\": {},\n  \"nested\": {\n    \"k\": true,\n"
            "    \"n\": null\n  }\n}");
  // Each nesting level adds four more spaces, and closing brackets return to their parent's depth.
  EXPECT_EQ(encode_json(Json::array({Json::object({{"a", 1}})}), 4),
            "[\n    {\n        \"a\": 1\n    }\n]");
}

TEST(EncodeJson, EscapesStringsAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(encode_json(Json(c.in), -1), c.want) << c.in;
}

TEST(ParseJson, ReportsErrorsWithoutTheLibraryPrefix) {
  auto ok = parse_json(R"({"a": [1, 2]})");
  EXPECT_TRUE(ok.error.empty());
  // The value is read only after error came back empty.
  EXPECT_EQ(ok.value["a"][1], 2);
  auto bad = parse_json("{x");
  EXPECT_FALSE(bad.error.empty());
  EXPECT_EQ(bad.error.find("[json.exception"), std::string::npos) << bad.error;
}

}  // namespace
}  // namespace qv::base
