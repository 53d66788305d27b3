// handle_timer_action against a real, seeded database, through the command table.
#include <functional>
#include <set>

#include "common/time_text.hpp"
#include "common/uuid.hpp"
#include "timer/mirror_fixture.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::json;

// The two timers seed() writes, both owned by u1 through membership m1; new_ids treats every other
// id as one the command created. kT1 is seeded ACTIVE with a 100-second total, a note and a task;
// kT2 is seeded STOPPED.
constexpr const char* kT1 = "aaaaaaaa-0000-4000-8000-000000000001";  // u1's active timer
constexpr const char* kT2 = "bbbbbbbb-0000-4000-8000-000000000002";  // u1's stopped timer

// Users and memberships for every way the acting member can be resolved or refused.
void seed(MirrorDb& db) {
  // Each user drives one branch of member resolution. For u-empty the active organization is
  // empty, and only org-old and org-new are both active and unarchived, so the June m-e-new must
  // win even though m-e-arch and m-e-gone carry later updatedAt dates.
  db.exec(R"sql(
    INSERT INTO users (id, email, name, "activeOrganizationId") VALUES
      ('u1', 'u1@example.test', 'One', 'org-1'),
      ('u-empty', NULL, NULL, ''),
      ('u-arch-only', NULL, NULL, NULL),
      ('u-arch-active', NULL, NULL, 'org-1'),
      ('u-null-arch', NULL, NULL, 'org-1'),
      ('u-no-member', NULL, NULL, 'org-9'),
      ('u-idle', NULL, NULL, 'org-1'),
      ('u-inactive', NULL, NULL, 'org-1'),
      ('u-null-org', NULL, NULL, NULL);
    INSERT INTO team_members (id, "userId", "organizationId", "status", "isArchive", "updatedAt") VALUES
      ('m1', 'u1', 'org-1', 'active', false, '2024-01-01T00:00:00+00:00'),
      ('m-e-old', 'u-empty', 'org-old', 'active', false, '2024-01-01T00:00:00+00:00'),
      ('m-e-new', 'u-empty', 'org-new', 'active', false, '2024-06-01T00:00:00+00:00'),
      ('m-e-arch', 'u-empty', 'org-arch', 'active', true, '2025-01-01T00:00:00+00:00'),
      ('m-e-gone', 'u-empty', 'org-gone', 'inactive', false, '2025-02-01T00:00:00+00:00'),
      ('m-ao', 'u-arch-only', 'org-1', 'active', true, '2024-01-01T00:00:00+00:00'),
      ('m-aa', 'u-arch-active', 'org-1', 'active', true, '2024-01-01T00:00:00+00:00'),
      ('m-na', 'u-null-arch', 'org-1', 'active', NULL, '2024-01-01T00:00:00+00:00'),
      ('m-idle', 'u-idle', 'org-1', 'active', false, '2024-01-01T00:00:00+00:00'),
      ('m-in', 'u-inactive', 'org-1', 'inactive', false, '2024-01-01T00:00:00+00:00'),
      ('m-no-org', 'u-null-org', NULL, 'active', false, '2024-01-01T00:00:00+00:00');
    INSERT INTO timers (id, "userId", "memberId", "organizationId", "startTime", "endTime", "totalSeconds",
                        "status", "note", "taskId", "updatedAt") VALUES
      ('aaaaaaaa-0000-4000-8000-000000000001', 'u1', 'm1', 'org-1', '2024-01-01T07:00:00+00:00',
       '2024-01-01T07:30:00+00:00', 100, 'ACTIVE', 'old note', 'task-9', NULL),
      ('bbbbbbbb-0000-4000-8000-000000000002', 'u1', 'm1', 'org-1', '2024-01-01T05:00:00+00:00',
       '2024-01-01T06:00:00+00:00', 3600, 'STOPPED', 'done', NULL, NULL);
  )sql");
}

// One column of one timer row, as the second connection sees it.
std::string field(const MirrorDb& db, const std::string& id, const std::string& column) {
  // quote() returns the column as an SQL literal, so text comes back in single quotes, NULL as the
  // bare word NULL and numbers unquoted; checks therefore compare against "'ACTIVE'" or "0".
  // Column and id are pasted into the SQL unescaped, so neither may hold a quote character.
  auto v = db.plain().value("SELECT quote(\"" + column + "\") FROM timers WHERE id = '" + id + "'");
  // A missing row reads as "<no row>", which no quoted literal can equal, so a check on a wrong id
  // fails instead of matching.
  return v.value_or("<no row>");
}

