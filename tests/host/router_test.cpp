/*
 * Builds a Router over a program command table and a plugin table filled by
 * register_plugin_commands, then checks each call's answer as delivered to the route callback. The
 * fixture hands one RecordingApp, one compiled-in grant and one EventRegistry to both the plugin
 * environment and the router, so the effects of plugin commands (listeners, emitted events, stored
 * values) can be checked on the native side. Calls carry an origin and a window name, and the
 * answers show which of them are let through. A second suite gives the router a configured origin.
 * The bridge message parser is checked on its own.
 */
#include <future>

#include <gtest/gtest.h>

#include "platform/plugins/plugins.hpp"
#include "platform/webview/router.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  // Both program commands run the same body and return the "value" argument, so the only
  // difference between echo and slow_echo is the Sync or Async dispatch mode, and both must answer
  // alike.
  RouterTest() {
    auto commands = std::make_shared<CommandTable>();
    commands->add("echo", Mode::Sync, [](const Args& a, CommandContext&) -> json { return a.any("value"); });
    commands->add("slow_echo", Mode::Async, [](const Args& a, CommandContext&) -> json { return a.any("value"); });
    auto plugins = std::make_shared<CommandTable>();
    PluginEnv env;
    env.app = app_.handle();
    // This is the text plugin:app|version answers in the first test.
    env.version = "3.0.2";
    env.capability = capability_.get();
    // The same registry the fixture keeps, so the event test can read the listeners that
    // plugin:event|listen registered.
    env.events = events_;
    env.resources = std::make_shared<ResourceTable>();
    register_plugin_commands(*plugins, env);
    router_ = std::make_unique<Router>(capability_, commands, plugins, AppState::create(nullptr), app_.handle());
  }

  // Answers (ok, value), where value is the command's result when ok and the refusal text when
  // not.
  std::pair<bool, json> call(const std::string& cmd, json args, const std::string& origin = "app://localhost",
                             const std::string& window = "main") {
    // The promise sits behind a shared pointer because the callback is copied into route; every
    // copy keeps the promise alive for whichever thread ends up answering, Sync or Async.
    auto done = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto fut = done->get_future();
    // The bridge call is built as {id, command, args, window, origin}; the id is 0 because the
    // tests never read it.
    router_->route({0, cmd, std::move(args), window, origin}, [done](bool ok, json v) { done->set_value({ok, std::move(v)}); });
    // A callback that never fires shows up as a failed expectation after ten seconds.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return fut.get();
  }

  testing::RecordingApp app_;
  std::shared_ptr<const Capability> capability_ = std::make_shared<Capability>(Capability::compiled_in());
  std::shared_ptr<EventRegistry> events_ = std::make_shared<EventRegistry>();
  std::unique_ptr<Router> router_;
};

// A program command answers its value in both modes, a plugin command answers the environment's
// version, and an unknown name is refused with "Command <name> not found".
TEST_F(RouterTest, RoutesProgramAndPluginCommands) {
  EXPECT_EQ(call("echo", {{"value", 5}}), std::make_pair(true, json(5)));
  EXPECT_EQ(call("slow_echo", {{"value", "x"}}), std::make_pair(true, json("x")));
  EXPECT_EQ(call("plugin:app|version", json::object()), std::make_pair(true, json("3.0.2")));
  EXPECT_EQ(call("nope", json::object()), std::make_pair(false, json("Command nope not found")));
  // Granted but not provided by this host.
  EXPECT_EQ(call("plugin:tray|new", json::object()), std::make_pair(false, json("Command plugin:tray|new not found")));
}

// Each listed origin is refused for program and plugin commands alike, including the empty origin
// and a localhost origin that differs from the configured one only in scheme and port.
TEST_F(RouterTest, OnlyTheAppOriginMayCallAnything) {
  for (const char* origin : {"https://evil.example", "http://localhost:1420", "", "app://otherhost"}) {
    auto [ok, v] = call("echo", {{"value", 1}}, origin);
    EXPECT_FALSE(ok) << origin;
    EXPECT_TRUE(v.is_string());
    auto [pok, pv] = call("plugin:app|version", json::object(), origin);
    EXPECT_FALSE(pok) << origin;
  }
}

// The grant names only the main window, so a plugin call made from "settings" is refused with text
// containing "not allowed", even with the app origin.
TEST_F(RouterTest, PluginCallsFromAnotherWindowAreRefused) {
  auto [ok, v] = call("plugin:store|load", {{"path", "store.json"}}, "app://localhost", "settings");
  EXPECT_FALSE(ok);
  EXPECT_NE(v.get<std::string>().find("not allowed"), std::string::npos);
}

