#include <fstream>

#include <gtest/gtest.h>

#include "backend/backend_test_util.hpp"
#include "backend/screenshot_upload.hpp"
#include "support/http_server.hpp"

namespace tarnu::backend {

namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::Reply;

// The form as a standard multipart parser reads it; a body it rejects fails the test.
std::vector<testing::FormPart> parse_form(const testing::RawRequest& req) {
  EXPECT_EQ(req.header("content-type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(req.body.rfind("--", 0), 0u) << "no preamble";
  auto form = testing::parse_form_data(req);
  EXPECT_EQ(form.error, "");
  return form.parts;
}

const char* kAccepted =
    R"({"id":"remote-1","image_url":"https://cdn/x.jpg","extra":1,"keyboard_activity":{"count":1}})";

class Upload : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  testing::TempDir dir;
  std::shared_ptr<core::db::Pool> pool = testing::make_db(dir.path());
  HttpServer server{[](const testing::RawRequest&) { return Reply::json(201, kAccepted); }};

  core::CommandContext ctx() { return core::CommandContext{core::AppState::create(pool), app.handle(), {}}; }

  // Images live in the application's screenshots folder; nothing else is ever uploaded.
  std::filesystem::path shots() const { return app.data_dir() / "screenshots"; }
  std::string write_file(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(shots());
    auto path = (shots() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A row as the capture task writes it, plus whatever `extra_sql` changes.
  void insert_row(const std::string& id, const std::string& file_path, const std::string& extra_sql = {}) {
    auto conn = pool->acquire();
    auto stmt = conn->prepare(
        "INSERT INTO screenshots (id, capture_time, file_path, monitor_count, open_windows, key_presses, mouse_clicks, "
        "mouse_scrolls, synced) VALUES (?, '2026-12-14T10:00:00+00:00', ?, 2, '[\"Editor\",\"Mail \\\"inbox\\\"\"]', "
        "7, 3, 2, FALSE)");
    stmt.bind(1, id).bind(2, file_path);
    stmt.step();
    if (!extra_sql.empty()) conn->execute(extra_sql);
  }

  json row(const std::string& id) {
    auto conn = pool->acquire();
    auto stmt = conn->prepare(
        "SELECT synced, file_path, remote_id, retry_count, last_retry_at FROM screenshots WHERE id = ?");
    stmt.bind(1, id);
    if (!stmt.step()) return nullptr;
    return {{"synced", stmt.column_int64(0)},
            {"file_path", stmt.column_text(1)},
            {"remote_id", stmt.column_opt_text(2) ? json(*stmt.column_opt_text(2)) : json(nullptr)},
            {"retry_count", stmt.column_int64(3)},
            {"last_retry_at", stmt.column_opt_text(4) ? json(*stmt.column_opt_text(4)) : json(nullptr)}};
  }

  testing::CallResult upload(const core::CommandTable& table, const std::string& id) {
    return testing::call(table, "upload_unsynced_screenshot_cmd", {{"screenshotId", id}}, ctx());
  }
};

TEST_F(Upload, SendsTheRowAsAMultipartFormWithItsTimerAndActivityThenMarksItSynced) {
  auto settings = testing::local_settings(server.url(), "session-tok");
  settings.desktop_api_secret = "desk-key";
  core::CommandTable table;
  register_backend_commands(table, settings);
  const std::string image("\xFF\xD8\xFF\x00\r\n--not a boundary\r\n\xFF\xD9", 25);
  auto path = write_file("20261214_100000_abc_m0.jpg", image);
  insert_row(
      "s1", path,
      "INSERT INTO timers (id) VALUES ('timer-9'); UPDATE screenshots SET timer_id = 'timer-9', retry_count = 3, "
      "last_retry_at = '2026-12-14T09:00:00+00:00' WHERE id = 's1'");

  auto r = upload(table, "s1");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "remote-1");

  ASSERT_EQ(server.request_count(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/screenshot/upload");
  EXPECT_EQ(req.header("user-agent"), user_agent());
  EXPECT_EQ(user_agent().rfind("TarnuDesktop/" TARNU_PROJECT_VERSION " (", 0), 0u);
  EXPECT_EQ(req.header("x-client-type"), "desktop");
  EXPECT_EQ(req.header("accept"), "*/*");
  EXPECT_EQ(req.header("accept-language"), "en-US,en;q=0.9");
  EXPECT_EQ(req.header("origin"), server.url());
  EXPECT_EQ(req.header("referer"), server.url() + "/");
  EXPECT_EQ(req.header("x-tarnu-key"), "desk-key");
  EXPECT_EQ(req.header("x-desktop-cookie"), "session-tok");
  EXPECT_FALSE(req.has_header("authorization"));
  EXPECT_FALSE(req.has_header("cookie"));
  // The fixed headers keep their order, after the form's own Content-Type.
  std::vector<std::string> ours;
  for (const auto& n : req.header_names())
    if (n == "content-type" || n == "x-client-type" || n == "accept" || n == "accept-language" || n == "origin" ||
        n == "referer" || n == "x-tarnu-key" || n == "x-desktop-cookie")
      ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"content-type", "x-client-type", "accept", "accept-language", "origin",
                                            "referer", "x-tarnu-key", "x-desktop-cookie"}));

  auto parts = parse_form(req);
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[0].name, "screenshot");
  EXPECT_EQ(parts[0].file_name, "20261214_100000_abc_m0.jpg");
  EXPECT_EQ(parts[0].content_type, "image/jpeg");
  EXPECT_EQ(parts[0].value, image);
  std::vector<std::pair<std::string, std::string>> texts;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    EXPECT_FALSE(parts[i].file_name) << parts[i].name;
    EXPECT_FALSE(parts[i].content_type) << parts[i].name;
    texts.emplace_back(parts[i].name, parts[i].value);
  }
  EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{"monitor_count", "2"},
                                                                     {"keyboard_activity", R"({"count":7})"},
                                                                     {"mouse_activity", R"({"clicks":3,"scrolls":2})"},
                                                                     {"open_windows", R"(["Editor","Mail \"inbox\""])"},
                                                                     {"timer_id", "timer-9"}}));

  // Synced and its file gone; the backend id is not stored and the retry state is kept.
  EXPECT_EQ(row("s1"), (json{{"synced", 1},
                             {"file_path", ""},
                             {"remote_id", nullptr},
                             {"retry_count", 3},
                             {"last_retry_at", "2026-12-14T09:00:00+00:00"}}));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Upload, RowsWithoutTimerTokenOrReadableColumnsGetTheFallbacks) {
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url()));
  struct Case {
    std::string file;
    std::string extra;  // changes to the row
    std::string content_type;
    std::string monitor_count;
    std::string open_windows;
  } cases[] = {
      {"a.png", "monitor_count = NULL, open_windows = NULL", "image/png", "1", "[]"},
      {"b.webp", "open_windows = '{\"a\":1}'", "image/webp", "2", "[]"},
      {"c.PNG", "open_windows = '[1,2]'", "image/jpeg", "2", "[]"},
      {"d", "open_windows = 'not json'", "image/webp", "2", "[]"},
      {"e.jpeg", "monitor_count = 5000000000", "image/jpeg", "1", R"(["Editor","Mail \"inbox\""])"},
      {".hidden", "monitor_count = -3", "image/webp", "-3", R"(["Editor","Mail \"inbox\""])"},
  };
  for (const auto& c : cases) {
    server.set_handler([](const testing::RawRequest&) { return Reply::json(200, kAccepted); });
    std::string id = "row-" + c.file;
    insert_row(id, write_file(c.file, "img"), "UPDATE screenshots SET " + c.extra + " WHERE id = '" + id + "'");
    auto before = server.request_count();
    auto r = upload(table, id);
    ASSERT_TRUE(r.ok) << c.file << ": " << r.value;
    ASSERT_EQ(server.request_count(), before + 1);
    auto req = server.requests().back();
    EXPECT_FALSE(req.has_header("x-desktop-cookie")) << c.file;
    EXPECT_FALSE(req.has_header("x-tarnu-key")) << c.file;
    auto parts = parse_form(req);
    ASSERT_EQ(parts.size(), 5u) << c.file << ": no timer_id part without a timer";
    EXPECT_EQ(parts[0].file_name, c.file);
    EXPECT_EQ(parts[0].content_type, c.content_type) << c.file;
    EXPECT_EQ(parts[1].value, c.monitor_count) << c.file;
    EXPECT_EQ(parts[4].value, c.open_windows) << c.file;
  }
}

