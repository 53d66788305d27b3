#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "core/logging.hpp"
#include "core/secret_filter.hpp"
#include "core/store.hpp"
#include "platform/plugins/image.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/webview/bridge_script.hpp"
#include "platform/webview/router.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform {

using json = nlohmann::json;
namespace {

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto commands = std::make_shared<core::CommandTable>();
    commands->add("echo", core::Mode::Sync,
                  [](const core::Args& a, core::CommandContext&) -> json { return a.any("value"); });
    commands->add("slow_echo", core::Mode::Async,
                  [](const core::Args& a, core::CommandContext&) -> json { return a.any("value"); });
    auto plugins = std::make_shared<core::CommandTable>();
    PluginEnv env;
    env.app = app_.handle();
    env.version = TARNU_PROJECT_VERSION;
    env.capability = capability_.get();
    env.events = events_;
    env.resources = std::make_shared<ResourceTable>();
    register_plugin_commands(*plugins, env);
    router_ = std::make_unique<Router>(capability_, commands, plugins, core::AppState::create(nullptr), app_.handle());
  }

  std::pair<bool, json> call(const std::string& cmd, json args, const std::string& origin = "app://localhost",
                             const std::string& window = "main") {
    auto done = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto fut = done->get_future();
    router_->route({0, cmd, std::move(args), window, origin, {}}, [done](bool ok, json v) {
      done->set_value({ok, std::move(v)});
    });
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return fut.get();
  }

  testing::RecordingApp app_;
  std::shared_ptr<const Capability> capability_ = std::make_shared<Capability>(Capability::compiled_in());
  std::shared_ptr<EventRegistry> events_ = std::make_shared<EventRegistry>();
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, RoutesProgramAndPluginCommands) {
  EXPECT_EQ(call("echo", {{"value", 5}}), std::make_pair(true, json(5)));
  EXPECT_EQ(call("slow_echo", {{"value", "x"}}), std::make_pair(true, json("x")));
  EXPECT_EQ(call("plugin:app|version", json::object()), std::make_pair(true, json(TARNU_PROJECT_VERSION)));
  EXPECT_EQ(call("nope", json::object()), std::make_pair(false, json("Command nope not found")));
  // Granted, but a window query that only the host registers, and this table has no host.
  EXPECT_EQ(call("plugin:window|inner_size", json::object()),
            std::make_pair(false, json("Command plugin:window|inner_size not found")));
}

TEST_F(RouterTest, OnlyTheAppOriginMayCallAnything) {
  for (const char* origin : {"https://evil.example", "http://localhost:1420", "", "app://otherhost"}) {
    auto [ok, v] = call("echo", {{"value", 1}}, origin);
    EXPECT_FALSE(ok) << origin;
    EXPECT_TRUE(v.is_string());
    auto [pok, pv] = call("plugin:app|version", json::object(), origin);
    EXPECT_FALSE(pok) << origin;
  }
}

TEST_F(RouterTest, PluginCallsFromAnotherWindowAreRefused) {
  auto [ok, v] = call("plugin:store|load", {{"path", "store.json"}}, "app://localhost", "settings");
  EXPECT_FALSE(ok);
  EXPECT_NE(v.get<std::string>().find("not allowed"), std::string::npos);
}

TEST_F(RouterTest, EventListenersAreTrackedByIdAndEventsReachTheApp) {
  EXPECT_EQ(call("plugin:event|listen", {{"event", "e"}, {"handler", 7}}), std::make_pair(true, json(7)));
  EXPECT_TRUE(events_->listened("e"));
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "e"}, {"payload", {{"a", 1}}}}).first);
  EXPECT_EQ(app_.event_names(), std::vector<std::string>{"e"});
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "e"}, {"eventId", 7}}).first);
  EXPECT_FALSE(events_->listened("e"));
}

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