TEST_F(RouterTest, EventListenersAreTrackedByIdAndEventsReachTheApp) {
  // The handler number given at listen, here 7, is what listen answers and what unlisten later
  // takes as eventId.
  EXPECT_EQ(call("plugin:event|listen", {{"event", "e"}, {"handler", 7}}), std::make_pair(true, json(7)));
  EXPECT_TRUE(events_->listened("e"));
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "e"}, {"payload", {{"a", 1}}}}).first);
  EXPECT_EQ(app_.event_names(), std::vector<std::string>{"e"});
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "e"}, {"eventId", 7}}).first);
  EXPECT_FALSE(events_->listened("e"));
}

// Loading the same path twice yields the same rid. Values written through the page are seen by the
// app's own store. Unknown rids are refused. A path is refused if it climbs out, is absolute or is
// empty, while "sub/../other.json" is accepted because it ends inside the folder.
TEST_F(RouterTest, StoreCommandsShareTheAppsStoreAndStayInsideTheFolder) {
  auto [ok, rid] = call("plugin:store|load", {{"path", "store.json"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(call("plugin:store|load", {{"path", "store.json"}}).second, rid);  // one handle per store
  EXPECT_TRUE(call("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", {1, 2}}}).first);
  // The native side sees the same instance.
  EXPECT_EQ(app_.handle()->store("store.json")->get("k"), json({1, 2}));
  EXPECT_EQ(call("plugin:store|entries", {{"rid", rid}}).second, json::parse(R"([["k",[1,2]]])"));
  EXPECT_EQ(call("plugin:store|delete", {{"rid", rid}, {"key", "k"}}).second, json(true));
  EXPECT_EQ(call("plugin:store|length", {{"rid", rid}}).second, json(0));
  EXPECT_FALSE(call("plugin:store|get", {{"rid", 999}, {"key", "k"}}).first);
  for (const char* bad : {"../x.json", "/etc/passwd", "a/../../x.json", ""})
    EXPECT_FALSE(call("plugin:store|load", {{"path", bad}}).first) << bad;
  EXPECT_TRUE(call("plugin:store|load", {{"path", "sub/../other.json"}}).first);
}

// A call needs a non-negative id and a string cmd; args may be an object, null or absent, and any
// other shape makes the parser answer empty.
TEST(BridgeMessage, ParsesOnlyWellFormedCalls) {
  auto c = parse_bridge_message(R"({"id":3,"cmd":"x","args":{"a":1}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 3u);
  EXPECT_EQ(c->command, "x");
  EXPECT_EQ(c->args, json({{"a", 1}}));
  EXPECT_TRUE(parse_bridge_message(R"({"id":1,"cmd":"x"})"));
  EXPECT_TRUE(parse_bridge_message(R"({"id":2,"cmd":"x","args":null})"));
  for (const char* bad : {"", "nope", "[]", R"({"cmd":1})", R"({"args":{}})", R"({"id":1,"cmd":"x","args":[1]})", R"({"cmd":"x"})", R"({"id":-1,"cmd":"x"})"})
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
}

}  // namespace
}  // namespace tarnu::platform

namespace tarnu::platform {
namespace {

// A development build serves the page from the UI's development server: that origin, and
// only it, may call.
TEST(RouterOrigin, TheConfiguredAppOriginIsTheOnlyOneAllowed) {
  testing::RecordingApp app;
  auto commands = std::make_shared<CommandTable>();
  commands->add("ping", Mode::Sync, [](const Args&, CommandContext&) -> json { return "pong"; });
  Router router(std::make_shared<Capability>(Capability::compiled_in()), commands, std::make_shared<CommandTable>(),
                AppState::create(nullptr), app.handle(), "http://localhost:1420");
  for (const auto& [origin, allowed] : std::vector<std::pair<std::string, bool>>{
           {"http://localhost:1420", true}, {"app://localhost", false}, {"http://localhost:1421", false}, {"", false}}) {
    bool ok = false;
    // ok is read right after route returns, so this relies on a Sync command and a refusal both
    // answering before route returns.
    router.route({1, "ping", json::object(), "main", origin}, [&](bool o, json) { ok = o; });
    EXPECT_EQ(ok, allowed) << origin;
  }
}

}  // namespace
}  // namespace tarnu::platform