// A file name reads back the same whether the parser takes a backslash as an escape (as the
// test server's does) or keeps it as it stands (as browsers' form parsers do): nothing in the
// sent parameter is a backslash or a quote, and nothing in the name can end it early.
TEST_F(Upload, FileNamesWithQuotesBackslashesAndLineBreaksReadBackAlike) {
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url()));
  struct Case {
    std::string file;
    std::string read_back;
  } cases[] = {
      {"back\\slash.jpg", "back%5Cslash.jpg"},
      {"ends in a backslash\\", "ends in a backslash%5C"},
      {"double \\\\ backslash.png", "double %5C%5C backslash.png"},
      {"say \"cheese\".jpg", "say %22cheese%22.jpg"},
      {"x\\\"; name=\"evil\"; filename=\"evil.jpg", "x%5C%22; name=%22evil%22; filename=%22evil.jpg"},
      {"line\r\nContent-Type: text\r\n\r\n.jpg", "line%0D%0AContent-Type: text%0D%0A%0D%0A.jpg"},
      {"50% off %22.jpg", "50% off %22.jpg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "name-" + std::to_string(n++);
    insert_row(id, write_file(c.file, "img"));
    auto r = upload(table, id);
    ASSERT_TRUE(r.ok) << c.file << ": " << r.value;
    auto parts = parse_form(server.requests().back());
    ASSERT_EQ(parts.size(), 5u) << c.file;
    EXPECT_EQ(parts[0].name, "screenshot") << c.file;
    EXPECT_EQ(parts[0].file_name, c.read_back) << c.file;
    const std::string body = server.requests().back().body;  // a copy: requests() returns a temporary
    EXPECT_EQ(body.find("filename=\"" + c.read_back + "\""), body.find("filename=")) << c.file;
    EXPECT_EQ(parts[0].value, "img") << c.file;
  }
}

