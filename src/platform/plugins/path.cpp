/*
 * Implements the path plugin: text-only path functions and resolve_directory, which maps a
 * base-folder number to a folder taken from an Environment, reading user-dirs.dirs for the user
 * folders. register_path_commands wraps each function in a command that first checks the page's
 * arguments through path_arg, paths_arg and check_path_text and then calls it. kBases is indexed
 * by a folder's number minus one, so its order must follow BaseDirectory; not_set, home_of and
 * xdg_home throw CommandError texts that name the folder being looked up.
 */
#include "platform/plugins/path.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/utf8_text.hpp"

namespace tarnu::platform::path_plugin {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// The names of a path between its "/", empty ones left out.
std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Each pass takes the text up to the next "/" and moves past it; doubled slashes give an empty
  // name, which is skipped, so "/a//b/" gives "a" and "b".
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The path without its trailing "/" (the root stays "/").
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The last name of the path, empty when it has none.
std::string_view last_name(std::string_view path) {
  // "/a/b/" gives "b" and "b" gives "b"; both "/" and "" give an empty name.
  path = trim_trailing_slashes(path);
  if (path == "/") return {};
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path as the page gave it, short enough for an error text.
std::string shown(std::string_view path) {
  constexpr std::size_t kMax = 200;
  // Longer paths are shortened with common::utf8_prefix and marked with "..." inside the quotes.
  if (path.size() <= kMax) return fmt::format("\"{}\"", path);
  return fmt::format("\"{}...\"", common::utf8_prefix(path, kMax));
}

void check_path_text(std::string_view path, std::string_view key, std::string_view command) {
  // Both checks run on every path text a command takes, including each element of `paths` and the
  // `ext` of basename.
  if (path.size() > kMaxPathBytes)
    throw core::CommandError(core::invalid_args_text(
        key, command,
        fmt::format("a path of {} bytes, longer than the {} a path may have", path.size(), kMaxPathBytes)));
  if (path.find('\0') != std::string_view::npos)
    throw core::CommandError(core::invalid_args_text(key, command, "a path holds no NUL character"));
}

std::string path_arg(const core::Args& a, const std::string& key = "path") {
  std::string p = a.text(key);
  check_path_text(p, key, a.command());
  return p;
}

std::vector<std::string> paths_arg(const core::Args& a) {
  const json v = a.any("paths");
  if (!v.is_array())
    throw core::CommandError(core::invalid_args_text(
        "paths", a.command(), fmt::format("invalid type: {}, expected a sequence", core::describe_json_value(v))));
  // The count is checked before any element is copied; each element is then checked for its type
  // and for its text.
  if (v.size() > kMaxPathParts)
    throw core::CommandError(core::invalid_args_text(
        "paths", a.command(), fmt::format("{} paths, more than the {} one call may take", v.size(), kMaxPathParts)));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string())
      throw core::CommandError(core::invalid_args_text(
          "paths", a.command(), fmt::format("invalid type: {}, expected a string", core::describe_json_value(e))));
    out.push_back(e.get<std::string>());
    // Every element is reported under the key "paths", whichever element fails.
    check_path_text(out.back(), "paths", a.command());
  }
  return out;
}

struct BaseInfo {
  const char* name;      // as the page's framework names it
  const char* user_dir;  // the user-dirs.dirs key of a user folder, else nullptr
};

// Entries sit at index number minus one, e.g. Desktop (18) at kBases[17]; only the user folders
// carry a user-dirs.dirs key, and base_folder relies on that for each case that reaches its
// default.
constexpr std::array<BaseInfo, kLastBaseDirectory> kBases = {{
    {"Audio", "XDG_MUSIC_DIR"},
    {"Cache", nullptr},
    {"Config", nullptr},
    {"Data", nullptr},
    {"LocalData", nullptr},
    {"Document", "XDG_DOCUMENTS_DIR"},
    {"Download", "XDG_DOWNLOAD_DIR"},
    {"Picture", "XDG_PICTURES_DIR"},
    {"Public", "XDG_PUBLICSHARE_DIR"},
    {"Video", "XDG_VIDEOS_DIR"},
    {"Resource", nullptr},
    {"Temp", nullptr},
    {"AppConfig", nullptr},
    {"AppData", nullptr},
    {"AppLocalData", nullptr},
    {"AppCache", nullptr},
    {"AppLog", nullptr},
    {"Desktop", "XDG_DESKTOP_DIR"},
    {"Executable", nullptr},
    {"Font", nullptr},
    {"Home", nullptr},
    {"Runtime", nullptr},
    {"Template", "XDG_TEMPLATES_DIR"},
}};

