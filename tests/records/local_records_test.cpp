// Whole-record commands over the screenshots and sessions tables.
#include <gtest/gtest.h>

#include "records_fixture.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kId = "6f1c2b8e-4d3a-4e5f-9a7b-1c2d3e4f5a6b";
constexpr const char* kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class LocalRecordsTest : public RecordsFixture {
 protected:
  json shot(const std::string& id, const std::string& capture_time, json extra = json::object()) {
    json s = {{"id", id}, {"capture_time", capture_time}, {"file_path", "/tmp/x.jpg"}};
    s.update(extra);
    return {{"screenshot", s}};
  }
};

TEST_F(LocalRecordsTest, UuidFormsAreAcceptedAndStoredCanonically) {
  std::string braced_upper = "{6F1C2B8E-4D3A-4E5F-9A7B-1C2D3E4F5A6B}";
  auto r = call("create_local_screenshot", shot(braced_upper, "2026-01-01T00:00:00Z"));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, braced_upper);  // the id as given
  EXPECT_EQ(scalar("SELECT id FROM screenshots"), kId);
  for (std::string form : {std::string(kId), std::string("6F1C2B8E4D3A4E5F9A7B1C2D3E4F5A6B"), braced_upper,
                           std::string("urn:uuid:") + kId}) {
    auto got = call("get_local_screenshot_cmd", {{"screenshotId", form}});
    ASSERT_TRUE(got.ok) << form << " " << got.value.dump();
    EXPECT_EQ(got.value["id"], kId) << form;
  }
  struct Bad {
    std::string text;
    std::string reason_start;
  };
  const Bad bad[] = {{"", "invalid length"},
                     {"6f1c2b8e-4d3a-4e5f-9a7b-1c2d3e4f5a6", "invalid length"},
                     {"6f1c2b8e-4d3a-4e5f-9a7b-1c2d3e4f5a6g", "invalid character"},
                     {"6f1c2b8e4-d3a-4e5f-9a7b-1c2d3e4f5a6b", "invalid group"},
                     {"urn:uuid:6f1c2b8e4d3a4e5f9a7b1c2d3e4f5a6b", "invalid length"}};
  for (const auto& b : bad) {
    EXPECT_EQ(error_of("get_local_screenshot_cmd", {{"screenshotId", b.text}})
                  .rfind("Invalid screenshot ID format: " + b.reason_start, 0),
              0u)
        << b.text;
    EXPECT_EQ(error_of("create_local_screenshot", shot(b.text, "2026-01-01T00:00:00Z"))
                  .rfind("Invalid screenshot ID format: " + b.reason_start, 0),
              0u);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM screenshots"), "1");
}

TEST_F(LocalRecordsTest, TimesAreStoredAsUtcTextInTheShortestForm) {
  const std::pair<const char*, const char*> table[] = {
      {"2026-05-01T14:30:00+02:00", "2026-05-01T12:30:00+00:00"},
      {"2026-05-01T12:30:00.5Z", "2026-05-01T12:30:00.500+00:00"},
      {"2026-05-01T12:30:00.000Z", "2026-05-01T12:30:00+00:00"},
      {"2026-05-01T12:30:00.000001-01:00", "2026-05-01T13:30:00.000001+00:00"},
      {"2026-05-01T12:30:00.123456789Z", "2026-05-01T12:30:00.123456789+00:00"},
  };
  for (auto [given, stored] : table) {
    ASSERT_TRUE(call("create_local_screenshot", shot(kId, given)).ok) << given;
    EXPECT_EQ(scalar("SELECT capture_time FROM screenshots"), stored) << given;
    EXPECT_EQ(call("get_local_screenshot_cmd", {{"screenshotId", kId}}).value["capture_time"], stored);
  }
  for (const char* bad : {"2026-05-01T12:30:00", "2026-05-01", "yesterday", "2026-13-01T00:00:00Z", ""})
    EXPECT_EQ(error_of("create_local_screenshot", shot(kId, bad)).rfind("Invalid capture_time format: ", 0), 0u) << bad;
  // A bad time and a bad session id: only the time is reported.
  EXPECT_EQ(
      error_of("create_local_screenshot", shot(kId, "nope", {{"session_id", "nope"}})).rfind("Invalid capture_time", 0),
      0u);
  EXPECT_EQ(error_of("create_local_screenshot", shot(kId, "2026-05-01T12:30:00Z", {{"session_id", "nope"}}))
                .rfind("Invalid session_id format: invalid length", 0),
            0u);
}

