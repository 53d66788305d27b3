// remap_screenshot_timer_id_cmd against a real database file, through the command table.
#include <thread>

#include "core/logging.hpp"
#include "timer/mirror_fixture.hpp"
#include "timer/timer_remap.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::json;

constexpr const char* kClient = "c1c1c1c1-0000-4000-8000-000000000001";
constexpr const char* kServer = "srv-42";

// An offline timer with three screenshots (one already retried five times and one synced),
// a screenshot of another timer, and a server row the capture cycle partly knows.
void seed(MirrorDb& db, bool server_row = true) {
  db.exec(R"sql(
    INSERT INTO users (id) VALUES ('u1');
    INSERT INTO team_members (id, "userId", "organizationId", "status", "isArchive") VALUES ('m1', 'u1', 'org-1', 'active', false);
    INSERT INTO timers (id, "userId", "memberId", "organizationId", "startTime", "endTime", "totalSeconds",
                        "status", "note", "taskId", "updatedAt") VALUES
      ('c1c1c1c1-0000-4000-8000-000000000001', 'u1', 'm1', 'org-1', '2024-01-01T08:00:00+00:00',
       '2024-01-01T09:00:00+00:00', 3600, 'ACTIVE', 'offline note', 'task-1', '2024-01-01T09:00:00+00:00'),
      ('other', 'u1', 'm1', 'org-1', NULL, NULL, 1, 'STOPPED', NULL, NULL, NULL);
    INSERT INTO screenshots (id, capture_time, file_path, timer_id, retry_count, last_retry_at, synced) VALUES
      ('s1', '2024-01-01T08:10:00+00:00', '/tmp/s1.jpg', 'c1c1c1c1-0000-4000-8000-000000000001', 0, NULL, false),
      ('s2', '2024-01-01T08:20:00+00:00', '/tmp/s2.jpg', 'c1c1c1c1-0000-4000-8000-000000000001', 5,
       '2024-01-01T08:30:00+00:00', false),
      ('s3', '2024-01-01T08:30:00+00:00', '/tmp/s3.jpg', 'c1c1c1c1-0000-4000-8000-000000000001', 1, NULL, true),
      ('s4', '2024-01-01T08:40:00+00:00', '/tmp/s4.jpg', 'other', 2, '2024-01-01T08:45:00+00:00', false);
  )sql");
  if (server_row)
    db.exec(
        "INSERT INTO timers (id, \"startTime\", \"status\") VALUES ('srv-42', '2024-01-01T07:59:00+00:00', 'STOPPED')");
}

CallResult remap(MirrorDb& db, json client, json server) {
  return db.call("remap_screenshot_timer_id_cmd",
                 {{"clientTimerId", std::move(client)}, {"serverTimerId", std::move(server)}});
}

// The log lines of a scope, for the one info line the remap writes.
class LogRecorder {
 public:
  LogRecorder() {
    core::log::install({std::make_shared<core::log::CallbackSink>([this](const std::string& line, core::log::Level) {
      std::lock_guard lk(m_);
      lines_.push_back(line);
    })});
  }
  ~LogRecorder() { core::log::uninstall(); }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(RemapTimerId, MovesScreenshotsFillsOnlyEmptyServerColumnsAndIsIdempotent) {
  MirrorDb db;
  seed(db);
  LogRecorder logs;

  auto r = remap(db, kClient, kServer);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json(3));
  EXPECT_TRUE(r.value.is_number_unsigned());

  EXPECT_EQ(
      db.plain().rows("SELECT id, \"userId\", \"memberId\", \"organizationId\", \"startTime\", \"endTime\", "
                      "\"totalSeconds\", \"status\", \"note\", \"taskId\", \"updatedAt\" FROM timers ORDER BY id"),
      (std::vector<std::string>{
          "other|u1|m1|org-1|<null>|<null>|1|STOPPED|<null>|<null>|<null>",
          // Start and status were the server row's own; task and update time are not carried.
          "srv-42|u1|m1|org-1|2024-01-01T07:59:00+00:00|2024-01-01T09:00:00+00:00|3600|STOPPED|offline "
          "note|<null>|<null>",
      }));
  EXPECT_EQ(db.screenshots(), (std::vector<std::string>{
                                  "s1|srv-42|0|<null>|0",
                                  "s2|srv-42|0|<null>|0",
                                  "s3|srv-42|0|<null>|1",
                                  "s4|other|2|2024-01-01T08:45:00+00:00|0",
                              }));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("[tarnu_desktop][INFO] Repointed 3 screenshot(s) from offline timer "
                         "c1c1c1c1-0000-4000-8000-000000000001 to server timer srv-42"))
      << lines[0];

  auto timers_after = db.timers();
  auto again = remap(db, kClient, kServer);
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value, json(0));
  EXPECT_EQ(db.timers(), timers_after);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(
      logs.lines()[1].ends_with("Repointed 0 screenshot(s) from offline timer "
                                "c1c1c1c1-0000-4000-8000-000000000001 to server timer srv-42"));
}