// A store file may be 16 MiB of JSON: loading one reads and parses it on a thread of its own,
// not on the caller's (the main loop, which would stand still meanwhile), and calls made at
// once for one file share one store and one id.
TEST_F(RouterTest, StoreLoadReadsOffTheCallersThread) {
  std::string big = R"({"k":")" + std::string(15u << 20, 'x') + R"("})";
  std::ofstream(app_.handle()->app_data_dir() / "big.json") << big;
  big.clear();
  for (const char* cmd : {"plugin:store|load", "plugin:store|get_store"}) {
    auto done = std::make_shared<std::promise<std::thread::id>>();
    auto fut = done->get_future();
    router_->route({0, cmd, {{"path", "big.json"}}, "main", "app://localhost", {}}, [done](bool ok, json v) {
      EXPECT_TRUE(ok) << v.dump().substr(0, 200);
      done->set_value(std::this_thread::get_id());
    });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << cmd;
    EXPECT_NE(fut.get(), std::this_thread::get_id()) << cmd;
  }
  std::vector<std::future<std::pair<bool, json>>> loads;
  for (int i = 0; i < 8; ++i)
    loads.push_back(std::async(std::launch::async, [this] {
      return call("plugin:store|load", {{"path", "other.json"}});
    }));
  std::set<json> rids;
  for (auto& f : loads) {
    auto [ok, rid] = f.get();
    EXPECT_TRUE(ok) << rid;
    rids.insert(rid);
  }
  EXPECT_EQ(rids.size(), 1u);
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "other.json"}}).second, *rids.begin());
}

// Links planted inside the app folder lead the store nowhere: loading and saving through one
// are refused with a text naming the link, and nothing is read or written outside.
TEST_F(RouterTest, StoreRefusesSymbolicLinksInsideTheAppFolder) {
  namespace fs = std::filesystem;
  testing::TempDir outside;
  std::ofstream(outside / "victim.json") << R"({"stolen":"secret"})";
  const fs::path data = app_.data_dir();
  fs::create_symlink(outside / "victim.json", data / "linked.json");
  fs::create_symlink(outside.path(), data / "linkdir");
  fs::create_directories(data / "real");
  fs::create_symlink(outside.path(), data / "real" / "inner");
  struct Case {
    const char* path;
    const char* link;  // what the refusal names
  };
  const Case cases[] = {
      {"linked.json", "linked.json"},
      {"linkdir/victim.json", "linkdir"},
      {"linkdir/new/x.json", "linkdir"},
      {"real/inner/y.json", "real/inner"},
  };
  for (const auto& c : cases) {
    auto [ok, v] = call("plugin:store|load", {{"path", c.path}});
    EXPECT_FALSE(ok) << c.path;
    ASSERT_TRUE(v.is_string()) << c.path;
    EXPECT_NE(v.get<std::string>().find((data / c.link).string() + " is a symbolic link"), std::string::npos)
        << c.path << ": " << v;
  }
  // A link planted after the store was loaded: the save is refused, the link stays a link.
  auto [ok, rid] = call("plugin:store|load", {{"path", "later/store.json"}});
  ASSERT_TRUE(ok) << rid;
  EXPECT_TRUE(call("plugin:store|set", {{"rid", rid}, {"key", "token"}, {"value", "t"}}).first);
  fs::create_symlink(outside.path(), data / "later");
  auto [saved, why] = call("plugin:store|save", {{"rid", rid}});
  EXPECT_FALSE(saved);
  EXPECT_NE(why.dump().find("is a symbolic link"), std::string::npos) << why;
  fs::remove(data / "later");
  fs::create_directories(data / "later");
  fs::create_symlink(outside / "victim.json", data / "later" / "store.json");
  std::tie(saved, why) = call("plugin:store|save", {{"rid", rid}});
  EXPECT_FALSE(saved);
  EXPECT_NE(why.dump().find("later/store.json is a symbolic link"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_symlink(data / "later" / "store.json"));

  std::vector<std::string> outside_names;
  for (const auto& e : fs::directory_iterator(outside.path())) outside_names.push_back(e.path().filename().string());
  EXPECT_EQ(outside_names, std::vector<std::string>{"victim.json"});
  std::ifstream in(outside / "victim.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"stolen":"secret"})");
}

// Folders a save makes on the way to a store file are its user's alone, whatever the umask.
TEST_F(RouterTest, StoreMakesItsFoldersPrivate) {
  const mode_t old = ::umask(022);
  auto [ok, rid] = call("plugin:store|load", {{"path", "a/b/store.json"}});
  ASSERT_TRUE(ok) << rid;
  EXPECT_TRUE(call("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", 1}}).first);
  auto [saved, why] = call("plugin:store|save", {{"rid", rid}});
  ::umask(old);
  ASSERT_TRUE(saved) << why;
  const auto data = app_.data_dir();
  for (const auto& [p, mode] :
       {std::pair{data / "a", 0700u}, {data / "a" / "b", 0700u}, {data / "a/b/store.json", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, mode) << p;
  }
}

