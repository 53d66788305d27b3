// The records commands as the page reaches them: through the program's whole command table,
// on the task runner, with replies that keep their key order.
#include <gtest/gtest.h>

#include "app/command_registry.hpp"
#include "records_fixture.hpp"

namespace tarnu::testing {

using ordered_json = nlohmann::ordered_json;
namespace {

TEST(CommandReplies, KeepTheKeyOrderTheBodyBuilt) {
  RecordingApp app;
  core::CommandTable table;
  table.add("ordered", core::Mode::Sync, [](const core::Args&, core::CommandContext&) -> ordered_json {
    ordered_json o = ordered_json::object();
    o["zeta"] = 1;
    o["alpha"] = 2;
    return o;
  });
  std::string dumped;
  table.dispatch("ordered", nlohmann::json::object(),
                 core::CommandContext{core::AppState::create(nullptr), app.handle(), {}},
                 [&](bool, ordered_json v) { dumped = v.dump(); });
  EXPECT_EQ(dumped, R"({"zeta":1,"alpha":2})");
}

TEST_F(RecordsFixture, TheProgramsCommandTableServesTheBatchEndToEnd) {
  core::CommandTable table = app::build_command_table({});
  for (const char* name :
       {"get_screenshot_data", "get_latest_screenshot_data", "create_local_screenshot", "get_local_screenshot_cmd",
        "get_screenshots_by_session_cmd", "get_unsynced_screenshots_cmd", "get_screenshot_upload_data_cmd",
        "record_screenshot_upload_failure_cmd", "get_unsynced_screenshot_batch_cmd",
        "mark_screenshot_synced_with_remote_cmd", "mark_screenshot_synced_cmd", "cleanup_old_screenshots_cmd",
        "create_local_session", "update_local_session_cmd", "get_local_session_cmd", "get_unsynced_sessions_cmd",
        "mark_session_synced_cmd"})
    EXPECT_TRUE(table.contains(name)) << name;

  auto p = write_file("20260101_120000_u_m0.jpg", "jpeg");
  insert_capture("shot-1", "2026-01-01T12:00:00+00:00", p.string());
  auto run = [&](const std::string& name, nlohmann::json args) {
    std::promise<std::pair<bool, std::string>> done;
    auto f = done.get_future();
    EXPECT_TRUE(table.dispatch(name, std::move(args),
                               core::CommandContext{core::AppState::create(pool), app.handle(), {}},
                               [&](bool ok, ordered_json v) {
                                 done.set_value({ok, v.dump()});
                               }));
    return f.get();
  };
  auto [ok, reply] = run("get_unsynced_screenshot_batch_cmd", nlohmann::json::object());
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply,
            R"([{"id":"shot-1","file_data_base64":"anBlZw==","file_name":"20260101_120000_u_m0.jpg",)"
            R"("mime_type":"image/jpeg","monitor_count":1,"capture_group_id":"group-1","monitor_index":0,)"
            R"("monitor_name":"HDMI-1","open_windows":["Editor"],"session_id":null,"timer_id":"timer-1",)"
            R"("capture_time":"2026-01-01T12:00:00+00:00","key_presses":3,"mouse_clicks":2,"mouse_scrolls":1}])");
  EXPECT_EQ(run("mark_screenshot_synced_with_remote_cmd", {{"screenshotId", "shot-1"}, {"remoteId", "r-1"}}),
            std::make_pair(true, std::string("null")));
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(run("get_unsynced_screenshot_batch_cmd", nlohmann::json::object()),
            std::make_pair(true, std::string("[]")));
}

}  // namespace
}  // namespace tarnu::testing