TEST_F(LocalRecordsTest, UpsertReplacesTheRecordColumnsAndKeepsTheRest) {
  insert_capture(kId, "2026-01-01T00:00:00+00:00", "/old.jpg", "'timer-1'", "4", "'2026-01-01T00:01:00+00:00'");
  exec("UPDATE screenshots SET synced = TRUE, remote_id = 'r1'");
  ASSERT_TRUE(call("create_local_screenshot", shot(kId, "2026-01-02T00:00:00Z")).ok);
  EXPECT_EQ(scalar("SELECT quote(open_windows) || quote(monitor_count) || file_path || capture_time FROM screenshots"),
            "NULLNULL/tmp/x.jpg2026-01-02T00:00:00+00:00");
  EXPECT_EQ(scalar("SELECT synced || retry_count || timer_id || key_presses || mouse_clicks || mouse_scrolls || "
                   "capture_group_id || monitor_index || monitor_name || remote_id FROM screenshots"),
            "14timer-1321group-10HDMI-1r1");
  ASSERT_TRUE(call("create_local_screenshot",
                   shot(kId, "2026-01-02T00:00:00Z", {{"open_windows", {"A", "B \"q\""}}, {"monitor_count", 2}}))
                  .ok);
  EXPECT_EQ(scalar("SELECT open_windows || monitor_count FROM screenshots"), R"(["A","B \"q\""]2)");
}

TEST_F(LocalRecordsTest, SessionIdMustNameASession) {
  auto err = error_of("create_local_screenshot", shot(kId, "2026-01-01T00:00:00Z", {{"session_id", kSession}}));
  EXPECT_EQ(err,
            "Recoverable: failed to create/update local screenshot (table/schema may be unavailable): error "
            "returned from database: (code: 787) FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM screenshots"), "0");
  exec(std::string("INSERT INTO sessions (id, start_time) VALUES ('") + kSession + "', 't')");
  ASSERT_TRUE(call("create_local_screenshot",
                   shot(kId, "2026-01-01T00:00:00Z", {{"session_id", "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"}}))
                  .ok);
  auto list = call("get_screenshots_by_session_cmd", {{"sessionId", kSession}});
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].dump(), ordered_json({{"id", kId},
                                                {"session_id", kSession},
                                                {"capture_time", "2026-01-01T00:00:00+00:00"},
                                                {"file_path", "/tmp/x.jpg"},
                                                {"monitor_count", nullptr},
                                                {"open_windows", nullptr},
                                                {"synced", nullptr},
                                                {"retry_count", nullptr},
                                                {"last_retry_at", nullptr}})
                                      .dump());
}