// [[noreturn]] lets the Resource case in base_folder end without a return and without falling
// through to Temp.
[[noreturn]] void not_set(BaseDirectory dir, std::string_view why) {
  throw core::CommandError(
      fmt::format("the {} folder is not known on this desktop: {}", kBases[static_cast<int>(dir) - 1].name, why));
}

std::string home_of(const Environment& env, BaseDirectory dir) {
  // A relative or empty home counts as unknown, just as an unset one does.
  if (!env.home || env.home->empty() || (*env.home)[0] != '/') not_set(dir, "the home folder is not known");
  return *env.home;
}

// An XDG base folder: the variable when it holds an absolute path (others are to be ignored),
// else the home folder with the usual name below it.
std::string xdg_home(const Environment& env, const char* variable, std::string_view fallback, BaseDirectory dir) {
  // A relative value is ignored: XDG_CACHE_HOME="cache" with home "/home/u" gives
  // "/home/u/.cache".
  if (auto v = env.variable(variable); v && !v->empty() && (*v)[0] == '/') return *v;
  return home_of(env, dir) + "/" + std::string(fallback);
}

// What of user-dirs.dirs is read. The file is a few short lines: a line longer than a key and
// a quoted path can be names nothing and is skipped without being held, and reading stops
// after kUserDirsMaxLines lines or kUserDirsMaxBytes bytes.
constexpr std::size_t kUserDirsMaxLines = 1000;
constexpr std::size_t kUserDirsMaxLineBytes = 64 + 4096;
constexpr std::size_t kUserDirsMaxBytes = 1u << 20;

// A user folder as $XDG_CONFIG_HOME/user-dirs.dirs names it: lines KEY="$HOME/Name" or
// KEY="/absolute/path"; anything else names nothing.
std::optional<std::string> user_dir(const Environment& env, const char* key, BaseDirectory dir) {
  // The file's folder needs the home folder when XDG_CONFIG_HOME is not an absolute path, so an
  // unknown home throws here with the user folder's name.
  const std::string file = xdg_home(env, "XDG_CONFIG_HOME", ".config", dir) + "/user-dirs.dirs";
  // Not blocking on a pipe in the file's place; only a regular file is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A file that cannot be opened names no folder, and the caller reports the key as not named.
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below, including a throw out of consider.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  // Anything but a regular file, such as a directory or a FIFO, names no folder.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<std::string> found;
  // Each matching line overwrites `found`, so the last one in the file wins; the key must stand
  // right before "=", with no space between.
  auto consider = [&](std::string_view l) {
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() == '#') return;
    auto eq = l.find('=');
    if (eq == std::string_view::npos || l.substr(0, eq) != key) return;
    std::string_view value = l.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return;
    value = value.substr(1, value.size() - 2);
    // No escapes are interpreted, so a value holding a quote or a backslash names nothing.
    if (value.find('"') != std::string_view::npos || value.find('\\') != std::string_view::npos) return;
    // "$HOMEX" does not match; the rest keeps its leading "/", so "$HOME/Music" with home
    // "/home/u" gives "/home/u/Music" and "$HOME" alone gives the home folder.
    if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
      std::string rest(value.substr(5));
      found = normalize(home_of(env, dir) + rest);
    } else if (!value.empty() && value.front() == '/') {
      found = normalize(value);
    }
  };
  std::string line;
  // Once a line has kUserDirsMaxLineBytes bytes and one more byte arrives, its text is dropped and
  // the rest of the line is skipped up to the next line feed; a line of exactly that length is
  // still considered.
  bool overlong = false;
  bool ended = false;
  std::size_t lines = 0, total = 0;
  char chunk[4096];
  while (lines < kUserDirsMaxLines && total < kUserDirsMaxBytes) {
    // Each read is capped at what remains of kUserDirsMaxBytes, so `total` never passes 1 MiB.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kUserDirsMaxBytes - total));
    // Other read errors stop reading with `ended` false, so a last line without its line feed is
    // not considered, but lines already considered keep their result.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    total += static_cast<std::size_t>(n);
    // Bytes after the 1000th line feed are left unread in the line buffer.
    for (ssize_t i = 0; i < n && lines < kUserDirsMaxLines; ++i) {
      if (chunk[i] == '\n') {
        if (!overlong) consider(line);
        line.clear();
        overlong = false;
        ++lines;
      } else if (!overlong && line.size() == kUserDirsMaxLineBytes) {
        overlong = true;
        line.clear();
      } else if (!overlong) {
        line.push_back(chunk[i]);
      }
    }
  }
  // A last line without its line feed counts once the whole file has been read.
  if (ended && !overlong && lines < kUserDirsMaxLines) consider(line);
  // normalize keeps a trailing "/", so "/home/u/Music/" loses it here; the root "/" stays.
  if (found && found->size() > 1 && found->back() == '/') found->pop_back();
  return found;
}