// Each case starts from a freshly seeded database, so the ids left after excluding kT1 and kT2 are
// exactly the rows the call under test inserted.
std::vector<std::string> new_ids(const MirrorDb& db) {
  return db.plain().rows(std::string("SELECT id FROM timers WHERE id NOT IN ('") + kT1 + "', '" + kT2 + "')");
}

// A time the command wrote as "now": zero offset, and within the call.
void expect_now(const std::string& quoted, common::UtcTime before, common::UtcTime after) {
  // The argument is a quote() literal, so the two surrounding single quotes are stripped before
  // parsing; the assertion stops substr on a value shorter than the quotes themselves.
  ASSERT_GE(quoted.size(), 2u);
  std::string text = quoted.substr(1, quoted.size() - 2);
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  auto t = common::parse_rfc3339(text);
  ASSERT_TRUE(t) << text;
  // The lower bound has one microsecond of slack below t0, so a stored time written with coarser
  // precision than the clock reading still passes; the upper bound has none.
  EXPECT_GE(*t, before - std::chrono::microseconds(1));
  EXPECT_LE(*t, after);
}

// One table-driven scenario for handle_timer_action; every refused case is also checked to have
// left the timers table unchanged.
struct Case {
  const char* name;
  // Applied with JSON merge patch, so a key set to null is deleted from the base payload rather
  // than sent as null.
  json patch;         // merged into the base payload; null removes a key
  std::string error;  // empty: the call succeeds
  // When set, the reply must start with error and be strictly longer, since the tail is a parser
  // or database message that is not pinned down.
  bool error_is_prefix = false;
  // Receives the database plus t0 and t1, the clock readings taken just before and just after the
  // call, for expect_now.
  std::function<void(const MirrorDb&, common::UtcTime, common::UtcTime)> check = {};
};

// The start 10:00 at +02:00 is what the checks later expect stored as 2024-01-01T08:00:00+00:00,
// the same instant in UTC.
json base_payload() {
  return {{"id", ""}, {"userId", "u1"}, {"action", "ACTIVE"}, {"startTime", "2024-01-01T10:00:00+02:00"}};
}

