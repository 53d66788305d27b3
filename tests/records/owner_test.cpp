// Screenshots belong to the user they were taken for: the column arrives on an existing
// database with its earlier rows given to their timer's user where the mirror knows it; the
// batch offers one user's rows and passes over those it is told to hold, however many; rows
// without a user are claimed only by the user who owns their timer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/database_schema.hpp"
#include "records/records_schema.hpp"
#include "records/upload_queue.hpp"
#include "records_fixture.hpp"
#include "timer/timer_schema.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::ordered_json;

class OwnerTest : public RecordsFixture {
 protected:
  std::string t(int i) const { return fmt::format("2026-02-01T10:{:02}:{:02}+00:00", i / 60, i % 60); }
  // One queued, readable row.
  void add(const std::string& id, int at, const std::string& timer, const std::string& user_sql) {
    auto p = write_file(id + ".jpg", "img " + id);
    insert_capture(id, t(at), p.string(), "'" + timer + "'");
    exec("UPDATE screenshots SET user_id = " + user_sql + " WHERE id = '" + id + "'");
  }
  std::vector<std::string> ids(const ordered_json& batch) {
    std::vector<std::string> out;
    for (const auto& item : batch) out.push_back(item["id"].get<std::string>());
    return out;
  }
  std::vector<std::string> batch_of(nlohmann::json args) {
    auto r = call("get_unsynced_screenshot_batch_cmd", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return ids(r.value);
  }
};

// A database written before screenshots had a user, with rows: the next start adds the column,
// gives each row its timer's user where the mirror names one and leaves the rest unowned; a
// second start changes nothing.
TEST(ScreenshotOwnerMigration, EarlierRowsGetTheirTimersUserOrWait) {
  TempDir dir;
  const std::string url = "sqlite:" + (dir.path() / "old.db").string() + "?mode=rwc";
  {
    auto old = core::db::Pool::connect(core::db::PoolSettings{}, url);
    for (auto sql : {timer::kCreateUsers, timer::kCreateTeamMembers, timer::kCreateTimers, records::kCreateSessions,
                     records::kCreateScreenshots})
      old->execute(sql);
    // Today's schema before the user column (the table already has some migrated columns).
    for (std::size_t i = 0; i + 1 < records::kMigrations.size(); ++i) {
      try {
        old->execute(records::kMigrations[i]);
      } catch (const core::db::DbError&) {
      }
    }
    ASSERT_EQ(records::kMigrations.back(), records::kAddScreenshotUser);
    old->execute("INSERT INTO users (id) VALUES ('user-a'), ('user-b')");
    old->execute(
        "INSERT INTO timers (id, \"userId\") VALUES ('srv-a', 'user-a'), ('off-b', 'user-b'), ('unknown', NULL)");
    old->execute(
        "INSERT INTO screenshots (id, capture_time, file_path, timer_id, retry_count, last_retry_at) VALUES "
        "('s1', '2026-02-01T10:00:00+00:00', '/f1', 'srv-a', 2, '2026-02-01T10:05:00+00:00'), "
        "('s2', '2026-02-01T10:01:00+00:00', '/f2', 'off-b', 0, NULL), "
        "('s3', '2026-02-01T10:02:00+00:00', '/f3', 'unknown', 0, NULL), "
        "('s4', '2026-02-01T10:03:00+00:00', '/f4', NULL, 0, NULL)");
  }
  auto pool = app::setup_database(core::db::PoolSettings{}, url);
  auto owners = [&] {
    auto lease = pool->acquire();
    auto stmt = lease->prepare(
        "SELECT group_concat(id || '=' || quote(user_id) || '/' || retry_count, ' ') FROM "
        "(SELECT * FROM screenshots ORDER BY id)");
    stmt.step();
    return stmt.column_text(0);
  };
  EXPECT_EQ(owners(), "s1='user-a'/2 s2='user-b'/0 s3=NULL/0 s4=NULL/0");
  // The queue's indexes and triggers are all there after the migration.
  {
    auto lease = pool->acquire();
    auto stmt = lease->prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_screenshots_upload_%' OR name LIKE "
        "'screenshots_next_attempt_%'");
    stmt.step();
    EXPECT_EQ(stmt.column_int64(0), 5);
  }
  // The fill belongs to the migration: a row made unowned later waits for a claim.
  pool->execute("UPDATE screenshots SET user_id = NULL WHERE id = 's1'");
  core::db::create_schema([&](std::string_view sql) { pool->execute(sql); }, app::schema_parts());
  EXPECT_EQ(owners(), "s1=NULL/2 s2='user-b'/0 s3=NULL/0 s4=NULL/0");
}