TEST_F(LocalRecordsTest, SingleRowRuleFailsOnUnreadableFieldsInOrder) {
  exec(std::string("INSERT INTO sessions (id, start_time) VALUES ('") + kSession + "', 't')");
  auto put = [&](const std::string& id, const std::string& capture, const std::string& path,
                 const std::string& windows) {
    exec("INSERT INTO screenshots (id, session_id, capture_time, file_path, open_windows) VALUES ('" + id + "', '" +
         kSession + "', " + capture + ", " + path + ", " + windows + ")");
  };
  put("00000000-0000-4000-8000-000000000001", "'2026-01-01T00:00:02+00:00'", "'/a'", "'[\"x\",\"y\"]'");
  put("00000000-0000-4000-8000-000000000002", "'2026-01-01T00:00:01+00:00'", "'/b'", "'[\"x\",1]'");
  auto list = call("get_screenshots_by_session_cmd", {{"sessionId", kSession}});
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 2u);  // newest first
  EXPECT_EQ(list.value[0]["open_windows"], ordered_json({"x", "y"}));
  EXPECT_EQ(list.value[1]["open_windows"], nullptr);
  put("00000000-0000-4000-8000-000000000003", "'garbage'", "X'00'", "NULL");
  EXPECT_EQ(error_of("get_screenshots_by_session_cmd", {{"sessionId", kSession}}),
            "Failed to get capture_time: input contains invalid characters");
  EXPECT_EQ(error_of("get_local_screenshot_cmd", {{"screenshotId", "00000000-0000-4000-8000-000000000003"}}),
            "Failed to get capture_time: input contains invalid characters");
  put("00000000-0000-4000-8000-000000000004", "'2026-01-01T00:00:00+00:00'", "X'00'", "NULL");
  EXPECT_EQ(error_of("get_local_screenshot_cmd", {{"screenshotId", "00000000-0000-4000-8000-000000000004"}})
                .rfind("Failed to get file_path: mismatched types", 0),
            0u);
  EXPECT_EQ(call("get_local_screenshot_cmd", {{"screenshotId", "00000000-0000-4000-8000-000000000009"}}).value,
            nullptr);
  EXPECT_EQ(call("get_screenshots_by_session_cmd", {{"sessionId", "00000000-0000-4000-8000-000000000009"}}).value,
            ordered_json::array());
}

TEST_F(LocalRecordsTest, UnsyncedListUsesTheQueueRuleAndTheBackOff) {
  EXPECT_EQ(call("get_unsynced_screenshots_cmd").value, ordered_json::array());
  insert_capture("b-captured", "2026-01-01T00:00:02+00:00", "/b", "NULL");
  insert_capture("a-waiting", "2026-01-01T00:00:01+00:00", "/a", "'timer-1'", "2", "'" + ago(100) + "'");
  insert_capture("c-given-up", "2026-01-01T00:00:00+00:00", "/c", "'timer-1'", "30");
  insert_capture("d-29-due", "2026-01-01T00:00:03+00:00", "/d", "'timer-1'", "29", "'" + ago(1800) + "'");
  insert_capture("e-bad-time", "garbage", "/e", "'timer-1'", "NULL", "X'00'");
  exec("INSERT INTO screenshots (id, capture_time, file_path) VALUES ('f-blob-path', 'z', X'00')");
  exec("INSERT INTO screenshots (id, capture_time, file_path, synced) VALUES ('g-synced', 'z', '/g', TRUE)");
  auto r = call("get_unsynced_screenshots_cmd");
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(r.value.size(), 3u) << r.value.dump();
  EXPECT_EQ(r.value[0].dump(), ordered_json({{"id", "b-captured"},
                                             {"session_id", ""},
                                             {"capture_time", "2026-01-01T00:00:02+00:00"},
                                             {"file_path", "/b"},
                                             {"monitor_count", 1},
                                             {"open_windows", {"Editor"}},
                                             {"synced", false},
                                             {"retry_count", 0},
                                             {"last_retry_at", ""}})
                                   .dump());
  EXPECT_EQ(r.value[1]["id"], "d-29-due");
  EXPECT_EQ(r.value[1]["retry_count"], 29);
  EXPECT_EQ(r.value[2]["id"], "e-bad-time");
  EXPECT_EQ(r.value[2]["capture_time"], "garbage");
  EXPECT_EQ(r.value[2]["last_retry_at"], nullptr);
  now += std::chrono::seconds(21);  // a-waiting: 120 s after its last failure
  EXPECT_EQ(call("get_unsynced_screenshots_cmd").value[0]["id"], "a-waiting");
}

