#include <gtest/gtest.h>

#include "platform/webview/json_text.hpp"

namespace tarnu::platform {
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
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xc3", "\xEF\xBF\xBD"},                            // cut sequence
      {"\xe0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(nlohmann::json::parse(to_json_text(c.in)), c.out);
}

}  // namespace
}  // namespace tarnu::platform