// Given a user, the remap moves that user's screenshots and the timer's unowned ones (which
// become the user's); another user's rows under the same id stay, and so does the offline row
// they name. Without a user every row moves, as before.
TEST(RemapTimerId, AUserMovesOnlyTheirOwnAndUnownedScreenshots) {
  MirrorDb db;
  seed(db);
  db.exec("UPDATE screenshots SET user_id = CASE id WHEN 's1' THEN 'u1' WHEN 's2' THEN 'u2' ELSE NULL END");
  auto r = db.call("remap_screenshot_timer_id_cmd",
                   {{"clientTimerId", kClient}, {"serverTimerId", kServer}, {"userId", "u1"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json(2));
  EXPECT_EQ(db.plain().rows("SELECT id, timer_id, quote(user_id), retry_count FROM screenshots ORDER BY id"),
            (std::vector<std::string>{
                "s1|srv-42|'u1'|0",
                "s2|c1c1c1c1-0000-4000-8000-000000000001|'u2'|5",
                "s3|srv-42|'u1'|0",
                "s4|other|NULL|2",
            }));
  EXPECT_EQ(db.plain().rows("SELECT id FROM timers WHERE id = 'c1c1c1c1-0000-4000-8000-000000000001'").size(), 1u);
  // The other user's own remap then moves theirs and retires the offline row.
  r = db.call("remap_screenshot_timer_id_cmd",
              {{"clientTimerId", kClient}, {"serverTimerId", "srv-43"}, {"userId", "u2"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json(1));
  EXPECT_EQ(db.plain().rows("SELECT id FROM timers WHERE id = 'c1c1c1c1-0000-4000-8000-000000000001'").size(), 0u);
  EXPECT_FALSE(
      db.call("remap_screenshot_timer_id_cmd", {{"clientTimerId", kClient}, {"serverTimerId", kServer}, {"userId", ""}})
          .ok);
}

// An offline timer booked as two entries: each takes the screenshots taken before the next
// one began, and the last takes the rest; the offline row stays until nothing names it.
TEST(RemapTimerId, CapturedBeforeMovesOnlyTheEarlierScreenshots) {
  MirrorDb db;
  seed(db);
  auto first = db.call(
      "remap_screenshot_timer_id_cmd",
      {{"clientTimerId", kClient}, {"serverTimerId", "srv-a"}, {"capturedBefore", "2024-01-01T08:20:00.000Z"}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value, json(1));
  EXPECT_EQ(db.plain().rows("SELECT id FROM timers WHERE id = 'c1c1c1c1-0000-4000-8000-000000000001'").size(), 1u);
  auto rest = remap(db, kClient, "srv-b");
  ASSERT_TRUE(rest.ok) << rest.value;
  EXPECT_EQ(rest.value, json(2));
  EXPECT_EQ(db.plain().rows("SELECT id, timer_id FROM screenshots ORDER BY id"),
            (std::vector<std::string>{"s1|srv-a", "s2|srv-b", "s3|srv-b", "s4|other"}));
  EXPECT_EQ(db.plain().rows("SELECT id FROM timers WHERE id = 'c1c1c1c1-0000-4000-8000-000000000001'").size(), 0u);
  EXPECT_FALSE(db.call("remap_screenshot_timer_id_cmd",
                       {{"clientTimerId", kClient}, {"serverTimerId", "srv-a"}, {"capturedBefore", "yesterday"}})
                   .ok);
}

TEST(RemapTimerId, UnknownClientIdLeavesABareServerRow) {
  MirrorDb db;
  seed(db, /*server_row=*/false);
  auto r = remap(db, "nobody", "srv-new");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json(0));
  EXPECT_EQ(db.plain().rows("SELECT * FROM timers WHERE id = 'srv-new'"),
            std::vector<std::string>{"srv-new|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>"});
}

TEST(RemapTimerId, IdsAreUsedExactlyAsPassed) {
  MirrorDb db;
  seed(db);
  // Surrounding blanks make a different id: nothing carries the padded one.
  auto padded = remap(db, std::string(" ") + kClient, kServer);
  ASSERT_TRUE(padded.ok) << padded.value;
  EXPECT_EQ(padded.value, json(0));
  EXPECT_EQ(
      db.plain().value("SELECT count(*) FROM screenshots WHERE timer_id = 'c1c1c1c1-0000-4000-8000-000000000001'"),
      "3");

  auto to_padded = remap(db, kClient, " srv ");
  ASSERT_TRUE(to_padded.ok) << to_padded.value;
  EXPECT_EQ(to_padded.value, json(3));
  EXPECT_EQ(db.plain().value("SELECT count(*) FROM screenshots WHERE timer_id = ' srv '"), "3");
}

TEST(RemapTimerId, RefusalsThatNeverTouchTheDatabase) {
  // The pool's only connection is held for the whole test, so any database access would
  // time out: these calls must all be decided without one.
  core::db::PoolSettings settings;
  settings.acquire_timeout = std::chrono::milliseconds(200);
  MirrorDb db(settings);
  seed(db, false);
  auto before_timers = db.timers();
  auto before_shots = db.screenshots();
  auto held = db.pool().acquire();

  struct Case {
    json client, server;
    bool ok;
    std::string error;
  };
  const std::string required = "Both client_timer_id and server_timer_id are required";
  const std::vector<Case> cases = {
      {"   ", kServer, false, required},
      {kClient, "", false, required},
      {"\t\u3000\u00a0\n", kServer, false, required},  // Unicode blanks, not only ASCII ones
      {kClient, kClient, true, ""},                    // equal ids: 0 at once
      {kClient, nullptr, false,
       "invalid args `serverTimerId` for command `remap_screenshot_timer_id_cmd`: invalid type: null, expected a "
       "string"},
      {12, kServer, false,
       "invalid args `clientTimerId` for command `remap_screenshot_timer_id_cmd`: invalid type: integer `12`, expected "
       "a "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.dump() + " -> " + c.server.dump());
    auto r = remap(db, c.client, c.server);
    EXPECT_EQ(r.ok, c.ok) << r.value;
    EXPECT_EQ(r.value, c.ok ? json(0) : json(c.error));
  }
  auto missing = db.call("remap_screenshot_timer_id_cmd", {{"clientTimerId", kClient}});
  EXPECT_EQ(missing.value,
            "invalid args `serverTimerId` for command `remap_screenshot_timer_id_cmd`: command "
            "remap_screenshot_timer_id_cmd missing required key serverTimerId");

  // And when a real remap has to wait past the acquire time-out, it says so.
  auto blocked = remap(db, kClient, kServer);
  ASSERT_FALSE(blocked.ok);
  EXPECT_TRUE(blocked.value.get<std::string>().starts_with("Failed to begin remap transaction: ")) << blocked.value;

  EXPECT_EQ(db.timers(), before_timers);
  EXPECT_EQ(db.screenshots(), before_shots);
}

// Each step's failure, and a COMMIT that SQLite refuses, roll everything back; the
// connection goes back to the pool outside any transaction, so the next write through the
// pool is committed and seen by another connection.
TEST(RemapTimerId, EveryFailingStepRollsBackAndLeavesThePoolUsable) {
  struct Case {
    const char* step;
    const char* setup;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"create server row",
       "CREATE TRIGGER no_insert BEFORE INSERT ON timers BEGIN SELECT RAISE(ABORT, 'inserts refused'); END",
       "Failed to create server timer row: "},
      {"carry over",
       "CREATE TRIGGER no_update BEFORE UPDATE ON timers BEGIN SELECT RAISE(ABORT, 'updates refused'); END",
       "Failed to carry over offline timer details: "},
      {"repoint",
       "CREATE TRIGGER no_repoint BEFORE UPDATE ON screenshots BEGIN SELECT RAISE(ABORT, 'repoint refused'); END",
       "Failed to repoint screenshots: "},
      {"delete", "CREATE TRIGGER no_delete BEFORE DELETE ON timers BEGIN SELECT RAISE(ABORT, 'deletes refused'); END",
       "Failed to remove offline timer placeholder: "},
      // A deferred reference to the offline row is only checked at COMMIT, which then fails
      // and leaves the transaction open.
      {"commit",
       "CREATE TABLE timer_notes (timer_id TEXT REFERENCES timers(id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO timer_notes VALUES ('c1c1c1c1-0000-4000-8000-000000000001')",
       "Failed to commit remap transaction: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    MirrorDb db;
    seed(db, /*server_row=*/false);
    db.exec(c.setup);
    auto timers_before = db.timers();
    auto shots_before = db.screenshots();

    auto r = remap(db, kClient, kServer);
    ASSERT_FALSE(r.ok);
    auto text = r.value.get<std::string>();
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    EXPECT_GT(text.size(), std::string(c.error).size()) << "the cause follows";
    EXPECT_EQ(db.timers(), timers_before) << "server row neither created nor filled, offline row kept";
    EXPECT_EQ(db.screenshots(), shots_before);

    {
      auto lease = db.pool().acquire();
      EXPECT_FALSE(lease->in_transaction());
    }
    db.exec("INSERT INTO sessions (id, start_time) VALUES ('after-failure', '2024-01-01T00:00:00+00:00')");
    EXPECT_EQ(db.plain().value("SELECT id FROM sessions"), "after-failure");
  }
}

}  // namespace
}  // namespace tarnu::testing