// The lines the log writes while `write` runs.
template <class Write>
std::vector<std::string> logged_lines(Write&& write) {
  std::vector<std::string> lines;
  std::mutex m;
  core::log::install({std::make_shared<core::log::CallbackSink>([&](const std::string& line, core::log::Level) {
    std::lock_guard lk(m);
    lines.push_back(line);
  })});
  write();
  // The page's lines are written on the log's own thread.
  EXPECT_TRUE(core::log::flush_detached(std::chrono::seconds(30)));
  core::log::uninstall();
  return lines;
}

// The page writes one log line per call, whatever its text holds.
TEST_F(RouterTest, PageLogTextsStayOnTheirOwnLine) {
  struct Case {
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"ok\n[2026-01-01][00:00:00][tarnu_desktop::main][ERROR] forged",
       "ok\\n[2026-01-01][00:00:00][tarnu_desktop::main][ERROR] forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"esc \x1b[31mred\x1b[0m bell\x07 del\x7f", "esc \\x1b[31mred\\x1b[0m bell\\x07 del\\x7f"},
      {"back\\nslash", "back\\\\nslash"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"plain text, \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 100%", "plain text, \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 100%"},
  };
  const auto lines = logged_lines([&] {
    for (const auto& c : cases) EXPECT_TRUE(call("plugin:log|log", {{"level", 3}, {"message", c.message}}).first);
  });
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("] " + cases[i].logged)) << lines[i];
  }
}

// A credential the page quotes in a log line is filtered as it is in error reports, in every
// spelling, before the line reaches any output.
TEST_F(RouterTest, PageLogLinesLoseTheCredentialsTheyQuote) {
  struct Case {
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"x-desktop-cookie: hunter2 and password=hunter2", "x-desktop-cookie: [Filtered]"},
      {"login password=correct hunter2 staple\nnext", "login password=[Filtered]\\nnext"},
      {R"(body {\"password\":\"hunter2\"})", R"(body {\\"password\\":\\"[Filtered]\\"})"},
      {"GET /graphql?variables=%7B%22password%22%3A%22hunter2%22%7D",
       "GET /graphql?variables=%7B%22password%22%3A%22[Filtered]%22%7D"},
      {R"(headers [["x-desktop-cookie","hunter2"]])", R"(headers [["x-desktop-cookie","[Filtered]"]])"},
      {"Authorization: Bearer abc123secret", "Authorization: Bearer [Filtered]"},
      {"ordinary line, 100% fine", "ordinary line, 100% fine"},
  };
  const auto lines = logged_lines([&] {
    for (const auto& c : cases)
      for (int level : {1, 3, 5}) EXPECT_TRUE(call("plugin:log|log", {{"level", level}, {"message", c.message}}).first);
  });
  ASSERT_EQ(lines.size(), std::size(cases) * 2);  // trace lines pass no level
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("hunter2"), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("] " + cases[i / 2].logged)) << lines[i];
  }
}

// A page's log message is cut to the log's size and filtered on the log's own thread, not on the
// thread that takes the page's calls (the main thread): a 16 MiB message, or one that makes the
// filter wait, holds up no call after it. Its lines keep their order.
TEST_F(RouterTest, PageLogMessagesAreCutAndFilteredOffTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> armed{false}, filtered_on_caller{false};
  std::atomic<int> asked{0};
  core::set_secret_source([&] {
    if (armed) {
      ++asked;
      if (std::this_thread::get_id() == caller) filtered_on_caller = true;
    }
    return std::vector<std::string>{"Zx9-kn0wn-T0ken-value-abcdef0123456789"};
  });
  armed = true;
  const std::string messages[] = {
      std::string(16u << 20, 'a') + " Zx9-kn0wn-T0ken-value-abcdef0123456789",
      "second x-desktop-cookie: hunter2",
      std::string(1u << 20, 'b') + "\npassword=hunter2 " + std::string(1u << 20, 'c'),
      "fourth Zx9-kn0wn-T0ken-value-abcdef0123456789",
  };
  const auto lines = logged_lines([&] {
    for (const auto& m : messages) EXPECT_TRUE(call("plugin:log|log", {{"level", 3}, {"message", m}}).first);
    // A call after them is answered whatever the log still has to write.
    EXPECT_EQ(call("echo", {{"value", 5}}), std::make_pair(true, json(5)));
  });
  core::set_secret_source({});
  EXPECT_FALSE(filtered_on_caller);
  EXPECT_GE(asked.load(), 1);
  ASSERT_EQ(lines.size(), std::size(messages));
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), core::log::kMaxMessageBytes + 100);
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line.substr(0, 80);
    EXPECT_EQ(line.find("Zx9-"), std::string::npos) << line.substr(0, 80);
  }
  EXPECT_TRUE(lines[0].ends_with(" more bytes not logged]")) << lines[0].substr(lines[0].size() - 60);
  EXPECT_TRUE(lines[1].ends_with("] second x-desktop-cookie: [Filtered]")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" more bytes not logged]"));
  EXPECT_TRUE(lines[3].ends_with("] fourth [Filtered]")) << lines[3];
}