// The pass/fail contract is the reply: success must be exactly "Timer action processed
// successfully.", and a refusal must be a string.
TEST(HandleTimerAction, EdgeCases) {
  const std::vector<Case> cases = {
      {"start time is required before any lookup, even to stop",
       {{"userId", "ghost"}, {"action", "STOPPED"}, {"startTime", nullptr}},
       "start_time is required"},
      {"start time that is not RFC 3339", {{"startTime", "2024-01-01 10:00"}}, "Invalid datetime format: ", true},
      {"offset start is stored in UTC; empty id makes a fresh UUID",
       {{"totalSeconds", 42}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime t0, common::UtcTime t1) {
         // With the empty id in the base payload, exactly one new row appears, and its id must
         // already be in the form parse_uuid returns.
         auto ids = new_ids(db);
         ASSERT_EQ(ids.size(), 1u);
         EXPECT_EQ(ids[0], common::parse_uuid(ids[0]).value_or("")) << "lower-case hyphenated";
         // memberId m1 and org-1 come from u1's active organization; note, taskId and updatedAt
         // stay NULL because the base payload sends none of them.
         EXPECT_EQ(db.plain().rows("SELECT \"userId\", \"memberId\", \"organizationId\", \"startTime\", "
                                   "\"totalSeconds\", \"status\", \"note\", \"taskId\", \"updatedAt\" FROM timers "
                                   "WHERE id = '" +
                                   ids[0] + "'"),
                   std::vector<std::string>{"u1|m1|org-1|2024-01-01T08:00:00+00:00|42|ACTIVE|<null>|<null>|<null>"});
         // The endTime of a newly inserted timer is the time of the call, not anything taken from
         // the payload.
         expect_now(field(db, ids[0], "endTime"), t0, t1);
       }},
      {"Z with milliseconds keeps the fraction; 8-character id makes a fresh UUID; no total is 0",
       {{"id", "abcdefgh"}, {"startTime", "2024-01-01T08:00:00.123Z"}, {"note", "n"}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime, common::UtcTime) {
         // The eight-character id "abcdefgh" is replaced by a generated 36-character UUID instead
         // of being refused.
         auto ids = new_ids(db);
         ASSERT_EQ(ids.size(), 1u);
         EXPECT_EQ(ids[0].size(), 36u);
         // Z is rewritten as +00:00 while the .123 fraction survives; totalSeconds falls to 0
         // because the payload has none.
         EXPECT_EQ(field(db, ids[0], "startTime"), "'2024-01-01T08:00:00.123+00:00'");
         EXPECT_EQ(field(db, ids[0], "totalSeconds"), "0");
         EXPECT_EQ(field(db, ids[0], "note"), "'n'");
       }},
      {"upper-case UUID is stored exactly as sent",
       {{"id", "C0FFEE00-1234-4ABC-8DEF-0123456789AB"}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime, common::UtcTime) {
         // A sent UUID keeps its upper case, unlike the lower-case form generated ids take.
         EXPECT_EQ(new_ids(db), std::vector<std::string>{"C0FFEE00-1234-4ABC-8DEF-0123456789AB"});
       }},
      {"an id that is no UUID is refused", {{"id", "timer-1"}}, "Invalid timer ID format: ", true},
      {"a second insert of the same id fails on the key", {{"id", kT1}}, "Failed to start timer: ", true},
      {"a new timer leaves the member's running one alone",
       {{"id", "11111111-2222-4333-8444-555555555555"}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime, common::UtcTime) {
         // Inserting a second ACTIVE timer for m1 does not stop or end kT1.
         EXPECT_EQ(field(db, kT1, "status"), "'ACTIVE'");
         EXPECT_EQ(field(db, kT1, "endTime"), "'2024-01-01T07:30:00+00:00'");
       }},
      {"pause without id takes the member's active timer",
       {{"action", "PAUSED"}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime t0, common::UtcTime t1) {
         // Without an id, the PAUSED update picks u1's ACTIVE timer kT1 and leaves the STOPPED kT2
         // untouched. startTime stays 07:00 although the payload says 08:00, while totalSeconds is
         // overwritten from 100 to 0.
         EXPECT_EQ(field(db, kT1, "status"), "'PAUSED'");
         EXPECT_EQ(field(db, kT1, "startTime"), "'2024-01-01T07:00:00+00:00'");
         EXPECT_EQ(field(db, kT1, "totalSeconds"), "0") << "no total given is written as 0";
         EXPECT_EQ(field(db, kT1, "note"), "'old note'") << "no note keeps the stored one";
         EXPECT_EQ(field(db, kT1, "taskId"), "'task-9'");
         expect_now(field(db, kT1, "endTime"), t0, t1);
         expect_now(field(db, kT1, "updatedAt"), t0, t1);
         EXPECT_EQ(field(db, kT2, "status"), "'STOPPED'");
       }},
      {"stop without id and without an active timer",
       {{"userId", "u-idle"}, {"action", "STOPPED"}},
       "Timer ID is missing for update action STOPPED"},
      {"resume flag with an id no row has",
       {{"id", "99999999-0000-4000-8000-000000000000"}, {"isResume", true}},
       "No timer found with ID 99999999-0000-4000-8000-000000000000 to update status to ACTIVE"},
      {"resume of a stopped timer restarts it from the new start; an empty note is stored",
       {{"id", kT2}, {"action", "RESUME"}, {"note", ""}, {"totalSeconds", 3601}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime, common::UtcTime) {
         // Unlike PAUSED, RESUME replaces startTime with the payload's 08:00, and an empty note
         // overwrites "done" instead of keeping it.
         EXPECT_EQ(field(db, kT2, "status"), "'ACTIVE'");
         EXPECT_EQ(field(db, kT2, "startTime"), "'2024-01-01T08:00:00+00:00'");
         EXPECT_EQ(field(db, kT2, "totalSeconds"), "3601");
         EXPECT_EQ(field(db, kT2, "note"), "''");
       }},
      {"ACTIVE with the resume flag updates the note editor's way",
       {{"id", kT1}, {"isResume", true}, {"note", "edited"}, {"totalSeconds", 5}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime, common::UtcTime) {
         // ACTIVE with isResume updates kT1 in place, taking the new note and start; no row is
         // inserted.
         EXPECT_EQ(field(db, kT1, "note"), "'edited'");
         EXPECT_EQ(field(db, kT1, "startTime"), "'2024-01-01T08:00:00+00:00'");
         EXPECT_TRUE(new_ids(db).empty());
       }},
      {"empty active organization falls back to the newest active, unarchived membership",
       {{"userId", "u-empty"}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime, common::UtcTime) {
         // Both organization and member come from the fallback membership m-e-new.
         auto ids = new_ids(db);
         ASSERT_EQ(ids.size(), 1u);
         EXPECT_EQ(field(db, ids[0], "organizationId"), "'org-new'");
         EXPECT_EQ(field(db, ids[0], "memberId"), "'m-e-new'");
       }},
      {"no active organization and only an archived membership",
       {{"userId", "u-arch-only"}},
       "User has no active organization membership"},
      {"the active organization's membership is archived",
       {{"userId", "u-arch-active"}},
       "You are archived and cannot use the timer."},
      {"a membership whose archive flag is NULL", {{"userId", "u-null-arch"}}, "Failed to get is_archive: ", true},
      {"no users row", {{"userId", "ghost"}}, "User not found"},
      {"the fallback's organization cannot be read: the reading error alone",
       {{"userId", "u-null-org"}},
       "unexpected NULL in column `organizationId` where text was expected"},
      {"a membership that is not 'active' still serves its named organization",
       {{"userId", "u-inactive"}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime, common::UtcTime) {
         // The membership's 'inactive' status does not stop it from serving as member of its
         // user's active organization org-1.
         auto ids = new_ids(db);
         ASSERT_EQ(ids.size(), 1u);
         EXPECT_EQ(field(db, ids[0], "memberId"), "'m-in'");
       }},
      {"no membership in the active organization", {{"userId", "u-no-member"}}, "Team member not found"},
      {"the action's name must be upper case",
       {{"action", "active"}},
       "invalid args `payload` for command `handle_timer_action`: unknown variant `active`",
       true},
      {"a total with a fraction is refused", {{"totalSeconds", 1.5}}, "invalid args `payload`", true},
      {"taskId and unknown keys are ignored",
       {{"id", "22222222-2222-4222-8222-222222222222"}, {"taskId", "whatever"}, {"colour", "red"}},
       "",
       false,
       [](const MirrorDb& db, common::UtcTime, common::UtcTime) {
         // The payload's taskId is not written; the new row's taskId stays NULL.
         EXPECT_EQ(field(db, "22222222-2222-4222-8222-222222222222", "taskId"), "NULL");
       }},
  };

  // A fresh MirrorDb per case keeps one case's writes from reaching the next; the timers snapshot
  // taken before the call is what refused cases are compared against.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorDb db;
    seed(db);
    auto before = db.timers();
    json payload = base_payload();
    payload.merge_patch(c.patch);
    common::UtcTime t0 = common::utc_now();
    // The command takes its arguments under the key "payload".
    auto r = db.call("handle_timer_action", {{"payload", payload}});
    common::UtcTime t1 = common::utc_now();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(r.value, "Timer action processed successfully.");
      if (c.check) c.check(db, t0, t1);
    } else {
      ASSERT_FALSE(r.ok);
      ASSERT_TRUE(r.value.is_string());
      auto text = r.value.get<std::string>();
      if (c.error_is_prefix) {
        EXPECT_TRUE(text.starts_with(c.error)) << text;
        EXPECT_GT(text.size(), c.error.size()) << "the cause follows";
      } else {
        EXPECT_EQ(text, c.error);
      }
      // Read through the second connection, so this compares committed state: a refused action
      // must leave no partial write behind.
      EXPECT_EQ(db.timers(), before) << "a refused action writes nothing";
    }
  }
}

