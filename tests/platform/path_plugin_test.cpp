// The path plugin: its text functions by tables of cases, and the base folders from a given
// environment with a real user-dirs.dirs file; its arguments through the command table.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/command_call.hpp"
#include "platform/plugins/path.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform::path_plugin {

using json = nlohmann::json;
namespace {

// Each table pairs an input with the expected output. Working through "../a/../../b": the leading
// ".." has nothing before it to cancel, so it is kept; "a/.." cancels; the next ".." is kept. The
// result is "../../b". On an absolute path, a ".." at the root is dropped, so "/a/../../b" gives
// "/b". A trailing slash survives, as "a//b/" gives "a/b/". An empty input becomes ".".
TEST(PathText, NormalizeJoinAndResolve) {
  const std::vector<std::pair<std::string, std::string>> normalized = {
      {"", "."},        {".", "."},           {"./", "./"},
      {"a/./b", "a/b"}, {"a//b/", "a/b/"},    {"a/..", "."},
      {"a/../", "./"},  {"a/../..", ".."},    {"../a/../../b", "../../b"},
      {"/..", "/"},     {"/a/../../b", "/b"}, {"//a///b", "/a/b"},
      {"/", "/"},       {"/a/b/..", "/a"},    {"ünï/./✓", "ünï/✓"},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(normalize(in), out) << "normalize " << in;

  // In join, a later part that starts with "/" does not restart the path: {"a", "/b", "c/"} gives
  // "a/b/c/", and the trailing slash is kept. Empty parts add nothing, and a list with no parts,
  // or only empty ones, gives ".".
  const std::vector<std::pair<std::vector<std::string>, std::string>> joined = {
      {{}, "."},
      {{"", ""}, "."},
      {{"a", "/b", "c/"}, "a/b/c/"},
      {{"/a", "..", "b"}, "/b"},
      {{"a", "../.."}, ".."},
      {{"/app", "", "store.json"}, "/app/store.json"},
  };
  // json(in) turns the vector into text that the failure message can stream.
  for (const auto& [in, out] : joined) EXPECT_EQ(join(in), out) << "join " << json(in);

  // Unlike join, resolve restarts from the last absolute part and drops a trailing slash: {"/a",
  // "b", "/c", "d/"} gives "/c/d". Relative parts start from the given "/work/x", and any number
  // of ".." stops at "/".
  const std::vector<std::pair<std::vector<std::string>, std::string>> resolved = {
      {{}, "/work/x"},
      {{"a"}, "/work/x/a"},
      {{"a", ""}, "/work/x/a"},
      {{"/a", "b", "/c", "d/"}, "/c/d"},
      {{"..", ".."}, "/"},
      {{"../../../.."}, "/"},
      {{"/"}, "/"},
      {{"a/./b/../c/"}, "/work/x/a/c"},
  };
  for (const auto& [in, out] : resolved) EXPECT_EQ(resolve(in, "/work/x"), out) << "resolve " << json(in);
}

TEST(PathText, PartsOfAPath) {
  // Repeated and trailing slashes are collapsed before the last name is dropped, so "a/b//" gives
  // "a" and "//a" gives "/". A bare name or an empty path gives ".".
  const std::vector<std::pair<std::string, std::string>> dirnames = {
      {"", "."},    {"/", "/"},    {"/a", "/"},  {"/a/b/", "/a"}, {"a", "."},
      {"a/b", "a"}, {"a//b", "a"}, {"//a", "/"}, {"a/b//", "a"},  {"/a/b.txt", "/a"},
  };
  for (const auto& [in, out] : dirnames) EXPECT_EQ(dirname(in), out) << "dirname " << in;

  // One basename case. When ext is set, it is the suffix to strip from the last name.
  struct Base {
    std::string path;
    std::optional<std::string> ext;
    std::string out;  // empty: refused
  };
  // The ext is stripped only when the name ends with it and something is left: "/a/.txt" with
  // ".txt" keeps ".txt", and "txt" without its dot leaves "b.". No normalizing happens, so "a/.."
  // answers "..". Only the empty path and slash-only paths are refused.
  const std::vector<Base> basenames = {
      {"/a/b.txt", std::nullopt, "b.txt"},
      {"/a/b/", std::nullopt, "b"},
      {"a", std::nullopt, "a"},
      {"/a/b.txt", ".txt", "b"},
      {"/a/b.txt", "txt", "b."},
      {"/a/.txt", ".txt", ".txt"},
      {"b.txt", ".md", "b.txt"},
      {"a/..", std::nullopt, ".."},
      {"", std::nullopt, ""},
      {"/", std::nullopt, ""},
      {"///", ".txt", ""},
  };
  // An empty out marks a refusal. Reaching ADD_FAILURE means basename answered instead of
  // throwing, and the refusal text must quote the path.
  for (const auto& c : basenames) {
    if (c.out.empty()) {
      try {
        basename(c.path, c.ext);
        ADD_FAILURE() << "basename of " << c.path << " answered";
      } catch (const core::CommandError& e) {
        EXPECT_EQ(std::string(e.what()), "\"" + c.path + "\" has no last name");
      }
    } else {
      EXPECT_EQ(basename(c.path, c.ext), c.out) << "basename " << c.path;
    }
  }

  // The extension is what follows the last dot of the last name, without the dot; a trailing slash
  // is ignored, so "a.txt/" gives "txt". Each empty out is a refusal: a name ending in a dot, a
  // name whose only dot leads it, no dot in the last name ("/x.d/a"), "..", or an empty path.
  const std::vector<std::pair<std::string, std::string>> extnames = {
      {"a.txt", "txt"}, {"/x/a.tar.gz", "gz"}, {"a.txt/", "txt"}, {"/x.d/a.b.", ""}, {".bashrc", ""},
      {"a", ""},        {"/x.d/a", ""},        {"..", ""},        {"", ""},
  };
  for (const auto& [in, out] : extnames) {
    if (out.empty()) {
      try {
        extname(in);
        ADD_FAILURE() << "extname of " << in << " answered";
      } catch (const core::CommandError& e) {
        EXPECT_EQ(std::string(e.what()), "\"" + in + "\" has no extension");
      }
    } else {
      EXPECT_EQ(extname(in), out) << "extname " << in;
    }
  }

  // Only a leading "/" counts as absolute, so "~/a" is relative.
  for (const auto& [in, out] : std::vector<std::pair<std::string, bool>>{
           {"/a", true}, {"/", true}, {"a", false}, {"", false}, {"./a", false}, {"~/a", false}})
    EXPECT_EQ(is_absolute(in), out) << "is_absolute " << in;
}

// Each test gets its own folder holding config/user-dirs.dirs. env() takes variables from a fixed
// map, never from the process, so the expected folders below can be written out.
class BaseFolders : public ::testing::Test {
 protected:
  // The map is captured by value, so the Environment outlives the argument. A missing name answers
  // nullopt, and a nullopt home stands for no home folder. The program's own folders are fixed
  // strings, so they show up verbatim in the expected paths.
  Environment env(std::map<std::string, std::string> vars, std::optional<std::string> home) {
    Environment e;
    e.variable = [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.home = std::move(home);
    e.app_data = "/d/com.tarnu.app";
    e.app_log = "/d/com.tarnu.app/logs";
    e.identifier = "com.tarnu.app";
    return e;
  }
  // This is passed as XDG_CONFIG_HOME so that resolve_directory reads the user-dirs.dirs written
  // by the constructor.
  std::string config() const { return (dir_ / "config").string(); }

  BaseFolders() {
    std::filesystem::create_directories(dir_ / "config");
    // Each line tests one parsing rule, checked by folder number in EachNumberNamesItsFolder.
    // Music's ".." is normalized away, giving Sounds; an unquoted value and a relative one are
    // refused; leading spaces and a CR before the line feed are tolerated, and a space inside the
    // value is kept; the second PUBLICSHARE line wins; the key with an extra X is not taken for
    // XDG_MUSIC_DIR.
    std::ofstream(dir_ / "config" / "user-dirs.dirs") << "# written by the desktop\n"
                                                         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                         "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"
                                                         "XDG_MUSIC_DIR=\"$HOME/Music/../Sounds\"\n"
                                                         "XDG_PICTURES_DIR=$HOME/Pictures\n"
                                                         "XDG_VIDEOS_DIR=\"relative/videos\"\n"
                                                         "  XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\r\n"
                                                         "XDG_TEMPLATES_DIR=\"$HOME\"\n"
                                                         "XDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
                                                         "XDG_PUBLICSHARE_DIR=\"$HOME/Shared\"\n"
                                                         "XDG_MUSIC_DIRX=\"/not/this\"\n";
  }

  // It is declared below the constructor but initialised before the constructor's body runs, so
  // the body can write into it.
  testing::TempDir dir_;
};

TEST_F(BaseFolders, EachNumberNamesItsFolder) {
  // XDG_DATA_HOME is not set, so the data folders fall back to "~/.local/share". XDG_CACHE_HOME is
  // relative and is ignored.
  const auto e = env(
      {{"XDG_CONFIG_HOME", config()}, {"XDG_CACHE_HOME", "relative/cache"}, {"XDG_RUNTIME_DIR", "/run/user/5"}},
      "/home/u");
  // Refusals are checked by substring, so only the shared middle of the text and the folder name
  // are spelled out.
  const std::string no_user_dir = "is not known on this desktop: user-dirs.dirs names no ";
  // number -> the folder, or a piece of the refusal
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "/home/u/Sounds"},
      {2, "/home/u/.cache"},  // a relative XDG_CACHE_HOME is ignored
      {3, config()},
      {4, "/home/u/.local/share"},
      {5, "/home/u/.local/share"},
      {6, "/srv/docs"},
      {7, "/home/u/Down loads"},
      {8, "the Picture folder " + no_user_dir + "XDG_PICTURES_DIR"},  // unquoted
      {9, "/home/u/Shared"},                                          // the last line counts
      {10, "the Video folder " + no_user_dir + "XDG_VIDEOS_DIR"},     // not absolute
      {11, "the Resource folder is not known on this desktop: the program has no resource folder"},
      {12, "/tmp"},
      {13, config() + "/com.tarnu.app"},
      {14, "/d/com.tarnu.app"},
      {15, "/d/com.tarnu.app"},
      {16, "/home/u/.cache/com.tarnu.app"},
      {17, "/d/com.tarnu.app/logs"},
      {18, "/home/u/Desktop"},
      {19, "/home/u/.local/bin"},
      {20, "/home/u/.local/share/fonts"},
      {21, "/home/u"},
      {22, "/run/user/5"},
      {23, "/home/u"},
  };
  // An expected value starting with '/' is a folder compared exactly; anything else is a piece of
  // the refusal. No expected value is empty, so front() is always valid.
  for (const auto& [n, expected] : cases) {
    if (expected.front() == '/') {
      EXPECT_EQ(resolve_directory(n, std::nullopt, e), expected) << n;
      continue;
    }
    try {
      // resolve_directory runs inside the streamed message, so a throw skips the failure and lands
      // in the catch. Only an answer is recorded, together with that answer.
      ADD_FAILURE() << n << " answered " << resolve_directory(n, std::nullopt, e);
    } catch (const core::CommandError& err) {
      EXPECT_NE(std::string(err.what()).find(expected), std::string::npos) << n << ": " << err.what();
    }
  }
}

// What one line of user-dirs.dirs names: "$HOME" only as the whole value or before a "/", and
// nothing from a line longer than a path can be (read without holding it whole), nor from
// anything but a regular file.
TEST_F(BaseFolders, AUserFolderLineNamesOnlyWhatItSays) {
  const auto e = env({{"XDG_CONFIG_HOME", config()}}, "/home/u");
  // A line holding 100,000 bytes is refused, while a 4000-byte name, giving 4008 bytes after
  // "/home/u/", is accepted.
  const std::string long_name(100'000, 'a');
  const std::string longest_name(4000, 'b');
  // "$HOMEX" and "$HOME.old" are not substituted, so the Desktop key is treated as absent. An
  // over-long line is skipped without ending the scan: a readable line before or after it still
  // counts, and it never replaces an earlier readable value.
  const std::string unknown = "user-dirs.dirs names no XDG_DESKTOP_DIR";
  // user-dirs.dirs -> the Desktop folder, or a piece of the refusal
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"XDG_DESKTOP_DIR=\"$HOMEX\"\n", unknown},
      {"XDG_DESKTOP_DIR=\"$HOMEX/Desk\"\n", unknown},
      {"XDG_DESKTOP_DIR=\"$HOME.old/Desk\"\n", unknown},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME//Desk\"", "/home/u/Desk"},  // no final line feed
      {"XDG_DESKTOP_DIR=\"$HOME/" + long_name + "\"\n", unknown},
      {"XDG_DESKTOP_DIR=\"/" + long_name + "\"\n", unknown},
      {"XDG_DESKTOP_DIR=\"$HOME/" + long_name + "\"", unknown},
      {"XDG_DESKTOP_DIR=\"$HOME/" + long_name + "\"\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n", "/home/u/Desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DESKTOP_DIR=\"$HOME/" + long_name + "\"\n", "/home/u/Desk"},
      {"# " + long_name + "\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n", "/home/u/Desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/" + longest_name + "\"\n", "/home/u/" + longest_name},
  };
  const auto file = dir_ / "config" / "user-dirs.dirs";
  for (const auto& [text, expected] : cases) {
    // Each case starts from a file holding only its own text. Binary mode writes the line feeds
    // exactly as given, including the case with no final one.
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << text;
    // Only 60 bytes are shown, so failure messages stay readable with the 100,000-byte lines.
    const std::string what = text.substr(0, 60);
    if (expected.front() == '/') {
      EXPECT_EQ(resolve_directory(18, std::nullopt, e), expected) << what;
      continue;
    }
    try {
      ADD_FAILURE() << what << " answered " << resolve_directory(18, std::nullopt, e).substr(0, 60);
    } catch (const core::CommandError& err) {
      EXPECT_NE(std::string(err.what()).find(expected), std::string::npos) << what << ": " << err.what();
    }
  }
  // Not a file: a pipe nobody writes to, endless zeros.
  for (const auto& plant : std::vector<std::function<void()>>{
           [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
           [&] { std::filesystem::create_symlink("/dev/zero", file); },
       }) {
    // The file is removed first because mkfifo and create_symlink both fail when the name already
    // exists.
    std::filesystem::remove(file);
    // A FIFO with no writer would block an open for reading, and /dev/zero never ends. Both must
    // be refused with CommandError, and the test finishing shows neither was waited on.
    plant();
    EXPECT_THROW(resolve_directory(18, std::nullopt, e), core::CommandError);
  }
}

TEST_F(BaseFolders, WhatTheEnvironmentSetsAndWhatIsMissing) {
  // XDG_CONFIG_HOME names a folder that does not exist and is still used, as case 13 shows. Since
  // /x/none holds no user-dirs.dirs, folder 18 is refused.
  const auto set = env({{"XDG_DATA_HOME", "/x/data"},
                        {"XDG_CACHE_HOME", "/x/cache"},
                        {"XDG_CONFIG_HOME", "/x/none"},
                        {"XDG_BIN_HOME", "/x/bin"},
                        {"TMPDIR", "/x/tmp"}},
                       "/home/u");
  // Every set variable wins over its home fallback: XDG_BIN_HOME for 19, TMPDIR for 12, and the
  // fonts folder sits under XDG_DATA_HOME.
  for (const auto& [n, expected] : std::vector<std::pair<int, std::string>>{{2, "/x/cache"},
                                                                            {4, "/x/data"},
                                                                            {12, "/x/tmp"},
                                                                            {13, "/x/none/com.tarnu.app"},
                                                                            {16, "/x/cache/com.tarnu.app"},
                                                                            {19, "/x/bin"},
                                                                            {20, "/x/data/fonts"},
                                                                            {14, "/d/com.tarnu.app"}})
    EXPECT_EQ(resolve_directory(n, std::nullopt, set), expected) << n;
  // No user-dirs.dirs at all: a user folder is not known.
  EXPECT_THROW(resolve_directory(18, std::nullopt, set), core::CommandError);

  // Neither a home folder nor the variables: what hangs on them is refused, the program's own
  // folders are still known.
  const auto bare = env({}, std::nullopt);
  // Each of these numbers falls back on the home folder, so each refusal must name it.
  for (int n : {1, 2, 3, 4, 13, 16, 19, 20, 21}) {
    try {
      ADD_FAILURE() << n << " answered " << resolve_directory(n, std::nullopt, bare);
    } catch (const core::CommandError& err) {
      EXPECT_NE(std::string(err.what()).find("the home folder is not known"), std::string::npos) << err.what();
    }
  }
  // The runtime folder needs XDG_RUNTIME_DIR and has no fallback; its refusal text is not checked.
  EXPECT_THROW(resolve_directory(22, std::nullopt, bare), core::CommandError);
  // The program's folders come from the Environment itself, and "/tmp" is the default when TMPDIR
  // is unset, so neither needs a home.
  EXPECT_EQ(resolve_directory(14, std::nullopt, bare), "/d/com.tarnu.app");
  EXPECT_EQ(resolve_directory(12, std::nullopt, bare), "/tmp");
  // A home folder that is not absolute is none.
  EXPECT_THROW(resolve_directory(21, std::nullopt, env({}, "relative/home")), core::CommandError);
}

TEST_F(BaseFolders, APathBelowTheFolderStaysBelowIt) {
  // A path given to folder 14 is normalized and then joined below it. Empty, "." and "a/.." all
  // come back to the folder itself; a path that climbs past it, or an absolute one, is refused.
  const auto e = env({}, "/home/u");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"store.json", "/d/com.tarnu.app/store.json"},
      {"a/./b/", "/d/com.tarnu.app/a/b"},
      {"a/../b", "/d/com.tarnu.app/b"},
      {"", "/d/com.tarnu.app"},
      {".", "/d/com.tarnu.app"},
      {"a/..", "/d/com.tarnu.app"},
      {"a/../..", "\"a/../..\" leads out of the AppData folder"},
      {"..", "\"..\" leads out of the AppData folder"},
      {"/etc/passwd", "\"/etc/passwd\" is absolute: a path below a base folder is relative to it"},
  };
  // Here a refusal is compared to the whole text, not a piece of it.
  for (const auto& [path, expected] : cases) {
    if (expected.front() == '/') {
      EXPECT_EQ(resolve_directory(14, path, e), expected) << path;
      continue;
    }
    try {
      ADD_FAILURE() << path << " answered " << resolve_directory(14, path, e);
    } catch (const core::CommandError& err) {
      EXPECT_EQ(std::string(err.what()), expected);
    }
  }
}