// The top frame's posts start with the run's bridge key; anything else is another frame's.
TEST(BridgeKey, OnlyAPostThatStartsWithTheWholeKeyIsTheTopFrames) {
  const std::string& key = bridge_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(bridge_script().find(key), std::string::npos);
  std::string last_changed = key;
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  const std::string call = R"({"id":1,"cmd":"x"})";
  struct Case {
    std::string posted;
    std::optional<std::string> taken;
  } cases[] = {
      {key + call, call},
      {key, ""},
      {call, std::nullopt},
      {last_changed + call, std::nullopt},
      {key.substr(0, 63), std::nullopt},
      {"", std::nullopt},
      {call + key, std::nullopt},
      {" " + key + call, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    auto got = strip_bridge_key(c.posted, key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.taken);
  }
  EXPECT_FALSE(strip_bridge_key(call, ""));  // no key, no caller
}

TEST(BridgeMessage, ParsesOnlyWellFormedCalls) {
  auto c = parse_bridge_message(R"({"id":3,"cmd":"x","args":{"a":1}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 3u);
  EXPECT_EQ(c->command, "x");
  EXPECT_EQ(c->args, json({{"a", 1}}));
  EXPECT_EQ(c->refusal, "");
  for (const char* ok : {R"({"id":1,"cmd":"x"})", R"({"id":2,"cmd":"x","args":null})"}) {
    auto call = parse_bridge_message(ok);
    ASSERT_TRUE(call) << ok;
    EXPECT_EQ(call->refusal, "") << ok;
    EXPECT_EQ(call->args, json::object()) << ok;
  }
  // Nothing to answer: no id to answer with.
  for (const char* bad :
       {"", "nope", "[]", "5", R"({"cmd":1})", R"({"args":{}})", R"({"cmd":"x"})", R"({"id":-1,"cmd":"x"})",
        R"({"id":1.5,"cmd":"x"})", R"({"id":"1","cmd":"x"})", R"({"cmd":"x","args":{"a":)", R"({"id":)"})
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
}

std::string nested_text(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every message with a readable id is answered: what cannot run is refused with a text that
// says why.
TEST(BridgeMessage, RefusesWhatCannotRunButKeepsTheId) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"id":4,"cmd":"x","args":[1]})", "invalid args for command `x`: invalid type: sequence, expected a map"},
      {R"({"id":4,"cmd":"x","args":"a"})", "invalid args for command `x`: invalid type: string \"a\", expected a map"},
      {R"({"id":4,"cmd":"x","args":5})", "invalid args for command `x`: invalid type: integer `5`, expected a map"},
      {R"({"id":4,"cmd":"x","args":false})",
       "invalid args for command `x`: invalid type: boolean `false`, expected a map"},
      {R"({"id":4,"args":{}})", "the call names no command"},
      {R"({"id":4,"cmd":7})", "the call names no command"},
      {R"({"id":4,"cmd":"x","args":{"v":)" + nested_text(common::kMaxJsonDepth) + "}}",
       "invalid args for command `x`: nested deeper than 256 levels"},
      {R"({"id":4,"cmd":"x","args":{"v":)" + nested_text(150000) + "}}",
       "invalid args for command `x`: nested deeper than 256 levels"},
      {R"({"id":4,"cmd":"x","args":{"v":1,})", "the call is not JSON text: invalid JSON at byte 32"},
      {R"({"id":4,"cmd":"x","args":{"v":)" + std::string(150000, '['),
       "the call is not JSON text: invalid JSON at byte 150030"},
  };
  for (const auto& c : cases) {
    auto call = parse_bridge_message(c.text);
    ASSERT_TRUE(call) << c.text.substr(0, 60);
    EXPECT_EQ(call->id, 4u);
    EXPECT_EQ(call->refusal, c.refusal) << c.text.substr(0, 60);
  }
  // The deepest arguments that pass: the object and 255 levels inside it.
  auto deepest = parse_bridge_message(R"({"id":4,"cmd":"x","args":{"v":)" + nested_text(common::kMaxJsonDepth - 1) +
                                      "}}");
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->refusal, "");
}