// The payload may also be a positional array of exactly eight elements; the checks show index 2 as
// the action and index 6 as totalSeconds.
TEST(HandleTimerAction, ArrayFormOfThePayload) {
  MirrorDb db;
  seed(db);
  auto ok = db.call(
      "handle_timer_action",
      {{"payload", json::array({kT1, "u1", "STOPPED", nullptr, nullptr, "2024-01-01T07:00:00Z", 7, nullptr})}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(field(db, kT1, "status"), "'STOPPED'");
  EXPECT_EQ(field(db, kT1, "totalSeconds"), "7");

  // A seven-element array is refused on its length, before its invalid start time "x" is reached.
  auto short_array = db.call("handle_timer_action",
                             {{"payload", json::array({kT1, "u1", "STOPPED", nullptr, nullptr, "x", 7})}});
  ASSERT_FALSE(short_array.ok);
  EXPECT_EQ(short_array.value,
            "invalid args `payload` for command `handle_timer_action`: invalid length 7, expected struct TimerPayload "
            "with 8 elements");
}

// Pool::connect opens the file without setup_database, so no tables exist; handle_timer_action is
// called directly and throws DataError rather than answering through the table.
TEST(HandleTimerAction, DatabaseNeverSetUpFailsAtTheUserLookup) {
  TempDir dir;
  auto pool = core::db::Pool::connect({}, "sqlite://" + (dir / "empty.db").string() + "?mode=rwc");
  timer::TimerPayload p;
  p.user_id = "u1";
  p.start_time = "2024-01-01T00:00:00Z";
  try {
    timer::handle_timer_action(*pool, p, common::utc_now());
    FAIL() << "expected a refusal";
  } catch (const core::db::DataError& e) {
    // The cause is SQLite's own "no such table" text, placed after the fixed prefix.
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to fetch user: ")) << e.what();
    EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
  }
}

// The capture cycle and the remap leave rows holding only an id; the page's later ACTIVE
// for that id has to land in that row.
TEST(HandleTimerAction, ActiveFillsABareRowButNotARealDuplicate) {
  // A bare row holds only an id and has a screenshot pointing at it; ACTIVE for that id must fill
  // in the row instead of failing on the key.
  MirrorDb db;
  seed(db);
  const std::string bare = "33333333-3333-4333-8333-333333333333";
  db.exec("INSERT INTO timers (id) VALUES ('" + bare + "')");
  db.exec("INSERT INTO screenshots (id, capture_time, file_path, timer_id) VALUES ('s1', 't', 'f', '" + bare + "')");

  json payload = base_payload();
  payload["id"] = bare;
  payload["note"] = "offline";
  auto r = db.call("handle_timer_action", {{"payload", payload}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(db.plain().rows("SELECT \"userId\", \"memberId\", \"organizationId\", \"startTime\", \"totalSeconds\", "
                            "\"status\", \"note\", \"updatedAt\" FROM timers WHERE id = '" +
                            bare + "'"),
            std::vector<std::string>{"u1|m1|org-1|2024-01-01T08:00:00+00:00|0|ACTIVE|offline|<null>"});
  // The screenshot still references the same id, so filling the row did not delete and recreate it
  // under another id.
  EXPECT_EQ(db.plain().value("SELECT timer_id FROM screenshots WHERE id = 's1'"), bare);

  // Now the row has details of its own: the same insert is a duplicate again.
  auto before = db.timers();
  // Once the row holds a user and other details it no longer counts as bare, so the identical call
  // fails on the UNIQUE key and writes nothing.
  auto again = db.call("handle_timer_action", {{"payload", payload}});
  ASSERT_FALSE(again.ok);
  EXPECT_TRUE(again.value.get<std::string>().starts_with("Failed to start timer: ")) << again.value;
  EXPECT_NE(again.value.get<std::string>().find("UNIQUE"), std::string::npos) << again.value;
  EXPECT_EQ(db.timers(), before);

  // A row with only a task (some detail) is not bare either.
  db.exec("INSERT INTO timers (id, \"taskId\") VALUES ('44444444-4444-4444-8444-444444444444', 'task')");
  payload["id"] = "44444444-4444-4444-8444-444444444444";
  before = db.timers();
  auto tasked = db.call("handle_timer_action", {{"payload", payload}});
  ASSERT_FALSE(tasked.ok);
  EXPECT_EQ(db.timers(), before);
}

}  // namespace
}  // namespace tarnu::testing