// Each user's batch holds that user's rows only; rows without a user are nobody's yet; the
// command without a user offers the signed-in user's rows and those of nobody yet, never
// another user's, and no user's rows at all while nobody is signed in.
TEST_F(OwnerTest, TheBatchOffersOnlyTheGivenUsersRows) {
  add("a1", 0, "timer-1", "'user-a'");
  add("b1", 1, "timer-2", "'user-b'");
  add("n1", 2, "timer-1", "NULL");
  add("a2", 3, "timer-2", "'user-a'");
  struct Case {
    nlohmann::json args;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"userId", "user-a"}}, {"a1", "a2"}},
      {{{"userId", "user-b"}}, {"b1"}},
      {{{"userId", "user-c"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_of(c.args), c.expected) << c.args.dump();

  auto store = app.handle()->store("store.json");
  struct Session {
    std::optional<std::string> token;
    nlohmann::json user;
    std::vector<std::string> expected;
  } sessions[] = {
      {std::nullopt, nullptr, {"n1"}},
      {std::nullopt, {{"id", "user-a"}}, {"n1"}},  // a user left behind without a session
      {"sealed-session", nullptr, {"n1"}},         // a session whose user is not known
      {"sealed-session", {{"id", "user-a"}, {"__typename", "User"}}, {"a1", "n1", "a2"}},
      {"sealed-session", {{"id", "user-b"}}, {"b1", "n1"}},
      {"sealed-session", {{"id", "user-c"}}, {"n1"}},
      {"", {{"id", "user-a"}}, {"n1"}},
      {"sealed-session", {{"id", 7}}, {"n1"}},
  };
  for (const auto& c : sessions) {
    if (c.token) store->set("accessToken", *c.token);
    else store->remove("accessToken");
    if (c.user.is_null()) store->remove("user");
    else store->set("user", c.user);
    const std::string what = c.user.dump() + " token " + c.token.value_or("none");
    EXPECT_EQ(batch_of(nlohmann::json::object()), c.expected) << what;
    EXPECT_EQ(batch_of({{"userId", nullptr}}), c.expected) << what;
    // A named user is that user alone, whoever is signed in.
    EXPECT_EQ(batch_of({{"userId", "user-b"}}), std::vector<std::string>{"b1"}) << what;
  }
  EXPECT_EQ(error_of("get_unsynced_screenshot_batch_cmd", {{"userId", ""}}), "A user id must not be empty");
  EXPECT_NE(error_of("get_unsynced_screenshot_batch_cmd", {{"userId", "user-a"}, {"heldTimerIds", "timer-1"}})
                .find("invalid args `heldTimerIds`"),
            std::string::npos);
}

// Rows of held timers ahead of the user's sendable ones: more of them than a batch holds and
// than a page reads. The newer sendable rows are offered; another user's held rows do not
// touch this user's batch, and once released the held rows come first again.
TEST_F(OwnerTest, HeldRowsNeverStarveTheBatch) {
  exec("INSERT INTO timers (id) VALUES ('offline-a'), ('offline-b')");
  for (int i = 0; i < 40; ++i) add(fmt::format("held-a{:02}", i), i, "offline-a", "'user-a'");
  for (int i = 0; i < 30; ++i) add(fmt::format("held-b{:02}", i), 40 + i, "offline-b", "'user-b'");
  add("send-a", 100, "timer-1", "'user-a'");
  add("send-b", 101, "timer-2", "'user-b'");

  // What the old batch did: the 25 oldest, all of them held.
  auto unheld = batch_of({{"userId", "user-a"}});
  ASSERT_EQ(unheld.size(), 25u);
  EXPECT_EQ(unheld.front(), "held-a00");

  EXPECT_EQ(batch_of({{"userId", "user-a"}, {"heldTimerIds", {"offline-a"}}}), std::vector<std::string>{"send-a"});
  EXPECT_EQ(batch_of({{"userId", "user-b"}, {"heldTimerIds", {"offline-b", "offline-a"}}}),
            std::vector<std::string>{"send-b"});
  // B's batch is the same whatever A holds.
  EXPECT_EQ(batch_of({{"userId", "user-b"}, {"heldTimerIds", {"offline-b"}}}), std::vector<std::string>{"send-b"});

  // Through small pages, and with failed rows due among the held ones (the other index).
  exec("UPDATE screenshots SET retry_count = 1, last_retry_at = '2026-01-01T00:00:00+00:00' WHERE id LIKE 'held-a1%'");
  for (std::size_t page : {1u, 3u, 64u}) {
    records::BatchOptions options;
    options.page_rows = page;
    options.user_id = "user-a";
    options.held_timer_ids = {"offline-a"};
    EXPECT_EQ(ids(records::unsynced_screenshot_batch(*pool, shots, options)), std::vector<std::string>{"send-a"})
        << page;
    options.due_at_once = 0;  // the whole-queue walk
    EXPECT_EQ(ids(records::unsynced_screenshot_batch(*pool, shots, options)), std::vector<std::string>{"send-a"})
        << page;
  }
  // Nothing held: the oldest of A's rows lead again, and no held row was counted as a failure.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM screenshots WHERE retry_count > 0"), "10");
  EXPECT_EQ(batch_of({{"userId", "user-a"}, {"heldTimerIds", nlohmann::json::array()}}).front(), "held-a00");
}

// The hand-over of a signed-out user's screenshots sends each once on its own schedule: past the
// back-off of earlier failures, the user's rows come in queue order, less those it has offered
// already, held timers' rows and rows given up passed over as ever. The count says how many of
// the user's rows are still to be sent, waiting or not.
TEST_F(OwnerTest, PastTheBackOffEachOfTheUsersRowsIsOfferedOnceAndCounted) {
  exec("INSERT INTO timers (id) VALUES ('offline-a')");
  add("a0", 100, "timer-1", "'user-a'");
  add("a1", 101, "timer-1", "'user-a'");
  add("a2", 102, "timer-2", "'user-a'");
  add("a3", 103, "timer-1", "'user-a'");
  add("a4", 104, "offline-a", "'user-a'");
  add("b0", 105, "timer-1", "'user-b'");
  // a1 and a2 failed just now (waiting out their back-off), a3 failed for the last time.
  exec("UPDATE screenshots SET retry_count = 1, last_retry_at = '" + ago(1) + "' WHERE id = 'a1'");
  exec("UPDATE screenshots SET retry_count = 5, last_retry_at = '" + ago(1) + "' WHERE id = 'a2'");
  exec("UPDATE screenshots SET retry_count = 30, last_retry_at = '" + ago(1) + "' WHERE id = 'a3'");
  const nlohmann::json held = {"offline-a"};

  EXPECT_EQ(batch_of({{"userId", "user-a"}, {"heldTimerIds", held}}), std::vector<std::string>{"a0"});
  EXPECT_EQ(batch_of({{"userId", "user-a"}, {"heldTimerIds", held}, {"pastBackoff", true}}),
            (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(
      batch_of({{"userId", "user-a"}, {"heldTimerIds", held}, {"pastBackoff", true}, {"offeredIds", {"a0", "a2"}}}),
      std::vector<std::string>{"a1"});
  EXPECT_EQ(batch_of({{"userId", "user-a"}, {"pastBackoff", true}, {"offeredIds", {"a0", "a1", "a2"}}}),
            std::vector<std::string>{"a4"});
  // Without pastBackoff the offered ids change nothing; pastBackoff false is the default.
  EXPECT_EQ(batch_of({{"userId", "user-a"}, {"heldTimerIds", held}, {"pastBackoff", false}, {"offeredIds", {"a0"}}}),
            std::vector<std::string>{"a0"});
  // Page after page: more offered rows ahead of the rest than a page reads do not end the walk.
  for (int i = 0; i < 70; ++i) add(fmt::format("a-early{:02}", i), i, "timer-1", "'user-a'");
  records::BatchOptions options;
  options.user_id = "user-a";
  options.unowned_too = false;
  options.held_timer_ids = {"offline-a"};
  options.past_backoff = true;
  for (int i = 0; i < 70; ++i) options.offered_ids.push_back(fmt::format("a-early{:02}", i));
  options.offered_ids.push_back("a0");
  for (std::size_t page : {1u, 3u, 64u}) {
    options.page_rows = page;
    EXPECT_EQ(ids(records::unsynced_screenshot_batch(*pool, shots, options)), (std::vector<std::string>{"a1", "a2"}))
        << page;
  }
  // Nothing was counted against the rows offered.
  EXPECT_EQ(scalar("SELECT group_concat(retry_count) FROM (SELECT retry_count FROM screenshots WHERE id IN ('a0', "
                   "'a1', 'a2') ORDER BY id)"),
            "0,1,5");
  EXPECT_NE(error_of("get_unsynced_screenshot_batch_cmd", {{"userId", "user-a"}, {"pastBackoff", "yes"}})
                .find("invalid args `pastBackoff`"),
            std::string::npos);

  auto count = [&](const std::string& user) {
    auto r = call("count_unsynced_screenshots_cmd", {{"userId", user}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value.get<std::int64_t>();
  };
  // a0-a2, a4 and the 70 early ones: waiting or not, held or not; a3 is given up.
  EXPECT_EQ(count("user-a"), 74);
  EXPECT_EQ(count("user-b"), 1);
  EXPECT_EQ(count("user-c"), 0);
  exec("UPDATE screenshots SET synced = TRUE WHERE id = 'b0'");
  EXPECT_EQ(count("user-b"), 0);
  EXPECT_EQ(error_of("count_unsynced_screenshots_cmd", {{"userId", ""}}), "A user id must not be empty");
}

// Unowned rows go to a user when the mirror names that user for their timer, or when the
// interface names their timer as the user's and the mirror names nobody; a timer the mirror
// gives to another user keeps its rows from this one. Owned rows never change hands.
TEST_F(OwnerTest, UnownedRowsAreClaimedOnlyByTheirTimersUser) {
  exec("INSERT INTO users (id) VALUES ('user-a'), ('user-b')");
  exec(
      "INSERT INTO timers (id, \"userId\") VALUES ('mirrored-a', 'user-a'), ('mirrored-b', 'user-b'), "
      "('queued-a', NULL), ('stranger', NULL)");
  add("n-mirrored-a", 0, "mirrored-a", "NULL");
  add("n-mirrored-b", 1, "mirrored-b", "NULL");
  add("n-queued-a", 2, "queued-a", "NULL");
  add("n-stranger", 3, "stranger", "NULL");
  add("owned-b", 4, "queued-a", "'user-b'");

  auto claimed = call("claim_unowned_screenshots_cmd",
                      {{"userId", "user-a"}, {"timerIds", {"queued-a", "mirrored-b"}}});
  ASSERT_TRUE(claimed.ok) << claimed.value.dump();
  EXPECT_EQ(claimed.value, 2);
  EXPECT_EQ(
      scalar("SELECT group_concat(id || '=' || quote(user_id), ' ') FROM (SELECT * FROM screenshots ORDER BY id)"),
      "n-mirrored-a='user-a' n-mirrored-b=NULL n-queued-a='user-a' n-stranger=NULL owned-b='user-b'");
  EXPECT_EQ(batch_of({{"userId", "user-a"}}), (std::vector<std::string>{"n-mirrored-a", "n-queued-a"}));
  // B, signing in later, gets the row of their mirrored timer without naming it.
  EXPECT_EQ(call("claim_unowned_screenshots_cmd", {{"userId", "user-b"}}).value, 1);
  EXPECT_EQ(scalar("SELECT user_id FROM screenshots WHERE id = 'n-mirrored-b'"), "user-b");
  EXPECT_EQ(error_of("claim_unowned_screenshots_cmd", {{"userId", ""}}), "A user id must not be empty");
}

// The listing names each timer of the unsent unowned rows once, with the span of their capture
// times compared as instants (a row written with another offset is earlier than its text says);
// owned, sent and timerless rows are not listed, and a timer none of whose times can be read has
// no span.
TEST_F(OwnerTest, UnownedTimersAreListedWithTheSpanOfTheirCaptures) {
  EXPECT_EQ(call("get_unowned_screenshot_timers_cmd").value, ordered_json::array());
  exec("INSERT INTO users (id) VALUES ('user-a')");
  exec("INSERT OR IGNORE INTO timers (id) VALUES ('timer-a'), ('timer-b'), ('timer-c'), ('')");
  add("a-mid", 10, "timer-a", "NULL");
  add("a-late", 20, "timer-a", "NULL");
  // 10:00:30 at +02:00 is 08:00:30 UTC: the earliest of timer-a, though its text sorts last.
  insert_capture("a-offset", "2026-02-01T10:00:30.250+02:00", "/a-offset", "'timer-a'");
  add("a-owned", 0, "timer-a", "'user-a'");
  add("a-sent", 1, "timer-a", "NULL");
  exec("UPDATE screenshots SET synced = TRUE WHERE id = 'a-sent'");
  add("b-only", 5, "timer-b", "NULL");
  insert_capture("c-unreadable", "not a time", "/c", "'timer-c'");
  add("no-timer", 2, "", "NULL");
  exec("INSERT INTO screenshots (id, capture_time, file_path, timer_id) VALUES ('null-timer', '" + t(3) +
       "', '/n', NULL)");

  auto listed = call("get_unowned_screenshot_timers_cmd");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value, ordered_json::parse(R"([
    {"timer_id": "timer-a", "first_capture": "2026-02-01T08:00:30.250Z", "last_capture": "2026-02-01T10:00:20.000Z"},
    {"timer_id": "timer-b", "first_capture": "2026-02-01T10:00:05.000Z", "last_capture": "2026-02-01T10:00:05.000Z"},
    {"timer_id": "timer-c", "first_capture": null, "last_capture": null}
  ])"));
  // Once claimed (the sent row of timer-a too), a timer's rows are no longer listed.
  ASSERT_EQ(call("claim_unowned_screenshots_cmd", {{"userId", "user-a"}, {"timerIds", {"timer-a", "timer-c"}}}).value,
            5);
  EXPECT_EQ(call("get_unowned_screenshot_timers_cmd").value,
            ordered_json::parse(R"([{"timer_id": "timer-b", "first_capture": "2026-02-01T10:00:05.000Z",
                                     "last_capture": "2026-02-01T10:00:05.000Z"}])"));
}

// Every sync run lists and claims the unowned screenshots; rows stay after upload, so both read
// the index of unowned rows and never the whole table.
TEST_F(OwnerTest, ListingAndClaimingReadOnlyTheUnownedRowsIndex) {
  exec("INSERT OR IGNORE INTO timers (id) VALUES ('timer-a')");
  add("a1", 0, "timer-a", "NULL");
  add("a2", 1, "timer-a", "'user-a'");
  for (auto sql : {records::kUnownedTimersSql, records::kClaimUnownedSql}) {
    auto lease = pool->acquire();
    auto stmt = lease->prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    std::string plan;
    while (stmt.step()) plan += stmt.column_text(3) + "\n";
    EXPECT_NE(plan.find("screenshots USING INDEX idx_screenshots_unowned"), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN screenshots\n"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace tarnu::testing