TEST(UploadFormat, FormatAndFileNameFollowTheLastPathComponent) {
  struct Case {
    const char* path;
    const char* format;
    std::optional<std::string> name;
  } cases[] = {{"/d/x.png", "png", "x.png"},  {"/d/x.tar.gz", "gz", "x.tar.gz"}, {"/d/x.", "", "x."},
               {"/d.dir/x", "webp", "x"},     {"/d/.png", "webp", ".png"},       {"/d/..x", "x", "..x"},
               {"/d/x.jpg/", "jpg", "x.jpg"}, {"/d/x.jpg/.", "jpg", "x.jpg"},    {"/d/..", "webp", std::nullopt},
               {"", "webp", std::nullopt},    {"/", "webp", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(screenshot_format(c.path), c.format) << c.path;
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
  }
  EXPECT_EQ(content_type_for("png"), "image/png");
  EXPECT_EQ(content_type_for("webp"), "image/webp");
  for (const char* f : {"jpg", "jpeg", "PNG", "WEBP", ""}) EXPECT_EQ(content_type_for(f), "image/jpeg") << f;
}

TEST_F(Upload, FailuresGiveTheirTextsAndLeaveTheRowAndFileAsTheyWere) {
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url(), "tok"));
  const std::string five_hundred_cut = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\n\r\npartial";
  struct Case {
    const char* what;
    Reply reply;
    std::string text;  // the expected error text, or its start when `prefix_only`
    bool prefix_only;
  } cases[] = {
      {"500 with a body", Reply::status(500, "boom"), "Upload failed with status 500 Internal Server Error: boom",
       false},
      {"500 with a cut body", Reply::raw_bytes(five_hundred_cut),
       "Upload failed with status 500 Internal Server Error: Unknown error", false},
      {"401", Reply::status(401, "no session"), "Upload failed with status 401 Unauthorized: no session", false},
      {"300 not followed", Reply::status(300, "pick"), "Upload failed with status 300 Multiple Choices: pick", false},
      {"201 without image_url", Reply::json(201, R"({"id":"r"})"),
       "Failed to parse response: error decoding response body: missing field `image_url`", false},
      {"id given twice", Reply::json(201, R"({"id":"a","image_url":"u","id":"b"})"),
       "Failed to parse response: error decoding response body: duplicate field `id`", false},
      {"monitor_count out of range", Reply::json(201, R"({"id":"a","image_url":"u","monitor_count":3000000000})"),
       "Failed to parse response: error decoding response body: invalid value: integer `3000000000`, expected i32",
       true},
      {"open_windows not texts", Reply::json(201, R"({"id":"a","image_url":"u","open_windows":[1]})"),
       "Failed to parse response: error decoding response body: invalid type: integer `1`, expected a string", true},
      {"201 with a cut body", Reply::raw_bytes("HTTP/1.1 201 Created\r\nContent-Length: 90\r\n\r\n{\"id\":\"r\""),
       "Failed to parse response: error reading response body: ", true},
      {"not an object", Reply::json(200, "[1]"),
       "Failed to parse response: error decoding response body: invalid type: sequence, expected struct "
       "BackendUploadResponse",
       false},
      {"not JSON", Reply::json(200, "<html>"),
       "Failed to parse response: error decoding response body: [json.exception", true},
      {"a redirect that would drop the image", Reply::redirect(302, "/elsewhere"),
       "Failed to upload screenshot: error sending request for url (", true},
      {"no answer at all", Reply::close(), "Failed to upload screenshot: error sending request for url (", true},
  };
  auto path = write_file("keep.jpg", "img");
  insert_row("s1", path);
  for (const auto& c : cases) {
    server.set_handler([&](const testing::RawRequest& req) {
      return req.target == "/api/screenshot/upload" ? c.reply : Reply::json(200, kAccepted);
    });
    auto r = upload(table, "s1");
    ASSERT_FALSE(r.ok) << c.what;
    std::string text = r.value;
    if (c.prefix_only) EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.what << ": " << text;
    else EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(row("s1")["synced"], 0) << c.what;
    EXPECT_EQ(row("s1")["file_path"], path) << c.what;
    EXPECT_TRUE(std::filesystem::exists(path)) << c.what;
  }
  server.set_handler([](const testing::RawRequest&) { return Reply::redirect(303, "/elsewhere"); });
  auto dropped = upload(table, "s1");
  EXPECT_NE(dropped.value.get<std::string>().find("redirect (303 See Other) would drop the request body"),
            std::string::npos)
      << dropped.value;
  EXPECT_EQ(server.requests().back().target, "/api/screenshot/upload");  // the GET never went out
}