TEST_F(LocalRecordsTest, RecordArgumentsAreCheckedBeforeTheCommandRuns) {
  EXPECT_EQ(error_of("create_local_screenshot", {{"screenshot", {{"file_path", "x"}}}}),
            "invalid args `screenshot` for command `create_local_screenshot`: missing field `id`");
  EXPECT_EQ(error_of("create_local_screenshot", {{"screenshot", {{"id", kId}, {"file_path", "x"}}}}),
            "invalid args `screenshot` for command `create_local_screenshot`: missing field `capture_time`");
  EXPECT_EQ(error_of("create_local_screenshot", shot(kId, "2026-01-01T00:00:00Z", {{"monitor_count", 4294967296LL}})),
            "invalid args `screenshot` for command `create_local_screenshot`: invalid value: integer `4294967296`, "
            "expected i32 in field `monitor_count`");
  // Past the signed 64-bit range: refused, not wrapped to -1.
  EXPECT_EQ(error_of("create_local_screenshot",
                     shot(kId, "2026-01-01T00:00:00Z", {{"monitor_count", 18446744073709551615ULL}})),
            "invalid args `screenshot` for command `create_local_screenshot`: invalid type: integer "
            "`18446744073709551615`, expected i64 in field `monitor_count`");
  EXPECT_EQ(error_of("create_local_screenshot", shot(kId, "2026-01-01T00:00:00Z", {{"open_windows", {"a", 1}}})),
            "invalid args `screenshot` for command `create_local_screenshot`: invalid type: integer `1`, expected a "
            "string in field `open_windows`");
  EXPECT_EQ(error_of("create_local_screenshot", {{"screenshot", {kId, nullptr, "2026-01-01T00:00:00Z"}}}),
            "invalid args `screenshot` for command `create_local_screenshot`: invalid length 3, expected struct "
            "LocalScreenshot with 9 elements");
  auto r = call("create_local_screenshot",
                {{"screenshot", {kId, nullptr, "2026-01-01T00:00:00Z", "/p", 2, {"w"}, true, 3, "ignored"}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(scalar("SELECT file_path || monitor_count || open_windows || synced || retry_count FROM screenshots"),
            "/p2[\"w\"]00");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM screenshots"), "1");
}

// ---- sessions ----

TEST_F(LocalRecordsTest, SessionsAreCreatedUpsertedAndRead) {
  json s = {{"id", "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"}, {"start_time", "2026-05-01T10:00:00+02:00"}};
  auto r = call("create_local_session", {{"session", s}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, s["id"]);
  auto got = call("get_local_session_cmd", {{"sessionId", kSession}});
  EXPECT_EQ(got.value.dump(), ordered_json({{"id", kSession},
                                            {"start_time", "2026-05-01T08:00:00+00:00"},
                                            {"end_time", nullptr},
                                            {"key_press_count", nullptr},
                                            {"mouse_click_count", nullptr},
                                            {"synced", nullptr}})
                                  .dump());
  s = {{"id", kSession},
       {"start_time", "2030-01-01T00:00:00Z"},
       {"end_time", "2026-05-01T09:00:00.25Z"},
       {"key_press_count", 5},
       {"mouse_click_count", 6}};
  ASSERT_TRUE(call("create_local_session", {{"session", s}}).ok);
  EXPECT_EQ(scalar("SELECT start_time || ' ' || end_time || ' ' || key_press_count || mouse_click_count FROM sessions"),
            "2026-05-01T08:00:00+00:00 2026-05-01T09:00:00.250+00:00 56");
  // Leaving the end and the counts out clears them: the session runs again.
  ASSERT_TRUE(
      call("create_local_session", {{"session", {{"id", kSession}, {"start_time", "2026-05-01T08:00:00Z"}}}}).ok);
  EXPECT_EQ(scalar("SELECT quote(end_time) || quote(key_press_count) || synced FROM sessions"), "NULLNULL0");

  EXPECT_EQ(error_of("create_local_session", {{"session", {{"id", "x"}, {"start_time", "bad"}}}})
                .rfind("Invalid session ID format: ", 0),
            0u);
  EXPECT_EQ(error_of("create_local_session", {{"session", {{"id", kSession}, {"start_time", "bad"}}}})
                .rfind("Invalid start_time format: ", 0),
            0u);
  EXPECT_EQ(error_of("create_local_session",
                     {{"session", {{"id", kSession}, {"start_time", "2026-05-01T08:00:00Z"}, {"end_time", "x"}}}})
                .rfind("Invalid end_time format: ", 0),
            0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "1");
  EXPECT_EQ(call("get_local_session_cmd", {{"sessionId", "00000000-0000-4000-8000-000000000009"}}).value, nullptr);
}

TEST_F(LocalRecordsTest, SessionUpdatesTakeOnlyValuesOfTheirType) {
  exec(std::string("INSERT INTO sessions (id, start_time, end_time, key_press_count, mouse_click_count) VALUES ('") +
       kSession + "', '2026-05-01T08:00:00+00:00', 'E', 10, 20)");
  auto state = [&] {
    return scalar("SELECT end_time || '|' || key_press_count || '|' || mouse_click_count FROM sessions");
  };
  struct Case {
    json updates;
    std::string after;
  };
  const Case cases[] = {
      {{{"end_time", 5}}, "E|10|20"},
      {{{"key_press_count", 3.0}}, "E|10|20"},
      {{{"key_press_count", "7"}}, "E|10|20"},
      {json::array(), "E|10|20"},
      {"text", "E|10|20"},
      {nullptr, "E|10|20"},
      {{{"key_press_count", -1}}, "E|-1|20"},
      {{{"mouse_click_count", 4294967297LL}}, "E|-1|1"},
      {{{"mouse_click_count", 18446744073709551615ULL}}, "E|-1|1"},
      {{{"end_time", "2026-05-01T12:00:00+01:00"}, {"other", 1}}, "2026-05-01T11:00:00+00:00|-1|1"},
  };
  for (const auto& c : cases) {
    auto r = call("update_local_session_cmd", {{"sessionId", kSession}, {"updates", c.updates}});
    ASSERT_TRUE(r.ok) << c.updates.dump() << " " << r.value.dump();
    EXPECT_EQ(state(), c.after) << c.updates.dump();
  }
  EXPECT_EQ(error_of("update_local_session_cmd", {{"sessionId", kSession}, {"updates", {{"end_time", "soon"}}}})
                .rfind("Invalid end_time format: ", 0),
            0u);
  EXPECT_EQ(error_of("update_local_session_cmd", {{"sessionId", kSession}}),
            "invalid args `updates` for command `update_local_session_cmd`: command update_local_session_cmd missing "
            "required key updates");
  EXPECT_TRUE(call("update_local_session_cmd",
                   {{"sessionId", "00000000-0000-4000-8000-000000000009"}, {"updates", {{"key_press_count", 1}}}})
                  .ok);
  EXPECT_EQ(state(), "2026-05-01T11:00:00+00:00|-1|1");
}

TEST_F(LocalRecordsTest, UnsyncedSessionsAreTheEndedOnesNewestFirst) {
  EXPECT_EQ(call("get_unsynced_sessions_cmd").value, ordered_json::array());
  exec(
      "INSERT INTO sessions (id, start_time, end_time, key_press_count) VALUES "
      "('s1', '2026-01-01T00:00:00+00:00', 'e1', 1), ('s2', '2026-01-02T00:00:00+00:00', 'e2', NULL), "
      "('s3', '2026-01-03T00:00:00+00:00', NULL, NULL)");
  auto r = call("get_unsynced_sessions_cmd");
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].dump(), ordered_json({{"id", "s2"},
                                             {"start_time", "2026-01-02T00:00:00+00:00"},
                                             {"end_time", "e2"},
                                             {"key_press_count", nullptr},
                                             {"mouse_click_count", nullptr},
                                             {"synced", false}})
                                   .dump());
  // Only the exact stored text matches: the id is not put into canonical form.
  exec(std::string("INSERT INTO sessions (id, start_time, end_time) VALUES ('") + kSession + "', 't', 'e')");
  EXPECT_TRUE(call("mark_session_synced_cmd", {{"sessionId", "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"}}).ok);
  EXPECT_EQ(call("get_unsynced_sessions_cmd").value.size(), 3u);
  EXPECT_TRUE(call("mark_session_synced_cmd", {{"sessionId", "s2"}}).ok);
  EXPECT_TRUE(call("mark_session_synced_cmd", {{"sessionId", "none"}}).ok);
  r = call("get_unsynced_sessions_cmd");
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[1]["id"], "s1");
  exec("UPDATE sessions SET end_time = X'00' WHERE id = 's1'");
  EXPECT_EQ(error_of("get_unsynced_sessions_cmd").rfind("Failed to get end_time: mismatched types", 0), 0u);
}

// A database opened without its schema: every command fails with its own text and the
// database's report of the missing table.
TEST(RecordsWithoutSchema, EveryCommandNamesTheMissingTable) {
  RecordingApp app;
  auto pool = core::db::Pool::connect(core::db::PoolSettings{},
                                      "sqlite:" + (app.data_dir() / "bare.db").string() + "?mode=rwc");
  records::register_records_sql_functions(*pool);
  core::CommandTable table;
  records::register_records_commands(table);
  auto run = [&](const std::string& name, json args) {
    std::promise<std::string> p;
    auto f = p.get_future();
    table.dispatch(name, std::move(args), core::CommandContext{core::AppState::create(pool), app.handle(), {}},
                   [&](bool ok, nlohmann::ordered_json v) { p.set_value(ok ? "ok" : v.get<std::string>()); });
    return f.get();
  };
  const std::string missing_shots = "error returned from database: (code: 1) no such table: screenshots";
  const std::string missing_sessions = "error returned from database: (code: 1) no such table: sessions";
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"create_local_screenshot",
       {{"screenshot", {{"id", kId}, {"capture_time", "2026-01-01T00:00:00Z"}, {"file_path", "p"}}}},
       "Recoverable: failed to create/update local screenshot (table/schema may be unavailable): " + missing_shots},
      {"get_local_screenshot_cmd",
       {{"screenshotId", kId}},
       "Recoverable: failed to fetch local screenshot (table/schema may be unavailable): " + missing_shots},
      {"get_screenshots_by_session_cmd",
       {{"sessionId", kId}},
       "Recoverable: failed to fetch screenshots by session (table/schema may be unavailable): " + missing_shots},
      {"get_unsynced_screenshots_cmd", json::object(),
       "Recoverable: failed to fetch local screenshots (table/schema may be unavailable): " + missing_shots},
      {"get_screenshot_data",
       {{"id", kId}},
       "Recoverable: failed to fetch screenshot from local DB (table/schema may be unavailable): " + missing_shots},
      {"get_latest_screenshot_data",
       {{"timerId", "t"}},
       "Recoverable: failed to fetch latest timer screenshot from local DB (table/schema may be unavailable): " +
           missing_shots},
      {"get_latest_screenshot_data",
       {{"timerId", ""}},
       "Recoverable: failed to fetch latest screenshot from local DB (table/schema may be unavailable): " +
           missing_shots},
      {"get_unsynced_screenshot_batch_cmd", json::object(), "Failed to fetch unsynced screenshots: " + missing_shots},
      {"mark_screenshot_synced_cmd", {{"screenshotId", "x"}}, "Failed to fetch screenshot path: " + missing_shots},
      {"create_local_session",
       {{"session", {{"id", kId}, {"start_time", "2026-01-01T00:00:00Z"}}}},
       "Failed to create/update session: " + missing_sessions},
      {"update_local_session_cmd",
       {{"sessionId", kId}, {"updates", json::object()}},
       "Failed to update session: " + missing_sessions},
      {"get_local_session_cmd", {{"sessionId", kId}}, "Failed to fetch session: " + missing_sessions},
      {"get_unsynced_sessions_cmd", json::object(), "Failed to fetch unsynced sessions: " + missing_sessions},
      {"mark_session_synced_cmd", {{"sessionId", "x"}}, "Failed to mark session as synced: " + missing_sessions},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.args), c.error) << c.name;
}

}  // namespace
}  // namespace tarnu::testing
