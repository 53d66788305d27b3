// mirror_signed_in_user: how the signed-in user and their memberships reach `users` and
// `team_members`, and the whole offline road that depends on it.
#include "timer/mirror_fixture.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::json;

// The `me` object as the backend gives it to the page, type names and all.
json me(json active, json organizations) {
  json u = {{"__typename", "User"},
            {"id", "user-7"},
            {"email", "seven@example.test"},
            {"name", "Seven"},
            {"emailVerified", true},
            {"picture", nullptr},
            {"lastLoginAt", "2024-05-01T10:00:00.000Z"},
            {"activeOrganizationId", std::move(active)}};
  if (!organizations.is_null()) u["organizations"] = std::move(organizations);
  return u;
}

json org(const std::string& id) { return {{"__typename", "Organization"}, {"id", id}, {"name", "Org " + id}}; }

std::vector<std::string> memberships(const MirrorDb& db) {
  return db.plain().rows(
      "SELECT \"organizationId\", \"status\", \"isArchive\", \"updatedAt\" FROM team_members ORDER BY "
      "\"organizationId\"");
}

std::string member_id(const MirrorDb& db, const std::string& organization) {
  return db.plain().value("SELECT id FROM team_members WHERE \"organizationId\" = '" + organization + "'").value_or("");
}

json action(const std::string& id, const std::string& what) {
  return {{"payload", {{"id", id}, {"userId", "user-7"}, {"action", what}, {"startTime", "2024-05-01T10:00:00Z"}}}};
}