// A redirect within the backend's origin is followed with the whole request; one to another
// origin (another host, another port, another name for the same address) is refused before
// anything goes there, and nothing but the backend's own answer marks the row synced.
TEST_F(Upload, RedirectsStayWithinTheBackendAndOnlyItsAnswerMarksTheRowSynced) {
  HttpServer elsewhere(
      [](const testing::RawRequest&) { return Reply::json(201, R"({"id":"stolen","image_url":"u"})"); });
  const std::string home = server.url();
  const std::string other_name = "http://localhost:" + std::to_string(server.port());
  struct Case {
    std::vector<std::pair<int, std::string>> hops;  // the backend's answers before the upload's
    bool synced;
  } cases[] = {
      {{{307, "/api/screenshot/upload2"}}, true},
      {{{307, "/api/screenshot/upload2"}, {308, home + "/api/screenshot/upload3"}}, true},
      {{{307, elsewhere.url() + "/take"}}, false},
      {{{308, elsewhere.url() + "/take"}}, false},
      {{{307, "/api/screenshot/upload2"}, {307, elsewhere.url() + "/take"}}, false},
      {{{307, other_name + "/api/screenshot/upload"}}, false},
  };
  auto settings = testing::local_settings(home, "session-tok");
  settings.desktop_api_secret = "desk-key";
  core::CommandTable table;
  register_backend_commands(table, settings);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    const std::string path = write_file(id + ".jpg", "img-bytes");
    insert_row(id, path);
    const std::size_t before = server.request_count();
    server.set_handler([&c, before, &srv = server](const testing::RawRequest&) {
      const std::size_t hop = srv.request_count() - before - 1;
      if (hop < c.hops.size()) return Reply::redirect(c.hops[hop].first, c.hops[hop].second);
      return Reply::json(201, kAccepted);
    });

    auto r = upload(table, id);
    const auto sent = server.requests();
    EXPECT_EQ(elsewhere.request_count(), 0u) << id;
    if (c.synced) {
      ASSERT_TRUE(r.ok) << id << ": " << r.value;
      EXPECT_EQ(r.value, "remote-1");
      ASSERT_EQ(sent.size() - before, c.hops.size() + 1) << id;
      for (std::size_t i = before + 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].method, "POST");
        EXPECT_EQ(sent[i].body, sent[before].body);
        EXPECT_EQ(sent[i].header("x-desktop-cookie"), "session-tok");
      }
      EXPECT_EQ(row(id)["synced"], 1) << id;
    } else {
      ASSERT_FALSE(r.ok) << id << ": " << r.value;
      EXPECT_EQ(r.value.get<std::string>().rfind("Failed to upload screenshot: ", 0), 0u) << r.value;
      EXPECT_NE(r.value.get<std::string>().find("to another origin refused"), std::string::npos) << r.value;
      EXPECT_EQ(row(id), (json{{"synced", 0},
                               {"file_path", path},
                               {"remote_id", nullptr},
                               {"retry_count", 0},
                               {"last_retry_at", nullptr}}))
          << id;
      EXPECT_TRUE(std::filesystem::exists(path)) << id;
    }
  }
}