std::string base_folder(BaseDirectory dir, const Environment& env) {
  switch (dir) {
    case BaseDirectory::Cache: return xdg_home(env, "XDG_CACHE_HOME", ".cache", dir);
    case BaseDirectory::Config: return xdg_home(env, "XDG_CONFIG_HOME", ".config", dir);
    case BaseDirectory::Data:
    // Data and LocalData are the same folder here, as are AppData and AppLocalData below.
    case BaseDirectory::LocalData: return xdg_home(env, "XDG_DATA_HOME", ".local/share", dir);
    case BaseDirectory::Resource:
      not_set(dir, "the program has no resource folder (its interface and icons are built into its executable)");
    case BaseDirectory::Temp: {
      auto v = env.variable("TMPDIR");
      // A TMPDIR that is unset, empty or relative gives "/tmp".
      return v && !v->empty() && (*v)[0] == '/' ? *v : std::string("/tmp");
    }
    // With XDG_CONFIG_HOME unset, home "/home/u" and identifier "x.y", this is
    // "/home/u/.config/x.y".
    case BaseDirectory::AppConfig: return xdg_home(env, "XDG_CONFIG_HOME", ".config", dir) + "/" + env.identifier;
    case BaseDirectory::AppData:
    // The program's own folders are returned as the Environment holds them, without the checks the
    // XDG folders get.
    case BaseDirectory::AppLocalData: return env.app_data.string();
    case BaseDirectory::AppCache: return xdg_home(env, "XDG_CACHE_HOME", ".cache", dir) + "/" + env.identifier;
    case BaseDirectory::AppLog: return env.app_log.string();
    case BaseDirectory::Executable: return xdg_home(env, "XDG_BIN_HOME", ".local/bin", dir);
    case BaseDirectory::Font: return xdg_home(env, "XDG_DATA_HOME", ".local/share", dir) + "/fonts";
    case BaseDirectory::Home: return home_of(env, dir);
    case BaseDirectory::Runtime: {
      auto v = env.variable("XDG_RUNTIME_DIR");
      if (!v || v->empty() || (*v)[0] != '/') not_set(dir, "XDG_RUNTIME_DIR is not set to an absolute path");
      return *v;
    }
    default: break;
  }
  // Only the user folders reach this point, and each of their kBases entries has a non-null key.
  const char* key = kBases[static_cast<int>(dir) - 1].user_dir;
  auto found = user_dir(env, key, dir);
  if (!found) not_set(dir, fmt::format("user-dirs.dirs names no {}", key));
  return *found;
}

}  // namespace