// On a database the program made itself, nothing works until the signed-in user is
// mirrored; after that an offline timer runs its whole course: started, paused, then
// folded into the server's timer.
TEST(SignedInUser, MakesTheOfflineMirrorWorkEndToEnd) {
  MirrorDb db;
  auto refused = db.call("handle_timer_action", action("", "ACTIVE"));
  EXPECT_EQ(refused.value, "User not found");

  auto synced = db.call("mirror_signed_in_user", {{"user", me("org-b", json::array({org("org-a"), org("org-b")}))}});
  ASSERT_TRUE(synced.ok) << synced.value;
  EXPECT_EQ(synced.value, nullptr);
  EXPECT_EQ(db.plain().rows("SELECT * FROM users"), std::vector<std::string>{"user-7|seven@example.test|Seven|org-b"});

  const std::string offline_id = "0fb1d7a2-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
  auto started = db.call("handle_timer_action", action(offline_id, "ACTIVE"));
  ASSERT_TRUE(started.ok) << started.value;
  auto paused = db.call("handle_timer_action", action("", "PAUSED"));
  ASSERT_TRUE(paused.ok) << paused.value;
  EXPECT_EQ(db.plain().rows("SELECT \"userId\", \"memberId\", \"organizationId\", \"status\" FROM timers"),
            std::vector<std::string>{"user-7|" + member_id(db, "org-b") + "|org-b|PAUSED"});

  db.exec("INSERT INTO screenshots (id, capture_time, file_path, timer_id) VALUES ('s1', 't', 'f', '" + offline_id +
          "')");
  auto moved = db.call("remap_screenshot_timer_id_cmd", {{"clientTimerId", offline_id}, {"serverTimerId", "server-1"}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value, json(1));
  EXPECT_EQ(db.plain().rows("SELECT id, \"organizationId\", \"status\" FROM timers"),
            std::vector<std::string>{"server-1|org-b|PAUSED"});
}

TEST(SignedInUser, LaterSignInsKeepMembershipsStableAndRetireDroppedOnes) {
  MirrorDb db;
  auto at = [](const char* text) { return *common::parse_rfc3339(text); };
  auto sync = [&](json user, const char* now) {
    auto u = timer::read_signed_in_user(core::Args({{"user", std::move(user)}}, "mirror_signed_in_user"));
    timer::mirror_signed_in_user(db.pool(), u, at(now));
  };

  sync(me("org-a", json::array({org("org-a"), org("org-b")})), "2024-05-01T10:00:00Z");
  const std::string member_a = member_id(db, "org-a"), member_b = member_id(db, "org-b");
  EXPECT_EQ(memberships(db), (std::vector<std::string>{
                                 "org-a|active|0|2024-05-01T10:00:00+00:00",
                                 "org-b|active|0|2024-05-01T10:00:00+00:00",
                             }));
  // A timer names the org-a membership, so that row must survive any later sign-in.
  ASSERT_TRUE(db.call("handle_timer_action", action("", "ACTIVE")).ok);

  // Switching organization marks the new active one as the most recently used.
  sync(me("org-b", json::array({org("org-a"), org("org-b")})), "2024-05-02T10:00:00Z");
  // Then org-a is left and no organization is active: the fallback must pick org-b.
  json without_details = me(nullptr, json::array({org("org-b")}));
  without_details.erase("email");
  without_details.erase("name");
  sync(without_details, "2024-05-03T10:00:00Z");

  EXPECT_EQ(memberships(db), (std::vector<std::string>{
                                 "org-a|inactive|0|2024-05-03T10:00:00+00:00",
                                 "org-b|active|0|2024-05-02T10:00:00+00:00",
                             }));
  EXPECT_EQ(member_id(db, "org-a"), member_a);
  EXPECT_EQ(member_id(db, "org-b"), member_b);
  EXPECT_EQ(db.plain().rows("SELECT * FROM users"), std::vector<std::string>{"user-7|seven@example.test|Seven|<null>"})
      << "details not sent are kept; the active organization is what the backend says";

  auto r = db.call("handle_timer_action", action("", "ACTIVE"));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(db.plain().rows("SELECT \"organizationId\" FROM timers ORDER BY \"organizationId\""),
            (std::vector<std::string>{"org-a", "org-b"}));

  // Without the list (a sign-in reply carries none) the active organization still gets its
  // membership and nothing is retired.
  sync(me("org-z", nullptr), "2024-05-04T10:00:00Z");
  EXPECT_EQ(memberships(db), (std::vector<std::string>{
                                 "org-a|inactive|0|2024-05-03T10:00:00+00:00",
                                 "org-b|active|0|2024-05-02T10:00:00+00:00",
                                 "org-z|active|0|2024-05-04T10:00:00+00:00",
                             }));
}

TEST(SignedInUser, RefusedArgumentsAndFailuresChangeNothing) {
  MirrorDb db;
  const std::string prefix = "invalid args `user` for command `mirror_signed_in_user`: ";
  struct Case {
    json args;
    std::string error;
  };
  json no_id = me("org-a", nullptr);
  no_id.erase("id");
  json bad_list = me("org-a", "org-a");
  json bad_entry = me("org-a", json::array({{{"name", "nameless"}}}));
  json blank = me("org-a", nullptr);
  blank["id"] = "  ";
  const std::vector<Case> cases = {
      {json::object(), prefix + "command mirror_signed_in_user missing required key user"},
      {{{"user", no_id}}, prefix + "missing field `id`"},
      {{{"user", bad_list}}, prefix + "invalid type: string \"org-a\", expected a sequence in field `organizations`"},
      {{{"user", bad_entry}}, prefix + "every entry of `organizations` needs an `id` text"},
      {{{"user", blank}}, "A signed-in user needs an id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = db.call("mirror_signed_in_user", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }

  // A write that fails half-way leaves neither the user nor any membership behind.
  db.exec("CREATE TRIGGER no_members BEFORE INSERT ON team_members BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = db.call("mirror_signed_in_user", {{"user", me("org-a", json::array({org("org-a")}))}});
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("Failed to store the signed-in user: ")) << r.value;
  EXPECT_TRUE(db.plain().rows("SELECT * FROM users").empty());
  EXPECT_TRUE(memberships(db).empty());
  db.exec("INSERT INTO sessions (id, start_time) VALUES ('next', 't')");
  EXPECT_EQ(db.plain().value("SELECT id FROM sessions"), "next");
}

}  // namespace
}  // namespace tarnu::testing