TEST(BridgeMessage, ReadsLoneSurrogatesAsReplacementCharacters) {
  auto call = parse_bridge_message(R"({"id":9,"cmd":"x","args":{"\ud800unused":1,"value":"a\udc00"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->refusal, "");
  EXPECT_EQ(call->args, json({{"\xEF\xBF\xBDunused", 1}, {"value", "a\xEF\xBF\xBD"}}));
  // Posted as it is, half a pair arrives as the bytes of a surrogate, which are no UTF-8.
  call = parse_bridge_message("{\"id\":9,\"cmd\":\"x\",\"args\":{\"value\":\"a\xED\xA0\x80\"}}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->refusal, "");
  EXPECT_EQ(call->args, json({{"value", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

// The start of a message gives its id and command when they come first, as the bridge writes
// them; whatever else comes first, or a value of the wrong kind, leaves them unknown.
TEST(BridgeMessage, ItsHeadGivesTheIdAndCommandWhenTheyComeFirst) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
    std::optional<std::string> command;
  } cases[] = {
      {R"({"id":3,"cmd":"plugin:log|log","args":{"message":"cut here)", 3, "plugin:log|log"},
      {R"( { "cmd" : "a\"b" , "id" : 7 , "args" : [ )", 7, "a\"b"},
      {R"({"id":3,"args":{},"cmd":"x"})", 3, std::nullopt},
      {R"({"cmd":"x","args":{},"id":3})", std::nullopt, "x"},
      {R"({"other":1,"id":3,"cmd":"x"})", std::nullopt, std::nullopt},
      {R"({"id":-1,"cmd":"x"})", std::nullopt, "x"},
      {R"({"id":1.5,"cmd":"x"})", std::nullopt, "x"},
      {R"({"id":{"n":1},"cmd":"x"})", std::nullopt, std::nullopt},
      {R"({"id":1,"cmd":7})", 1, std::nullopt},
      {R"({"id":1,"cmd":"unfinish)", 1, std::nullopt},
      {R"([{"id":1,"cmd":"x"}])", std::nullopt, std::nullopt},
      {"nope", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CallHead head = read_call_head(c.text);
    EXPECT_EQ(head.id, c.id) << c.text;
    EXPECT_EQ(head.command, c.command) << c.text;
  }
}

// A message past its command's limit is refused from its head and its length alone; a command
// whose real use needs more (a store value as large as a store file, image bytes) has more.
TEST_F(RouterTest, MessagesPastTheirCommandsLimitAreRefusedFromTheirHead) {
  const std::size_t store_value = core::Store::kMaxFileBytes + core::kCallFrameBytes;
  const std::size_t image_bytes = 4 * image_plugin::kMaxFileBytes + core::kCallFrameBytes;
  const auto head = [](const std::string& cmd) { return R"({"id":5,"cmd":")" + cmd + R"(","args":{"v":"xxxx)"; };
  const auto larger = [](std::size_t limit, const std::string& cmd) {
    return "the call is larger than the " + std::to_string(limit) + " bytes a call of `" + cmd + "` may have";
  };
  struct Case {
    std::string head;
    std::size_t bytes;
    std::string refusal;  // empty: it fits
  } cases[] = {
      {head("plugin:log|log"), 64u << 20, larger(core::kMaxCallBytes, "plugin:log|log")},
      {head("plugin:log|log"), core::kMaxCallBytes, ""},
      {head("echo"), core::kMaxCallBytes + 1, larger(core::kMaxCallBytes, "echo")},
      {head("plugin:store|set"), store_value, ""},
      {head("plugin:store|set"), store_value + 1, larger(store_value, "plugin:store|set")},
      {head("plugin:store|get"), core::kMaxCallBytes + 1, larger(core::kMaxCallBytes, "plugin:store|get")},
      {head("plugin:image|from_bytes"), image_bytes, ""},
      {head("plugin:image|new"), image_bytes + 1, larger(image_bytes, "plugin:image|new")},
      {head("no_such_command"), core::kMaxCallBytes + 1, larger(core::kMaxCallBytes, "no_such_command")},
      // A command named after the arguments is not known from the head: the default limit.
      {R"({"id":5,"args":{"v":"xxxx)", core::kMaxCallBytes + 1,
       "the call is larger than the 1048576 bytes a call may have"},
      {R"({"id":5,"args":{"v":"xxxx)", core::kMaxCallBytes, ""},
  };
  for (const auto& c : cases) {
    SizeCheck size = router_->check_size(c.head, c.bytes);
    EXPECT_EQ(size.fits, c.refusal.empty()) << c.head << " " << c.bytes;
    if (c.refusal.empty()) continue;
    ASSERT_TRUE(size.refused) << c.head;
    EXPECT_EQ(size.refused->id, 5u);
    EXPECT_EQ(size.refused->refusal, c.refusal);
  }
  // No id before the arguments: nothing to answer.
  SizeCheck size = router_->check_size(R"({"cmd":"echo","args":{"v":"xxxx)", core::kMaxCallBytes + 1);
  EXPECT_FALSE(size.fits);
  EXPECT_FALSE(size.refused);

  // A message that is no JSON past its head: read whole it would be refused as that, so the
  // refusal for its size shows that nothing past the head was read.
  std::string text = head("plugin:log|log");
  text.resize(2 * core::kMaxCallBytes, 'x');
  size = router_->check_size(text, text.size());
  ASSERT_TRUE(size.refused);
  EXPECT_EQ(size.refused->refusal, larger(core::kMaxCallBytes, "plugin:log|log"));
  EXPECT_EQ(router_->read_call(text)->refusal.rfind("the call is not JSON text", 0), 0u);

  // Read whole, a text is held to the limit of the command that would run: with the name given
  // twice, the last one.
  std::string twice = R"({"id":6,"cmd":"plugin:store|set","cmd":"echo","args":{"value":")";
  twice.append(2u << 20, 'x').append(R"("}})");
  ASSERT_TRUE(router_->check_size(twice, twice.size()).fits);
  auto call = router_->read_call(twice);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "echo");
  EXPECT_EQ(call->refusal, larger(core::kMaxCallBytes, "echo"));
  EXPECT_EQ(call->args, json::object());
}

// A refused call is answered once with its refusal and runs nothing; the arguments a page
// nested 150,000 deep never reach a command.
TEST_F(RouterTest, AnswersRefusedCallsOnceWithoutRunningThem) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto commands = std::make_shared<core::CommandTable>();
  commands->add("count", core::Mode::Sync,
                [runs](const core::Args&, core::CommandContext&) -> json { return ++*runs; });
  Router router(capability_, commands, std::make_shared<core::CommandTable>(), core::AppState::create(nullptr),
                app_.handle());
  for (const std::string& text : {std::string(R"({"id":1,"cmd":"count","args":[]})"),
                                  R"({"id":1,"cmd":"count","args":{"v":)" + nested_text(150000) + "}}",
                                  std::string(R"({"id":1,"cmd":"count","args":{)")}) {
    auto call = parse_bridge_message(text);
    ASSERT_TRUE(call);
    call->origin = "app://localhost";
    call->window_label = "main";
    std::vector<std::pair<bool, json>> answers;
    router.route(*call, [&](bool ok, json v) { answers.emplace_back(ok, std::move(v)); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].first);
    EXPECT_EQ(answers[0].second, json(call->refusal));
  }
  EXPECT_EQ(runs->load(), 0);
}

}  // namespace
}  // namespace tarnu::platform

namespace tarnu::platform {
namespace {

// A development build serves the page from the UI's development server: that origin, and
// only it, may call.
TEST(RouterOrigin, TheConfiguredAppOriginIsTheOnlyOneAllowed) {
  testing::RecordingApp app;
  auto commands = std::make_shared<core::CommandTable>();
  commands->add("ping", core::Mode::Sync, [](const core::Args&, core::CommandContext&) -> json { return "pong"; });
  Router router(std::make_shared<Capability>(Capability::compiled_in()), commands,
                std::make_shared<core::CommandTable>(), core::AppState::create(nullptr), app.handle(),
                "http://localhost:1420");
  for (const auto& [origin, allowed] : std::vector<std::pair<std::string, bool>>{{"http://localhost:1420", true},
                                                                                 {"app://localhost", false},
                                                                                 {"http://localhost:1421", false},
                                                                                 {"", false}}) {
    bool ok = false;
    router.route({1, "ping", json::object(), "main", origin, {}}, [&](bool o, json) { ok = o; });
    EXPECT_EQ(ok, allowed) << origin;
  }
}

}  // namespace
}  // namespace tarnu::platform
