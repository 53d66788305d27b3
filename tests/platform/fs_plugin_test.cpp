// The file-system plugin through the bridge's router (capability check included), against real
// files: a data folder with files, folders and links in and out, and a folder outside it.
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/plugins/fs.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/webview/router.hpp"
#include "plugin_router.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace {

namespace stdfs = std::filesystem;

// Each test gets a fresh data folder, the RecordingApp's, filled with plain files, a binary file,
// a Latin-1 file, four links, a sparse 64 GiB file and a FIFO, plus a folder outside it holding
// the file the links lead to. Every call goes through a PluginRouter, so the capability check runs
// before each plugin command.
class FsPluginTest : public ::testing::Test {
 protected:
  FsPluginTest() {
    std::ofstream(data() / "store.json") << R"({"k":1})";
    stdfs::create_directories(data() / "logs");
    // Mixed \n and \r\n endings, an empty line, non-ASCII text and no final newline; the lines
    // reader must answer exactly the four lines "first", "second", "" and "ünï ✓".
    std::ofstream(data() / "logs" / "tarnu.log") << "first\nsecond\r\n\nünï ✓";
    stdfs::create_directories(data() / "sub");
    std::ofstream(data() / "sub" / "inner.txt") << "inner";
    // Binary mode and the explicit length of 3 make sure the NUL byte is written; read_file
    // answers [0, 1, 255].
    std::ofstream(data() / "bytes.bin", std::ios::binary) << std::string("\x00\x01\xff", 3);
    // The last byte is a lone Latin-1 byte, which is invalid UTF-8 at offset 3 counted from zero,
    // the offset the refusals quote.
    std::ofstream(data() / "latin1.txt", std::ios::binary) << "caf\xe9";
    std::ofstream(outside_ / "secret.txt") << "SECRET";
    // All four links have absolute targets: a file outside, a file inside, a folder outside and a
    // folder inside; every path command must refuse the two inside links as well.
    stdfs::create_symlink(outside_ / "secret.txt", data() / "link_out");
    stdfs::create_symlink(data() / "store.json", data() / "link_in");
    stdfs::create_symlink(outside_.path(), data() / "dir_out");
    stdfs::create_symlink(data() / "sub", data() / "dir_in");
    // Sparse: 64 GiB on the disk's word, nothing on the disk. Reading it whole would not end.
    int fd = ::open((data() / "big.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    // 64 << 30 = 68719476736, the size quoted in the "a big file" refusals; the call fails the
    // test without throwing if it does not succeed.
    EXPECT_EQ(::ftruncate(fd, 64LL << 30), 0);
    ::close(fd);
    // Opening a FIFO for reading blocks until a writer appears, so read_text_file must refuse it
    // as not a regular file instead of opening it.
    EXPECT_EQ(::mkfifo((data() / "pipe").c_str(), 0600), 0);
  }

  // Relative paths in the tables resolve against this folder, as the "inside, relative" rows show.
  const stdfs::path& data() const { return app_.data_dir(); }
  std::string in(const std::string& rel) const { return (data() / rel).string(); }

  // Answers (ok, value) with value holding the refusal text when ok is false.
  std::pair<bool, json> call(const std::string& cmd, json args) { return router_.call(cmd, std::move(args)); }

  // One row of a command's table: the call's arguments, and either the value it answers or
  // a piece of the text it is refused with.
  struct Case {
    std::string what;
    json args;
    bool ok;
    // The expected answer, compared only when the call succeeds.
    json value;           // when ok
    // A substring the refusal text must contain, so the rows need not spell out absolute paths
    // they don't care about.
    std::string refusal;  // when not
  };

  // A row passes when success matches and either the values are equal or the refusal holds the
  // expected piece. No refusal text may contain SECRET, the content of the outside file, so
  // nothing read outside leaks through an error message. The ASSERT stops the whole table at the
  // first refusal that is not a string.
  void run_table(const std::string& cmd, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto [ok, v] = call(cmd, c.args);
      EXPECT_EQ(ok, c.ok) << cmd << " / " << c.what << ": " << v;
      if (ok && c.ok) {
        EXPECT_EQ(v, c.value) << cmd << " / " << c.what;
      }
      if (!ok && !c.ok) {
        ASSERT_TRUE(v.is_string()) << cmd << " / " << c.what;
        EXPECT_NE(v.get<std::string>().find(c.refusal), std::string::npos)
            << cmd << " / " << c.what << ": " << v.dump();
        EXPECT_EQ(v.get<std::string>().find("SECRET"), std::string::npos) << cmd << " / " << c.what;
      }
    }
  }

  // The rows every path-taking command shares: where the path leads, and what is refused on
  // the way, before anything is opened.
  std::vector<Case> refused_paths(const std::string& cmd) const {
    const std::string outside = " is outside the file-system scope";
    const std::string link = " is a symbolic link: the file-system plugin does not follow links";
    // "beside the folder" is the data path with an "x" appended; it starts with the folder's path
    // text but names another folder, so a plain string-prefix test would wrongly accept it. Paths
    // holding ".." are refused even when they would end inside, and so is a link met at any
    // segment of the path. A link is refused whether it leads in or out.
    return {
        {"outside", {{"path", "/etc/passwd"}}, false, {}, outside},
        {"outside, beside the folder", {{"path", data().string() + "x/store.json"}}, false, {}, outside},
        {"outside, the folder's parent", {{"path", data().parent_path().string()}}, false, {}, outside},
        {"outside, a folder outside", {{"path", outside_.path().string()}}, false, {}, outside},
        {"..", {{"path", in("sub/../store.json")}}, false, {}, "may not hold \"..\" segments"},
        {".. leading out", {{"path", in("../x")}}, false, {}, "may not hold \"..\" segments"},
        {".. relative", {{"path", "../secret.txt"}}, false, {}, "may not hold \"..\" segments"},
        {"a link out", {{"path", in("link_out")}}, false, {}, in("link_out") + link},
        {"a link inside", {{"path", "link_in"}}, false, {}, in("link_in") + link},
        {"through a folder link out", {{"path", in("dir_out/secret.txt")}}, false, {}, in("dir_out") + link},
        {"through a folder link inside", {{"path", "dir_in/inner.txt"}}, false, {}, in("dir_in") + link},
        {"empty path", {{"path", ""}}, false, {}, "the path is empty"},
        {"no path", json::object(), false, {}, "invalid args `path` for command `" + cmd + "`"},
        {"path not text", {{"path", 7}}, false, {}, "invalid args `path` for command `" + cmd + "`"},
        {"NUL in the path", {{"path", in("store.json") + std::string(1, '\0') + "x"}}, false, {}, "NUL"},
        {"options not a map", {{"path", "store.json"}, {"options", 3}}, false, {}, "expected a map"},
        {"unknown option",
         {{"path", "store.json"}, {"options", {{"baseDir", 14}}}},
         false,
         {},
         "unknown option `baseDir`"},
    };
  }

  // Takes the shared rows by value and appends the command's own rows, so each test gets its own
  // copy.
  std::vector<Case> with(std::vector<Case> rows, const std::vector<Case>& more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  }

  // Members initialize in declaration order, and router_ is built from app_, so app_ must stay
  // above router_.
  testing::RecordingApp app_;
  testing::TempDir outside_;
  testing::PluginRouter router_{app_};
};

TEST_F(FsPluginTest, ReadTextFile) {
  const std::string cmd = "plugin:fs|read_text_file";
  // "spelled oddly" adds "//./" and is still accepted, while a path going below a regular file is
  // refused as not existing. The text limit quoted is 16777216 bytes (16 MiB).
  run_table(cmd,
            with(refused_paths(cmd),
                 {
                     {"inside", {{"path", in("store.json")}}, true, R"({"k":1})", ""},
                     {"inside, relative", {{"path", "logs/tarnu.log"}}, true, "first\nsecond\r\n\nünï ✓", ""},
                     {"inside, spelled oddly",
                      {{"path", data().string() + "//./logs/tarnu.log"}},
                      true,
                      "first\nsecond\r\n\nünï ✓",
                      ""},
                     {"a folder", {{"path", in("sub")}}, false, {}, in("sub") + " is a folder, not a file"},
                     {"the folder itself", {{"path", data().string()}}, false, {}, "is a folder, not a file"},
                     {"a missing file", {{"path", in("nope.txt")}}, false, {}, in("nope.txt") + " does not exist"},
                     {"in a missing folder", {{"path", "gone/x.txt"}}, false, {}, in("gone/x.txt") + " does not exist"},
                     {"below a file", {{"path", "store.json/x"}}, false, {}, " does not exist"},
                     {"a big file",
                      {{"path", "big.bin"}},
                      false,
                      {},
                      in("big.bin") + " is 68719476736 bytes, more than the 16777216 bytes that read_text_file "
                                      "passes to the page"},
                     {"not UTF-8",
                      {{"path", "latin1.txt"}},
                      false,
                      {},
                      in("latin1.txt") + " is not UTF-8 text (invalid byte at offset 3)"},
                     {"a pipe", {{"path", "pipe"}}, false, {}, in("pipe") + " is not a regular file"},
                 }));
}

TEST_F(FsPluginTest, ReadFile) {
  const std::string cmd = "plugin:fs|read_file";
  // Bytes come back as a JSON array of numbers 0 to 255, with no UTF-8 check, so the Latin-1 file
  // reads as [99, 97, 102, 233].
  run_table(cmd, with(refused_paths(cmd),
                      {
                          {"inside", {{"path", in("bytes.bin")}}, true, json::array({0, 1, 255}), ""},
                          {"inside, not UTF-8", {{"path", "latin1.txt"}}, true, json::array({99, 97, 102, 233}), ""},
                          {"a folder", {{"path", "sub"}}, false, {}, " is a folder, not a file"},
                          {"a missing file", {{"path", "nope.bin"}}, false, {}, " does not exist"},
                          {"a big file",
                           {{"path", "big.bin"}},
                           false,
                           {},
                           "is 68719476736 bytes, more than the 4194304 bytes that read_file passes to the page"},
                      }));
  // Just at the limit passes, a byte more does not.
  std::ofstream(data() / "edge.bin", std::ios::binary) << std::string(fs_plugin::kMaxFileBytes, 'a');
  auto [ok, v] = call(cmd, {{"path", "edge.bin"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.size(), fs_plugin::kMaxFileBytes);
  // Appending one byte makes the file one byte past the limit.
  std::ofstream(data() / "edge.bin", std::ios::app | std::ios::binary) << 'a';
  EXPECT_FALSE(call(cmd, {{"path", "edge.bin"}}).first);
}

TEST_F(FsPluginTest, Exists) {
  const std::string cmd = "plugin:fs|exists";
  auto rows = refused_paths(cmd);
  // Exists refuses the same paths as the other commands, but a missing file, including one below a
  // regular file, answers false instead of being refused; the big file exists because nothing is
  // read.
  run_table(cmd, with(rows, {
                                {"a file", {{"path", in("store.json")}}, true, true, ""},
                                {"a folder", {{"path", "sub"}}, true, true, ""},
                                {"the folder itself", {{"path", data().string()}}, true, true, ""},
                                {"a missing file", {{"path", "nope"}}, true, false, ""},
                                {"in a missing folder", {{"path", "gone/x"}}, true, false, ""},
                                {"below a file", {{"path", "store.json/x"}}, true, false, ""},
                                {"a big file", {{"path", "big.bin"}}, true, true, ""},
                            }));
}

TEST_F(FsPluginTest, ReadDir) {
  const std::string cmd = "plugin:fs|read_dir";
  auto entry = [](const char* name, bool dir, bool file, bool link) {
    return json{{"name", name}, {"isDirectory", dir}, {"isFile", file}, {"isSymlink", link}};
  };
  // Links are listed as links, never followed.
  const json top = json::array({entry("big.bin", false, true, false), entry("bytes.bin", false, true, false),
                                entry("dir_in", false, false, true), entry("dir_out", false, false, true),
                                entry("latin1.txt", false, true, false), entry("link_in", false, false, true),
                                entry("link_out", false, false, true), entry("logs", true, false, false),
                                entry("pipe", false, false, false), entry("store.json", false, true, false),
                                entry("sub", true, false, false)});
  run_table(cmd, with(refused_paths(cmd),
                      {
                          {"a folder inside",
                           {{"path", in("sub")}},
                           true,
                           json::array({entry("inner.txt", false, true, false)}),
                           ""},
                          {"the folder itself", {{"path", data().string() + "/"}}, true, top, ""},
                          {"the folder itself, relative", {{"path", "."}}, true, top, ""},
                          {"a file", {{"path", "store.json"}}, false, {}, in("store.json") + " is not a folder"},
                          {"a missing folder", {{"path", "gone"}}, false, {}, in("gone") + " does not exist"},
                          {"a big file", {{"path", "big.bin"}}, false, {}, " is not a folder"},
                      }));
}

TEST_F(FsPluginTest, MkdirMakesPrivateFoldersInsideOnly) {
  const std::string cmd = "plugin:fs|mkdir";
  // A second non-recursive mkdir is refused as already existing, while a recursive one succeeds
  // again. "Not a directory" is the system's error text for a path below a file. Any mode option
  // is refused as unknown, so callers cannot choose the folder's permissions.
  run_table(
      cmd,
      with(
          refused_paths(cmd),
          {
              {"inside", {{"path", in("made")}}, true, nullptr, ""},
              {"relative, recursive", {{"path", "deep/er/est"}, {"options", {{"recursive", true}}}}, true, nullptr, ""},
              {"again, recursive", {{"path", "deep/er/est"}, {"options", {{"recursive", true}}}}, true, nullptr, ""},
              {"again", {{"path", "made"}}, false, {}, in("made") + " already exists"},
              {"over a file",
               {{"path", "bytes.bin"}, {"options", {{"recursive", true}}}},
               false,
               {},
               " already exists"},
              {"in a missing folder",
               {{"path", "gone/x"}},
               false,
               {},
               "cannot create " + in("gone/x") + ": the folder it would be in does not exist"},
              {"below a file",
               {{"path", "bytes.bin/x"}, {"options", {{"recursive", true}}}},
               false,
               {},
               "Not a directory"},
              {"in a folder link out, recursive",
               {{"path", "dir_out/made"}, {"options", {{"recursive", true}}}},
               false,
               {},
               in("dir_out") + " is a symbolic link"},
              {"over a link",
               {{"path", "dir_in"}, {"options", {{"recursive", true}}}},
               false,
               {},
               in("dir_in") + " is a symbolic link"},
              {"recursive not a boolean",
               {{"path", "x"}, {"options", {{"recursive", "yes"}}}},
               false,
               {},
               "expected a boolean"},
              {"a mode", {{"path", "x"}, {"options", {{"mode", 511}}}}, false, {}, "unknown option `mode`"},
          }));
  for (const char* made : {"made", "deep", "deep/er", "deep/er/est"}) {
    struct stat st {};
    // lstat so that a link standing where a folder was expected would not pass as one.
    ASSERT_EQ(::lstat((data() / made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    // Every folder made, including the intermediate ones of a recursive mkdir, is private to the
    // owner (0700).
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // Nothing was made outside, nor beside the folder, nor through a link.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside_.path()), stdfs::directory_iterator()), 1);
  // The sibling whose name only extends the data folder's name was not created.
  EXPECT_FALSE(stdfs::exists(data().string() + "x"));
  EXPECT_FALSE(stdfs::exists(data() / "x"));
  EXPECT_FALSE(stdfs::exists(data() / "gone"));
}

// The one write the page has makes nothing in the place of the program's own files or their
// companions, nor inside its folders: a folder named tarnu.db-journal fails every database write
// after the next start, one named store.json keeps the token from ever being saved.
TEST_F(FsPluginTest, MkdirLeavesTheProgramsOwnPlacesAlone) {
  const std::string own = "is the program's own";
  const json recursive = {{"recursive", true}};
  std::vector<Case> cases;
  // Each of the program's own names is refused three ways: as the target, as a recursive target,
  // and as a folder on the way to a deeper target. The list includes the database's companion
  // files and the store's temporary names, so the match is not by exact name only.
  for (const std::string path :
       {"tarnu.db", "tarnu.db-journal", "tarnu.db-wal", "tarnu.db-shm", "tarnu.db-mj1A2B3C4D", "store.json",
        ".store.json.Ab12Cd", "store.json.tmp", "instance.lock", "instance.sock", "logs", "screenshots", "webview"}) {
    cases.push_back({path, {{"path", path}}, false, {}, own});
    cases.push_back({path + ", recursive", {{"path", path}, {"options", recursive}}, false, {}, own});
    cases.push_back({"below " + path, {{"path", path + "/x"}, {"options", recursive}}, false, {}, own});
  }
  cases.push_back({"absolute", {{"path", in("tarnu.db-journal")}}, false, {}, own});
  cases.push_back({"through .", {{"path", "./tarnu.db-wal"}}, false, {}, own});
  // in("") ends in a separator, so this path holds a doubled slash before store.json and a
  // trailing slash, and is still recognised as the store's name.
  cases.push_back({"doubled slashes", {{"path", in("") + "/store.json/"}}, false, {}, own});
  // Names that only look alike are the page's.
  for (const std::string path : {"tarnu", "my tarnu.db", "stores", "logs2", "screenshots-old", "instance"})
    cases.push_back({path, {{"path", path}}, true, nullptr, ""});
  run_table("plugin:fs|mkdir", cases);
  for (const char* name : {"tarnu.db", "tarnu.db-journal", "tarnu.db-wal", "tarnu.db-shm", ".store.json.Ab12Cd",
                           "instance.lock", "screenshots", "webview"})
    EXPECT_FALSE(stdfs::exists(data() / name)) << name;
  // store.json stays a regular file, and nothing was created inside the program's logs folder.
  EXPECT_TRUE(stdfs::is_regular_file(data() / "store.json"));
  EXPECT_FALSE(stdfs::exists(data() / "logs" / "x"));
}

TEST_F(FsPluginTest, ReadTextFileLinesHandsOutBatchesUntilClosed) {
  const std::string open = "plugin:fs|read_text_file_lines";
  const std::string next = "plugin:fs|read_text_file_lines_next";
  auto rows = refused_paths(open);
  run_table(open, with(rows, {
                                 {"a folder", {{"path", "sub"}}, false, {}, " is a folder, not a file"},
                                 {"a missing file", {{"path", "nope"}}, false, {}, " does not exist"},
                             }));
  // A small file: its lines without their endings, the last one without a newline too.
  auto [ok, rid] = call(open, {{"path", in("logs/tarnu.log")}});
  ASSERT_TRUE(ok) << rid;
  EXPECT_EQ(call(next, {{"rid", rid}}).second, json::parse(R"({"lines":["first","second","","ünï ✓"],"done":true})"));
  // A call after the final batch answers an empty, done batch instead of a refusal.
  EXPECT_EQ(call(next, {{"rid", rid}}).second, json::parse(R"({"lines":[],"done":true})"));
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid}}).first);
  // After close, the id is refused as invalid.
  EXPECT_EQ(call(next, {{"rid", rid}}), std::make_pair(false, json("resource id " + rid.dump() + " is invalid")));

  // A big file (past the whole-file limit, which does not apply here) comes in batches of lines.
  {
    std::ofstream out(data() / "many.txt");
    for (int i = 0; i < 2500; ++i) out << "line " << i << '\n';
  }
  std::tie(ok, rid) = call(open, {{"path", "many.txt"}});
  ASSERT_TRUE(ok);
  std::vector<std::string> all;
  // Ten calls is more than enough for 2500 lines at the batch size used, so a reader that never
  // reports done fails here instead of looping forever.
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 10);
    auto [got, batch] = call(next, {{"rid", rid}});
    ASSERT_TRUE(got) << batch;
    EXPECT_LE(batch["lines"].size(), fs_plugin::kLinesPerCall);
    for (const auto& l : batch["lines"]) all.push_back(l.get<std::string>());
    if (batch["done"].get<bool>()) break;
  }
  ASSERT_EQ(all.size(), 2500u);
  EXPECT_EQ(all.front(), "line 0");
  EXPECT_EQ(all.back(), "line 2499");
  call("plugin:resources|close", {{"rid", rid}});

  // A line that is no UTF-8 is refused, and so is every call after it.
  std::ofstream(data() / "mixed.txt", std::ios::binary) << "good\ncaf\xe9\nafter\n";
  std::tie(ok, rid) = call(open, {{"path", "mixed.txt"}});
  ASSERT_TRUE(ok);
  // The refusal repeats on the next call, so once a reader fails it stays failed.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call(next, {{"rid", rid}}), std::make_pair(false, json("line 2 of " + in("mixed.txt") +
                                                                     " is not UTF-8 text (invalid byte at offset 3)")));
  // Bad ids: missing, not a number, unknown, a store's.
  EXPECT_FALSE(call(next, json::object()).first);
  EXPECT_FALSE(call(next, {{"rid", "x"}}).first);
  EXPECT_EQ(call(next, {{"rid", 999}}).second, json("resource id 999 is invalid"));
  // A store's rid is refused by the lines reader, so resource ids are checked by kind and not only
  // by existence.
  auto store = call("plugin:store|load", {{"path", "store.json"}}).second;
  EXPECT_EQ(call(next, {{"rid", store}}).second, json("resource id " + store.dump() + " is invalid"));
}

