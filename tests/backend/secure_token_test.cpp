/*
 * Tests of the get, set and delete secure token commands, which read and change the store.json in
 * the recording app's data directory. The fixture registers the backend commands once in SetUp.
 * Each test writes the file by hand, runs commands through run() or get(), then reads the file
 * back with on_disk() and checks the shared store instance through app.handle(). Cases cover which
 * stored values count as tokens, saving after each change, a file that cannot be opened, a save
 * that fails, and argument checks.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/command_registry.hpp"
#include "backend/backend_test_util.hpp"

namespace tarnu::backend {

namespace {

using nlohmann::json;

class SecureToken : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  core::CommandTable table;

  void SetUp() override { register_backend_commands(table, testing::local_settings("http://127.0.0.1:1")); }
  std::filesystem::path store_path() const { return app.data_dir() / "store.json"; }
  void write_store(const std::string& text) { std::ofstream(store_path()) << text; }
  // on_disk parses the whole file, so a save that left it unreadable makes the test fail with a
  // JSON exception.
  json on_disk() const {
    std::ifstream in(store_path());
    std::stringstream buf;
    buf << in.rdbuf();
    return json::parse(buf.str());
  }
  testing::CallResult run(const std::string& name, json args) {
    return testing::call(table, name, std::move(args), core::CommandContext{core::AppState{}, app.handle(), {}});
  }
  // get also asserts that the call succeeded, since a read is expected to succeed even for an
  // absent or non-text key.
  json get(const std::string& key) {
    auto r = run("get_secure_token", {{"key", key}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
};

TEST_F(SecureToken, GetReturnsOnlyTextValuesExactlyAsStored) {
  write_store(R"({"accessToken":"AAECAwQ=","tarnu-token-key":[1,2,3],"user":{"id":"u"},"n":5,"z":null,"empty":""})");
  // Only string values come back, including the empty string; the key array, an object, a number,
  // null and a missing key all read as null.
  struct Case {
    const char* key;
    json value;
  } cases[] = {{"accessToken", "AAECAwQ="}, {"empty", ""},  {"tarnu-token-key", nullptr},
               {"user", nullptr},           {"n", nullptr}, {"z", nullptr},
               {"absent", nullptr}};
  for (const auto& c : cases) EXPECT_EQ(get(c.key), c.value) << c.key;
}

TEST_F(SecureToken, SetAndDeleteChangeTheSharedStoreAndSaveIt) {
  write_store(R"({"timerQueue":[{"id":1}],"user":{"id":"u"}})");
  // Setting the empty string replaces the array with an empty text rather than removing the key,
  // as the on-disk check below shows.
  auto r = run("set_secure_token", {{"key", "timerQueue"}, {"value", ""}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  r = run("set_secure_token", {{"key", "user"}, {"value", "replaced"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(get("timerQueue"), "");
  EXPECT_EQ(on_disk(), (json{{"timerQueue", ""}, {"user", "replaced"}}));
  // The one instance the user interface and the token reader share sees it too.
  EXPECT_EQ(app.handle()->store("store.json")->get("user"), json("replaced"));

  r = run("delete_secure_token", {{"key", "user"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(on_disk(), (json{{"timerQueue", ""}}));

  // Deleting what is not there still saves: the file catches up with the store.
  app.handle()->store("store.json")->set("unsaved", "x");
  // unsaved was set only in memory, so its appearance in the file shows this delete wrote the
  // whole store.
  r = run("delete_secure_token", {{"key", "never-stored"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(on_disk(), (json{{"timerQueue", ""}, {"unsaved", "x"}}));
}

TEST_F(SecureToken, AStoreThatCannotBeOpenedFailsOnlyTheWrite) {
  // An unparsable file makes reads and deletes answer null as on an empty store; only a set
  // reports that store.json could not be opened, and the file text stays as written.
  write_store("this is not a store");
  EXPECT_EQ(get("accessToken"), nullptr);
  auto r = run("delete_secure_token", {{"key", "accessToken"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  r = run("set_secure_token", {{"key", "accessToken"}, {"value", "v"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to open store.json");
  std::ifstream in(store_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "this is not a store");  // left alone
}

TEST_F(SecureToken, AFailedSaveReportsTheCauseAndKeepsTheChangeInMemory) {
  auto store = app.handle()->store("store.json");  // opened while the file can still be written
  store->set("kept", "old");
  // A folder where the file should go: every save now fails at the final rename.
  std::filesystem::create_directory(store_path());

  // Both the set and the delete report the failed save, yet the reads after each show the
  // in-memory store kept the change.
  auto r = run("set_secure_token", {{"key", "accessToken"}, {"value", "new-token"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to save store: ", 0), 0u) << r.value;
  EXPECT_EQ(get("accessToken"), "new-token");

  r = run("delete_secure_token", {{"key", "kept"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to save store: ", 0), 0u) << r.value;
  EXPECT_EQ(get("kept"), nullptr);

  // Once the directory is gone, the next set saves every change held in memory: the earlier token
  // is written and kept stays deleted.
  std::filesystem::remove(store_path());
  r = run("set_secure_token", {{"key", "later"}, {"value", "v"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(on_disk(), (json{{"accessToken", "new-token"}, {"later", "v"}}));  // the next save writes it all
}

TEST_F(SecureToken, ArgumentsAreChecked) {
  // A missing key and a value of the wrong type each give an error naming the argument and the
  // command.
  auto r = run("set_secure_token", {{"key", "k"}});
  EXPECT_EQ(r.value,
            "invalid args `value` for command `set_secure_token`: command set_secure_token missing required key value");
  r = run("get_secure_token", {{"key", 1}});
  EXPECT_EQ(r.value, "invalid args `key` for command `get_secure_token`: invalid type: integer `1`, expected a string");
}

TEST(BackendRegistration, TheProgramTableHoldsEveryBackendCommand) {
  // build_command_table builds the program's own table, so each backend command must be reachable
  // there and not only in tables filled directly by register_backend_commands.
  auto table = app::build_command_table({});
  for (const char* name : {"native_sign_in", "upload_unsynced_screenshot_cmd", "get_last_screenshot_url",
                           "check_network", "get_secure_token", "set_secure_token", "delete_secure_token"})
    EXPECT_TRUE(table.contains(name)) << name;
}

}  // namespace
}  // namespace tarnu::backend