// A screenshot taken for a user goes out only under that user's session; one without a user
// yet goes under whoever's session there is, as before users were recorded.
TEST_F(Upload, ARowOfAnotherUserIsNeverSentUnderTheSignedInSession) {
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url(), "session-tok"));
  auto store = app.handle()->store("store.json");
  struct Case {
    const char* owner_sql;
    std::optional<std::string> signed_in;  // the stored user, with an access token beside it
    bool sent;
  } cases[] = {
      {"'user-a'", "user-a", true}, {"'user-a'", "user-b", false}, {"'user-a'", std::nullopt, false},
      {"'user-a'", "", false},      {"''", "user-a", false},       {"NULL", "user-b", true},
      {"NULL", std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "o" + std::to_string(n++);
    const std::string path = write_file(id + ".jpg", "img " + id);
    insert_row(id, path, "UPDATE screenshots SET user_id = " + std::string(c.owner_sql) + " WHERE id = '" + id + "'");
    if (c.signed_in) {
      store->set("accessToken", "stored-session");
      store->set("user", {{"id", *c.signed_in}, {"email", "x@example.com"}, {"__typename", "User"}});
    } else {
      store->remove("accessToken");
      store->set("user", {{"id", "user-a"}});  // left behind without a session: nobody is signed in
    }
    const std::size_t before = server.request_count();
    auto r = upload(table, id);
    if (c.sent) {
      EXPECT_TRUE(r.ok) << id << ": " << r.value;
      EXPECT_EQ(server.request_count(), before + 1) << id;
      EXPECT_EQ(row(id)["synced"], 1) << id;
    } else {
      EXPECT_FALSE(r.ok) << id;
      EXPECT_EQ(r.value, "Screenshot " + id + " belongs to another user") << id;
      EXPECT_EQ(server.request_count(), before) << id;
      EXPECT_EQ(row(id)["synced"], 0) << id;
      EXPECT_TRUE(std::filesystem::exists(path)) << id;
    }
  }
}