TEST_F(FsPluginTest, OneLineLongerThanTheLimitIsRefused) {
  // A sparse file of zero bytes, 1 MiB longer than kMaxTextFileBytes, holds one line longer than
  // 16777216 bytes. Opening succeeds because the whole-file limit does not apply here; the refusal
  // comes on the first next call.
  int fd = ::open((data() / "long.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fs_plugin::kMaxTextFileBytes) + (1 << 20)),
            0);  // zero bytes, no newline
  ::close(fd);
  auto [ok, rid] = call("plugin:fs|read_text_file_lines", {{"path", "long.txt"}});
  ASSERT_TRUE(ok);
  auto [got, why] = call("plugin:fs|read_text_file_lines_next", {{"rid", rid}});
  EXPECT_FALSE(got);
  EXPECT_NE(why.dump().find("line 1 of " + in("long.txt") + " is longer than the 16777216 bytes a line may have"),
            std::string::npos)
      << why;
}

// The grant has no write or remove; the scope names are no commands; the menu and tray
// commands are refused as not built.
TEST_F(FsPluginTest, WhatTheGrantDoesNotMakeACommand) {
  // Commands the grant does not hold are refused by the capability check, whatever their
  // arguments.
  for (const char* cmd : {"plugin:fs|write_file", "plugin:fs|write_text_file", "plugin:fs|remove", "plugin:fs|rename",
                          "plugin:fs|copy_file", "plugin:fs|truncate", "plugin:fs|open", "plugin:fs|create"}) {
    auto [ok, v] = call(cmd, {{"path", in("store.json")}, {"data", json::array({1})}});
    EXPECT_EQ(std::make_pair(ok, v),
              std::make_pair(false, json(std::string(cmd) + " not allowed by the window's capability")));
  }
  // A granted read still works, so the refusals above are not a router that refuses everything.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", "store.json"}}).second, json(R"({"k":1})"));
  // Scope names sit in the grant next to commands but are refused as "is not a command", at the
  // very start of the text.
  for (const char* name : {"scope-app-index", "scope-app-recursive"}) {
    auto [ok, v] = call(std::string("plugin:fs|") + name, {{"path", in("store.json")}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(v.get<std::string>().find(std::string("plugin:fs|") + name + " is not a command"), 0u) << v;
  }
  int menu = 0;
  int tray = 0;
  // Every menu and tray command in the grant is refused as not built, each with its own reason.
  for (const auto& cmd : router_.capability().commands()) {
    const bool is_menu = cmd.rfind("plugin:menu|", 0) == 0;
    const bool is_tray = cmd.rfind("plugin:tray|", 0) == 0;
    if (!is_menu && !is_tray) continue;
    (is_menu ? menu : tray)++;
    EXPECT_EQ(call(cmd, json::object()),
              std::make_pair(false, json(cmd + (is_menu ? " is not built: the program has no menu of its own"
                                                        : " is not built: the program has no tray icon"))));
  }
  // The counts are exact, so a change to the grant's menu or tray commands fails here.
  EXPECT_EQ(std::make_pair(menu, tray), std::make_pair(22, 12));
}

TEST(FsScope, GrantsTheAppDataFolderOnlyFromItsPattern) {
  const stdfs::path root = "/home/u/.local/share/com.tarnu.app";
  // The compiled-in grant's fs scope yields the given data folder as the root.
  auto scope = fs_plugin::Scope::from_capability(std::make_shared<Capability>(Capability::compiled_in()).get(), root);
  ASSERT_TRUE(scope.root());
  EXPECT_EQ(*scope.root(), root);
  // resolve answers the path's segments below the root, dropping "." and empty segments; the root
  // itself answers no segments, and a relative path is taken as below the root.
  EXPECT_EQ(scope.resolve("/home/u/.local/share/com.tarnu.app/a/./b//c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(scope.resolve("/home/u/.local/share/com.tarnu.app"), std::vector<std::string>{});
  EXPECT_EQ(scope.resolve("a/b"), (std::vector<std::string>{"a", "b"}));
  // The root is matched segment by segment, so a shorter or longer last folder name
  // ("com.tarnu.ap", "com.tarnu.app2") is refused.
  EXPECT_THROW(scope.resolve("/home/u/.local/share/com.tarnu.ap"), core::CommandError);
  EXPECT_THROW(scope.resolve("/home/u/.local/share/com.tarnu.app2/x"), core::CommandError);
  EXPECT_THROW(scope.resolve("/"), core::CommandError);

  // A scope it cannot honour grants nothing.
  auto doc = nlohmann::json::parse(R"({"windows":["main"],"permissions":{"fs":["read_file"]},
    "scopes":{"fs":{"allow":[{"path":"$APPDATA/**"}],"deny":[{"path":"$APPDATA/secret"}]}}})");
  // A scope with a deny list, or one allowing another base than $APPDATA, yields no root, so
  // nothing is granted.
  Capability denying = Capability::parse(doc);
  EXPECT_FALSE(fs_plugin::Scope::from_capability(&denying, root).root());
  doc["scopes"]["fs"] = nlohmann::json::parse(R"({"allow":[{"path":"$HOME/**"}]})");
  Capability other = Capability::parse(doc);
  EXPECT_FALSE(fs_plugin::Scope::from_capability(&other, root).root());
  // A default-built Scope has no root and refuses every path.
  EXPECT_THROW(fs_plugin::Scope().resolve("a"), core::CommandError);
}

}  // namespace
}  // namespace tarnu::platform