std::string normalize(std::string_view path) {
  // Example: "a/./b/../../../c/" keeps "a", then "b", loses both to two "..", keeps the third ".."
  // at the front of the relative path, adds "c" and gives "../c/".
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (auto name : names_of(path)) {
    if (name == ".") continue;
    if (name == "..") {
      // A ".." never takes away an earlier "..", so "../.." stays as it is; at the root it is
      // dropped, so "/.." is "/".
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(name);
      continue;
    }
    kept.push_back(name);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // Names that all cancel give ".", and with a trailing "/" the result is "./", e.g. "a/../".
  if (out.empty()) out = ".";
  if (trailing && out != "/") out += '/';
  return out;
}

std::string join(const std::vector<std::string>& paths) {
  // An absolute part does not restart the path: ["a", "", "/b"] is joined as "a//b" and gives
  // "a/b"; an empty list gives ".".
  std::string joined;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& paths, std::string_view cwd) {
  std::string out;
  bool absolute = false;
  // Parts are put in front of the result from the right and the walk stops after the first
  // absolute one, so ["/x", "a", "/y", "b"] gives "/y/b".
  for (auto it = paths.rbegin(); it != paths.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    out = out.empty() ? *it : *it + "/" + out;
    absolute = it->front() == '/';
  }
  if (!absolute) out = out.empty() ? std::string(cwd) : std::string(cwd) + "/" + out;
  // normalize may keep a trailing "/", which is taken off here.
  return std::string(trim_trailing_slashes(normalize(out)));
}

std::string dirname(std::string_view path) {
  // "/a/b/" gives "/a", "/a" gives "/", "a//b" gives "a", "a" and "" give ".", and "/" gives "/".
  std::string_view p = trim_trailing_slashes(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  p = trim_trailing_slashes(p.substr(0, slash == 0 ? 1 : slash));
  return std::string(p);
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  std::string_view name = last_name(path);
  if (name.empty()) throw core::CommandError(fmt::format("{} has no last name", shown(path)));
  // The suffix goes only when the name is longer than it: "a.txt" with ".txt" gives "a", while
  // ".txt" stays ".txt"; an empty ext is ignored.
  if (ext && !ext->empty() && name.size() > ext->size() && name.substr(name.size() - ext->size()) == *ext)
    name.remove_suffix(ext->size());
  return std::string(name);
}

std::string extname(std::string_view path) {
  std::string_view name = last_name(path);
  auto dot = name.rfind('.');
  // "archive.tar.gz" gives "gz"; ".bashrc", "a." and a name with no dot are refused, as is a path
  // with no last name.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    throw core::CommandError(fmt::format("{} has no extension", shown(path)));
  return std::string(name.substr(dot + 1));
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Environment Environment::of_process(std::filesystem::path app_data, std::filesystem::path app_log,
                                    std::string identifier) {
  Environment env;
  // The variable function calls getenv at each lookup, while the home folder is read once, here.
  env.variable = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // An empty HOME falls back to the user database; when neither gives a non-empty folder, `home`
  // stays nullopt and each folder that needs it is refused.
  if (const char* h = std::getenv("HOME"); h && *h) {
    env.home = h;
  } else if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    env.home = pw->pw_dir;
  }
  env.app_data = std::move(app_data);
  env.app_log = std::move(app_log);
  env.identifier = std::move(identifier);
  return env;
}

std::string resolve_directory(int directory, std::optional<std::string_view> path, const Environment& env) {
  // This is checked again here, since the function is also called with numbers that did not come
  // from the command's own check.
  if (directory < kFirstBaseDirectory || directory > kLastBaseDirectory)
    throw core::CommandError(fmt::format("{} is not a base folder: the base folders are numbered {} to {}", directory,
                                         kFirstBaseDirectory, kLastBaseDirectory));
  // The base folder is found before `path` is checked, so an unknown folder is reported even when
  // the path is bad.
  std::string base = base_folder(static_cast<BaseDirectory>(directory), env);
  if (base.empty()) not_set(static_cast<BaseDirectory>(directory), "its path is empty");
  if (auto bad = common::first_invalid_utf8(base))
    throw core::CommandError(fmt::format("the {} folder's path is not UTF-8 text (invalid byte at offset {})",
                                         kBases[directory - 1].name, *bad));
  if (!path || path->empty()) return base;
  if (is_absolute(*path))
    throw core::CommandError(fmt::format("{} is absolute: a path below a base folder is relative to it", shown(*path)));
  std::string rel = normalize(*path);
  // Climbing out is detected after normalising: "a/../../x" becomes "../x" and is refused, while
  // "a/.." becomes "." and gives the base.
  if (rel == ".." || rel.rfind("../", 0) == 0)
    throw core::CommandError(fmt::format("{} leads out of the {} folder", shown(*path), kBases[directory - 1].name));
  if (rel == "." || rel == "./") return base;
  // A trailing "/" is dropped, so "docs/" gives "<base>/docs".
  if (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  // A base of "/" gets no second slash: "/" with "x" gives "/x".
  return base == "/" ? "/" + rel : base + "/" + rel;
}

void register_path_commands(core::CommandTable& t, Environment environment) {
  // The Environment is moved into one shared const object that the resolve_directory handler
  // holds.
  auto env = std::make_shared<const Environment>(std::move(environment));
  t.add("plugin:path|normalize", core::Mode::Sync,
        [](const core::Args& a, core::CommandContext&) -> ordered_json { return normalize(path_arg(a)); });
  t.add("plugin:path|join", core::Mode::Sync,
        [](const core::Args& a, core::CommandContext&) -> ordered_json { return join(paths_arg(a)); });
  t.add("plugin:path|resolve", core::Mode::Sync, [](const core::Args& a, core::CommandContext&) -> ordered_json {
    auto paths = paths_arg(a);
    std::error_code ec;
    // The working folder is read at each call, so a change of it between calls changes the result.
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) throw core::CommandError("the program's working folder is not known: " + ec.message());
    std::string out = resolve(paths, cwd.string());
    // The result holds the working folder's bytes, which are not checked anywhere else, so the
    // whole result is checked before it is returned.
    if (auto bad = common::first_invalid_utf8(out))
      throw core::CommandError(fmt::format("the resolved path is not UTF-8 text (invalid byte at offset {})", *bad));
    return out;
  });
  t.add("plugin:path|dirname", core::Mode::Sync,
        [](const core::Args& a, core::CommandContext&) -> ordered_json { return dirname(path_arg(a)); });
  t.add("plugin:path|basename", core::Mode::Sync, [](const core::Args& a, core::CommandContext&) -> ordered_json {
    std::string p = path_arg(a);
    auto ext = a.opt_text("ext");
    if (ext) check_path_text(*ext, "ext", a.command());
    return basename(p, ext);
  });
  t.add("plugin:path|extname", core::Mode::Sync,
        [](const core::Args& a, core::CommandContext&) -> ordered_json { return extname(path_arg(a)); });
  t.add("plugin:path|is_absolute", core::Mode::Sync,
        [](const core::Args& a, core::CommandContext&) -> ordered_json { return is_absolute(path_arg(a)); });
  // Async: a user folder is read from a file.
  t.add("plugin:path|resolve_directory", core::Mode::Async,
        [env](const core::Args& a, core::CommandContext&) -> ordered_json {
          const json d = a.any("directory");
          // Only a JSON integer is taken, so 3.0 is refused as a float.
          if (!d.is_number_integer())
            throw core::CommandError(core::invalid_args_text(
                "directory", a.command(),
                fmt::format("invalid type: {}, expected a base folder's number ({} to {})",
                            core::describe_json_value(d), kFirstBaseDirectory, kLastBaseDirectory)));
          // Read as 64 bits so that a large number is refused by the range check with its own
          // value, not changed by a narrowing first.
          const auto n = d.get<std::int64_t>();
          if (n < kFirstBaseDirectory || n > kLastBaseDirectory)
            throw core::CommandError(
                core::invalid_args_text("directory", a.command(),
                                        fmt::format("{} is not a base folder: the base folders are numbered {} to {}",
                                                    n, kFirstBaseDirectory, kLastBaseDirectory)));
          std::optional<std::string> path = a.opt_text("path");
          if (path) check_path_text(*path, "path", a.command());
          // Here `n` lies in 1 to 23, so the cast to int keeps its value.
          return resolve_directory(static_cast<int>(n), path, *env);
        });
}

}  // namespace tarnu::platform::path_plugin