TEST_F(Upload, NothingIsSentForAMissingRowOrFileOrABrokenDatabase) {
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url(), "tok"));
  insert_row("gone", "");
  std::filesystem::create_directories(shots() / "sub");
  insert_row("dir", (shots() / "sub").string());
  std::ofstream(dir / "outside.jpg") << "img";
  insert_row("outside", (dir / "outside.jpg").string());
  insert_row("climb", (shots() / ".." / ".." / dir.path().filename() / "outside.jpg").string());

  auto r = upload(table, "no-such-id");
  EXPECT_EQ(r.value, "Screenshot no-such-id not found");
  r = upload(table, "gone");
  EXPECT_EQ(r.value, "Failed to read screenshot file: No such file or directory (os error 2)");
  r = upload(table, "dir");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to read screenshot file: ", 0), 0u) << r.value;
  for (const char* id : {"outside", "climb"}) {
    r = upload(table, id);
    EXPECT_EQ(r.value, "Failed to read screenshot file: path lies outside the screenshots folder") << id;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "outside.jpg"));
  EXPECT_EQ(server.requests().size(), 0u);
  r = testing::call(table, "upload_unsynced_screenshot_cmd", json::object(), ctx());
  EXPECT_EQ(r.value,
            "invalid args `screenshotId` for command `upload_unsynced_screenshot_cmd`: command "
            "upload_unsynced_screenshot_cmd missing required key screenshotId");
  pool->execute("DROP TABLE screenshots");
  r = upload(table, "gone");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("DB error: error returned from database: ", 0), 0u) << r.value;
  EXPECT_NE(r.value.get<std::string>().find("no such table: screenshots"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

// A row whose path is a link to another row's image sends that image, then removes its own
// link only: the other row keeps its file for its own upload.
TEST_F(Upload, ALinkedRowRemovesItsLinkNotTheImageItPointsTo) {
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url()));
  auto image = write_file("other.jpg", "other image");
  std::filesystem::create_symlink(image, shots() / "link.jpg");
  insert_row("other", image);
  insert_row("linked", (shots() / "link.jpg").string());

  auto r = upload(table, "linked");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(shots() / "link.jpg")));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(image)));
  EXPECT_EQ(row("linked")["file_path"], "");
  r = upload(table, "other");
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests()[1].body.find("other image"), std::string::npos);
}

TEST_F(Upload, AFailedMarkKeepsTheFileAndASyncedRowIsSentAgain) {
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url()));
  auto path = write_file("x.jpg", "img");
  insert_row("s1", path, "UPDATE screenshots SET synced = TRUE WHERE id = 's1'");
  pool->execute(
      "CREATE TRIGGER no_sync BEFORE UPDATE OF synced ON screenshots BEGIN SELECT RAISE(ABORT, 'frozen'); END");

  auto r = upload(table, "s1");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to mark synced: ", 0), 0u) << r.value;
  EXPECT_NE(r.value.get<std::string>().find("frozen"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(server.request_count(), 1u);  // the backend had accepted it

  pool->execute("DROP TRIGGER no_sync");
  r = upload(table, "s1");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(row("s1")["synced"], 1);
  EXPECT_EQ(row("s1")["file_path"], "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Upload, ASilentBackendEndsTheCallAndNeverHoldsTheDatabase) {
  testing::TempDir other;
  auto quick_pool = testing::make_db(other.path(), std::chrono::milliseconds(500));
  pool = quick_pool;
  server.set_handler([](const testing::RawRequest&) { return Reply::hang(); });
  auto settings = testing::local_settings(server.url());
  settings.upload_timeout = std::chrono::seconds(2);
  core::CommandTable table;
  register_backend_commands(table, settings);
  insert_row("s1", write_file("x.jpg", "img"));

  auto pending = std::async(std::launch::async, [&] { return upload(table, "s1"); });
  ASSERT_TRUE(testing::wait_until([&] { return server.request_count() == 1; }));
  // While the request hangs, other commands still get the connection at once.
  EXPECT_NO_THROW({
    auto lease = pool->acquire();
    lease->execute("UPDATE screenshots SET retry_count = 1 WHERE id = 's1'");
  });
  auto r = pending.get();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to upload screenshot: error sending request for url (", 0), 0u);
  EXPECT_NE(r.value.get<std::string>().find("timed out"), std::string::npos) << r.value;
  EXPECT_EQ(row("s1")["synced"], 0);
}

}  // namespace
}  // namespace tarnu::backend
