// The file-system plugin's path check, against a real folder: any text either is refused or
// names segments below the scope's root (no "..", nothing empty, no separator), and whatever a
// command answers or makes stays inside it: the file behind a link out is never read, and
// nothing is made outside.
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "fuzz_check.hpp"
#include "platform/plugins/fs.hpp"
#include "platform/plugins/plugins.hpp"

namespace {

namespace stdfs = std::filesystem;
using tarnu::platform::fs_plugin::Scope;

constexpr const char* kSecret = "SECRET-OUTSIDE";

struct World {
  stdfs::path base, root, outside;
  std::set<std::string> names;  // what the root holds before any input
  std::shared_ptr<tarnu::core::AppHandle> app;
  tarnu::core::CommandTable table;
  std::shared_ptr<tarnu::platform::ResourceTable> resources = std::make_shared<tarnu::platform::ResourceTable>();
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    std::error_code ec;
    auto tmp = stdfs::exists("/dev/shm", ec) ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
    w->base = tmp / ("tarnu-fuzz-fs-" + std::to_string(::getpid()));
    w->root = w->base / "data" / "com.tarnu.app";
    w->outside = w->base / "outside";
    stdfs::create_directories(w->root / "logs");
    stdfs::create_directories(w->outside);
    std::ofstream(w->outside / "secret") << kSecret;
    std::ofstream(w->root / "store.json") << R"({"k":1})";
    std::ofstream(w->root / "logs" / "tarnu.log") << "a\nb\n";
    stdfs::create_symlink(w->outside / "secret", w->root / "out");
    stdfs::create_symlink("../../outside", w->root / "logs" / "up");
    stdfs::create_symlink(w->outside, w->root / "dir");
    stdfs::create_symlink(w->root / "store.json", w->root / "in");
    for (const auto& e : stdfs::directory_iterator(w->root)) w->names.insert(e.path().filename().string());
    w->app = std::make_shared<tarnu::core::AppHandle>(w->root, w->root / "logs");
    // The folder goes when the run ends; a failed check leaves it for a look.
    std::atexit([] {
      std::error_code ignored;
      stdfs::remove_all(world().base, ignored);
    });
    tarnu::platform::fs_plugin::register_fs_commands(w->table, Scope(w->root), w->resources);
    return w;
  }();
  return *w;
}

std::pair<bool, nlohmann::json> call(World& w, const std::string& cmd, nlohmann::json args) {
  std::promise<std::pair<bool, nlohmann::json>> done;
  auto fut = done.get_future();
  tarnu::core::CommandContext ctx{tarnu::core::AppState::create(nullptr), w.app, {}};
  FUZZ_CHECK(w.table.dispatch(cmd, std::move(args), std::move(ctx), [&done](bool ok, nlohmann::ordered_json v) {
    done.set_value({ok, nlohmann::json(std::move(v))});
  }));
  return fut.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  if (size == 0) return 0;
  // The first byte picks the command and whether the path is given below the root's own text.
  const std::uint8_t pick = data[0];
  std::string path(fuzz_text(data + 1, size - 1));
  if (pick & 0x80) path = w.root.string() + "/" + path;

  try {
    auto parts = Scope(w.root).resolve(path);
    stdfs::path joined = w.root;
    for (const auto& p : parts) {
      FUZZ_CHECK(!p.empty() && p != "." && p != "..");
      FUZZ_CHECK(p.find('/') == std::string::npos && p.find('\0') == std::string::npos);
      joined /= p;
    }
    // An absolute path is the root's with the segments after it, however it was spelt.
    if (!path.empty() && path.front() == '/') {
      std::string normal = stdfs::path(path).lexically_normal().string();
      if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
      FUZZ_CHECK(normal == joined.string());
    }
  } catch (const tarnu::core::CommandError&) {
  }

  static const char* const kCommands[] = {"plugin:fs|read_text_file", "plugin:fs|read_file",
                                          "plugin:fs|exists",         "plugin:fs|read_dir",
                                          "plugin:fs|mkdir",          "plugin:fs|read_text_file_lines"};
  const std::string cmd = kCommands[(pick & 0x7f) % std::size(kCommands)];
  nlohmann::json args = {{"path", path}};
  if (pick & 0x40) args["options"] = {{"recursive", true}};
  auto [ok, value] = call(w, cmd, args);
  if (ok && cmd == "plugin:fs|read_text_file_lines")
    std::tie(ok, value) = call(w, "plugin:fs|read_text_file_lines_next", {{"rid", value}});
  if (ok) FUZZ_CHECK(value.dump().find(kSecret) == std::string::npos);
  if (!ok) FUZZ_CHECK(value.is_string());

  // Nothing made outside the root; what mkdir made inside goes, so that inputs stay independent.
  std::size_t outside = 0;
  for (auto it = stdfs::recursive_directory_iterator(w.base); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().string().rfind(w.root.string() + "/", 0) == 0) it.disable_recursion_pending();
    else if (it->path() != w.root && it->path() != w.root.parent_path()) ++outside;
  }
  FUZZ_CHECK(outside == 2);  // outside/ and outside/secret
  for (const auto& e : stdfs::directory_iterator(w.root))
    if (!w.names.contains(e.path().filename().string())) stdfs::remove_all(e.path());
  w.resources->clear();
  return 0;
}
