// Image URLs of recorded screenshots, and the path rules the queue shares.
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "core/telemetry.hpp"
#include "records/image_urls.hpp"
#include "records/row_reading.hpp"
#include "records_fixture.hpp"

namespace tarnu::testing {
namespace {

using nlohmann::ordered_json;

TEST(ImageUrlRule, AbsoluteUrlsStayAndRelativeOnesGetTheBase) {
  struct Case {
    const char* stored;
    const char* want;
  };
  const Case cases[] = {
      {"https://cdn.example/a.jpg", "https://cdn.example/a.jpg"},
      {"http://cdn.example/a.jpg", "http://cdn.example/a.jpg"},
      {"/files/a.jpg", "http://base:4000/files/a.jpg"},
      {"files/a.jpg", "http://base:4000files/a.jpg"},
      {"", "http://base:4000"},
      {"HTTPS://cdn.example/a.jpg", "http://base:4000HTTPS://cdn.example/a.jpg"},
      {"http:/one-slash", "http://base:4000http:/one-slash"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(records::absolute_image_url(c.stored, "http://base:4000", "http://other/graphql"), c.want) << c.stored;
}

TEST(ImageUrlRule, BaseFallsBackToTheGraphqlUrlWithoutItsPath) {
  EXPECT_EQ(records::backend_base_url("", "https://api.example/graphql"), "https://api.example");
  EXPECT_EQ(records::backend_base_url("", "https://x/graphql/v1/graphql"), "https://x/v1");
  EXPECT_EQ(records::absolute_image_url("https://abs", "", ""), "https://abs");  // no base needed
  for (auto graphql : {"", "/graphql"}) {
    try {
      records::absolute_image_url("/a.jpg", "", graphql);
      ADD_FAILURE() << "no base from '" << graphql << "'";
    } catch (const core::db::DataError& e) {
      EXPECT_STREQ(e.what(), "BACKEND_URL not set");
    }
  }
}

TEST_F(RecordsFixture, ScreenshotDataFindsTheRowByItsCanonicalId) {
  const std::string id = "6f1c2b8e-4d3a-4e5f-9a7b-1c2d3e4f5a6b";
  insert_capture(id, "2026-01-01T00:00:00+00:00", "/p");
  EXPECT_EQ(error_of("get_screenshot_data", {{"id", "6F1C2B8E4D3A4E5F9A7B1C2D3E4F5A6B"}}),
            "Screenshot " + id + " has no image_url");
  exec("UPDATE screenshots SET image_url = '/files/a.jpg'");
  EXPECT_EQ(call("get_screenshot_data", {{"id", "{6F1C2B8E-4D3A-4E5F-9A7B-1C2D3E4F5A6B}"}}).value,
            std::string(build::kBackendUrl) + "/files/a.jpg");
  exec("UPDATE screenshots SET image_url = X'00'");
  EXPECT_EQ(error_of("get_screenshot_data", {{"id", id}}).rfind("Failed to get image_url column: mismatched types", 0),
            0u);
  EXPECT_EQ(error_of("get_screenshot_data", {{"id", "00000000-0000-4000-8000-00000000000A"}}),
            "Screenshot with ID 00000000-0000-4000-8000-00000000000a not found");
  EXPECT_EQ(error_of("get_screenshot_data", {{"id", "not-a-uuid"}}), "Invalid UUID format");
  auto crumbs = core::current_breadcrumbs();
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back().category, "screenshot");
  EXPECT_EQ(crumbs.back().message, "Fetching screenshot data for ID: not-a-uuid");
  EXPECT_EQ(crumbs.back().level, core::TelemetryLevel::Debug);
}

TEST_F(RecordsFixture, LatestScreenshotDataPerTimerOrOverall) {
  EXPECT_EQ(error_of("get_latest_screenshot_data", {{"timerId", ""}}), "No screenshots found in database");
  insert_capture("a", "2026-01-01T00:00:01+00:00", "/a", "'timer-1'");
  insert_capture("b", "2026-01-01T00:00:02+00:00", "/b", "'timer-2'");
  exec("UPDATE screenshots SET image_url = 'https://cdn/' || id");
  EXPECT_EQ(call("get_latest_screenshot_data", {{"timerId", ""}}).value, "https://cdn/b");
  EXPECT_EQ(call("get_latest_screenshot_data", {{"timerId", "timer-1"}}).value, "https://cdn/a");
  EXPECT_EQ(error_of("get_latest_screenshot_data", {{"timerId", "tm"}}), "No screenshots found in database");
  exec("UPDATE screenshots SET image_url = NULL WHERE id = 'b'");
  EXPECT_EQ(error_of("get_latest_screenshot_data", {{"timerId", ""}}), "Latest screenshot has no image_url");
  EXPECT_EQ(core::current_breadcrumbs().back().message, "Fetching latest screenshot data");
}

TEST(PathRules, FileNameAndExtensionFollowThePlatformRules) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"/data/shots/a.jpg", "a.jpg", "jpg"},
      {"a.tar.gz", "a.tar.gz", "gz"},
      {"/data/shots/", "shots", std::nullopt},
      {"/data/shots/.", "shots", std::nullopt},
      {"/data/shots/..", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {".hidden", ".hidden", std::nullopt},
      {"/x/.hidden.png", ".hidden.png", "png"},
      {"name.", "name.", ""},
      {"noext", "noext", std::nullopt},
      {"dir//b.PNG", "b.PNG", "PNG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(records::path_extension(c.path), c.ext) << c.path;
  }
}

TEST(PathRules, Utf8Validation) {
  EXPECT_TRUE(records::is_valid_utf8("plain é 日本 🙂"));
  for (std::string bad : {std::string("\xC3\x28"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                          std::string("\xF4\x90\x80\x80"), std::string("\xE2\x82")})
    EXPECT_FALSE(records::is_valid_utf8(bad));
}

}  // namespace
}  // namespace tarnu::testing
