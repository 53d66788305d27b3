#include <gtest/gtest.h>

#include "common/json_text.hpp"

namespace tarnu::common {
namespace {

TEST(JsonText, ReadsBackAsTheSameValue) {
  const nlohmann::json values[] = {
      nullptr,
      true,
      -12,
      18446744073709551615ull,
      1.5,
      "",
      "plain",
      "quote \" backslash \\ slash / tab \t newline \n cr \r bell \x07 nul-free \x1f",
      "ünïcödé ✓ 😀 \xe2\x80\xa8",
      nlohmann::json::array({1, "two", nlohmann::json::object({{"k\"ey", {nullptr, false}}})}),
      nlohmann::json::object(),
      std::string(300000, 'A'),
  };
  for (const auto& v : values) {
    std::string text = to_json_text(v);
    EXPECT_EQ(nlohmann::json::parse(text), v) << text.substr(0, 80);
  }
}

// Command replies are ordered_json: the page must get the keys in the order the command built
// them, at every depth, and the writer's text must match the library's own.
TEST(JsonText, KeepsTheKeyOrderOfOrderedReplies) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["zeta"] = 1;
  inner["alpha"] = "\xff";
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["id"] = "x";
  reply["file_data_base64"] = "";
  reply["capture_group_id"] = nullptr;
  reply["open_windows"] = nlohmann::ordered_json::array({inner});
  EXPECT_EQ(to_json_text(reply),
            "{\"id\":\"x\",\"file_data_base64\":\"\",\"capture_group_id\":null,"
            "\"open_windows\":[{\"zeta\":1,\"alpha\":\"\xEF\xBF\xBD\"}]}");
  std::string appended = "[";
  append_json(appended, reply);
  EXPECT_EQ(appended, "[" + to_json_text(reply));
  // A plain json value keeps its sorted order.
  EXPECT_EQ(to_json_text(nlohmann::json(reply)).rfind("{\"capture_group_id\":null,", 0), 0u);
}

TEST(JsonText, ReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xc3", "\xEF\xBF\xBD"},                                                  // cut sequence
      {"\xe0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(nlohmann::json::parse(to_json_text(c.in)), c.out);
}

}  // namespace
}  // namespace tarnu::common

namespace tarnu::common {
namespace {

std::string nested_text(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

nlohmann::json nested_value(std::size_t depth) {
  nlohmann::json v = nlohmann::json::array();
  for (std::size_t i = 1; i < depth; ++i) v = nlohmann::json::array({std::move(v)});
  return v;
}

TEST(JsonReading, KeepsWhatFitsTheLimitAndLeavesOutWhatNestsDeeper) {
  struct Case {
    std::string text;
    std::size_t limit;
    nlohmann::json value;
    bool too_deep;
  };
  const Case cases[] = {
      {"1", 0, 1, false},
      {"[]", 0, nullptr, true},
      {nested_text(3, "7"), 3, nlohmann::json::parse(nested_text(3, "7")), false},
      {nested_text(4, "7"), 3, nlohmann::json::parse("[[[null]]]"), true},
      // Only the deep branch goes; its siblings and what follows stay.
      {R"({"a":[[[1]]],"b":[2],"c":{"d":{}}})", 3, nlohmann::json::parse(R"({"a":[[null]],"b":[2],"c":{"d":{}}})"),
       true},
      {R"([{"k":[{"x":1}]},3])", 3, nlohmann::json::parse(R"([{"k":[null]},3])"), true},
  };
  for (const auto& c : cases) {
    JsonReading r = read_json_text(c.text, c.limit);
    EXPECT_EQ(r.error, "") << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.too_deep, c.too_deep) << c.text;
  }
  // A million levels are read without recursion and without keeping them.
  JsonReading deep = read_json_text(R"({"id":1,"args":)" + nested_text(1000000) + "}");
  EXPECT_EQ(deep.error, "");
  EXPECT_TRUE(deep.too_deep);
  EXPECT_EQ(deep.value.at("id"), 1);
  EXPECT_FALSE(nested_deeper_than(deep.value, kMaxJsonDepth));
}

TEST(JsonReading, ReportsTextThatIsNotJsonAndKeepsWhatCameBefore) {
  for (const char* text : {"", "nope", "{\"a\":1", "{\"a\":1}x", "[1,]", "\"\\x\"", "{\"a\":\"\xff\"}"}) {
    JsonReading r = read_json_text(text);
    EXPECT_EQ(r.error.rfind("invalid JSON at byte ", 0), 0u) << text;
  }
  JsonReading cut = read_json_text(R"({"id":7,"cmd":"x","args":{"v":)" + nested_text(500000));
  EXPECT_NE(cut.error, "");
  EXPECT_EQ(cut.value.at("id"), 7);
  EXPECT_EQ(cut.value.at("cmd"), "x");
}

// JavaScript strings may hold half a surrogate pair; JSON.stringify writes it as an escape
// that no UTF-8 text can hold.
TEST(JsonReading, ReadsLoneSurrogateEscapesAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    nlohmann::json value;
  };
  const Case cases[] = {
      {R"("\ud800")", fffd},
      {R"("\uDC00")", fffd},
      {R"("a\ud800b\udfffc")", "a" + fffd + "b" + fffd + "c"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
      {R"("\\\ud800")", "\\" + fffd},
      {R"({"\ud800":1,"v":"\u00e9"})", {{fffd, 1}, {"v", "\xC3\xA9"}}},
      {R"("\ud800)", nullptr},  // still not JSON: the string never ends
  };
  for (const auto& c : cases) {
    JsonReading r = read_json_text(c.text);
    if (c.value.is_null()) {
      EXPECT_NE(r.error, "") << c.text;
      continue;
    }
    EXPECT_EQ(r.error, "") << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
  }
}

TEST(JsonReading, MeasuresNestingWithoutRecursion) {
  EXPECT_FALSE(nested_deeper_than(nlohmann::json("text"), 0));
  EXPECT_TRUE(nested_deeper_than(nlohmann::json::array(), 0));
  EXPECT_FALSE(nested_deeper_than(nested_value(kMaxJsonDepth)));
  EXPECT_TRUE(nested_deeper_than(nested_value(kMaxJsonDepth + 1)));
  nlohmann::json wide = nlohmann::json::object();
  for (int i = 0; i < 1000; ++i) wide[std::to_string(i)] = nested_value(i % 10 + 1);
  wide["deep"] = {{"x", nested_value(kMaxJsonDepth)}};
  EXPECT_TRUE(nested_deeper_than(wide));
  EXPECT_FALSE(nested_deeper_than(wide, kMaxJsonDepth + 2));
  EXPECT_TRUE(nested_deeper_than(nested_value(1000000)));
  EXPECT_TRUE(nested_deeper_than(nlohmann::ordered_json(nested_value(kMaxJsonDepth + 1))));
}

}  // namespace
}  // namespace tarnu::common