// The arguments as the page sends them, through the command table.
TEST(PathCommands, ArgumentsAreCheckedAndBounded) {
  testing::RecordingApp app;
  core::CommandTable table;
  // Only folders under the app data and log folders are checked, so whatever the process
  // environment holds does not change the answers.
  register_path_commands(table, Environment::of_process(app.data_dir(), app.data_dir() / "logs", "com.tarnu.app"));
  // An empty optional means the command never answered. That is recorded as a failure, and a
  // default Answer keeps the loop going.
  auto call = [&](const std::string& cmd, json args) {
    auto a = testing::call_command(table, app, "plugin:path|" + cmd, std::move(args));
    EXPECT_TRUE(a.has_value()) << cmd;
    return a.value_or(testing::Answer{});
  };
  // One byte over kMaxPathBytes. The refusals below spell out 4097 and 4096, and 257 and 256 for
  // kMaxPathParts, so those texts follow the constants.
  const std::string long_path(kMaxPathBytes + 1, 'a');
  struct Case {
    std::string cmd;
    json args;
    json value;           // when answered
    std::string refusal;  // a piece of the text, when refused
  };
  // directory must be a JSON integer from 1 to 23: a string, a fraction, a number out of range and
  // a missing key are each refused. path must be a string, and paths an array of strings. Size
  // caps, and the ban on NUL characters, apply to every path command.
  const std::vector<Case> cases = {
      {"resolve_directory", {{"directory", 14}}, app.data_dir().string(), ""},
      {"resolve_directory",
       {{"directory", 17}, {"path", "tarnu.log"}},
       (app.data_dir() / "logs/tarnu.log").string(),
       ""},
      {"resolve_directory",
       {{"directory", 0}},
       nullptr,
       "0 is not a base folder: the base folders are numbered 1 to 23"},
      {"resolve_directory", {{"directory", 24}}, nullptr, "24 is not a base folder"},
      {"resolve_directory", {{"directory", -1}}, nullptr, "-1 is not a base folder"},
      {"resolve_directory", {{"directory", "14"}}, nullptr, "expected a base folder's number (1 to 23)"},
      {"resolve_directory", {{"directory", 1.5}}, nullptr, "expected a base folder's number"},
      {"resolve_directory", json::object(), nullptr, "missing required key directory"},
      {"resolve_directory", {{"directory", 14}, {"path", 3}}, nullptr, "invalid args `path`"},
      {"join", {{"paths", {"a", "b"}}}, "a/b", ""},
      {"join",
       {{"paths", "a/b"}},
       nullptr,
       "invalid args `paths` for command `plugin:path|join`: invalid type: string"},
      {"join", {{"paths", {"a", 1}}}, nullptr, "expected a string"},
      {"join", {{"paths", std::vector<std::string>(kMaxPathParts + 1, "a")}}, nullptr, "257 paths, more than the 256"},
      {"resolve", {{"paths", {"/a", long_path}}}, nullptr, "a path of 4097 bytes, longer than the 4096"},
      {"resolve", {{"paths", {"/a", "b"}}}, "/a/b", ""},
      {"normalize", {{"path", std::string("a\0b", 3)}}, nullptr, "a path holds no NUL character"},
      {"normalize", {{"path", long_path}}, nullptr, "longer than the 4096"},
      {"normalize", {{"path", "a/../b"}}, "b", ""},
      {"dirname", {{"path", nullptr}}, nullptr, "invalid args `path` for command `plugin:path|dirname`"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b", ""},
      {"basename", {{"path", "/a/b.txt"}, {"ext", 5}}, nullptr, "invalid args `ext`"},
      {"basename", {{"path", "/"}}, nullptr, "\"/\" has no last name"},
      {"extname", {{"path", "a"}}, nullptr, "\"a\" has no extension"},
      {"is_absolute", {{"path", "/a"}}, true, ""},
  };
  for (const auto& c : cases) {
    auto a = call(c.cmd, c.args);
    if (c.refusal.empty()) {
      // When answered, ok must hold and the value must match exactly.
      EXPECT_TRUE(a.ok) << c.cmd << " " << c.args.dump() << ": " << a.value;
      EXPECT_EQ(a.value, c.value) << c.cmd << " " << c.args.dump();
    } else {
      EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
      // This assertion stops the test before get<std::string> is called on a value that is not a
      // string.
      ASSERT_TRUE(a.value.is_string()) << a.value;
      // The arguments are cut to 200 bytes because they can hold the 4097-byte path.
      EXPECT_NE(a.value.get<std::string>().find(c.refusal), std::string::npos)
          << c.cmd << " " << c.args.dump().substr(0, 200) << ": " << a.value;
    }
  }
}

}  // namespace
}  // namespace tarnu::platform::path_plugin
