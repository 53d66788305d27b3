#include "platform/plugins/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/utf8_text.hpp"
#include "core/folder_walk.hpp"
#include "core/whole_file.hpp"
#include "platform/plugins/plugins.hpp"

namespace tarnu::platform::fs_plugin {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

namespace stdfs = std::filesystem;

// The path as the page gave it, short enough for an error text, its control characters
// (a NUL would end the text) written as \xNN.
std::string shown(std::string_view path) {
  constexpr std::size_t kMax = 300;
  std::string text = common::sanitize_utf8(path.substr(0, std::min(path.size(), kMax + 4)));
  if (text.size() > kMax) text = std::string(common::utf8_prefix(text, kMax)) + "...";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// The non-empty segments of a path other than ".", in order; `dotdot` is set when one is "..".
std::vector<std::string> segments(std::string_view path, bool& dotdot) {
  std::vector<std::string> out;
  dotdot = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") dotdot = true;
    if (!seg.empty() && seg != "." && seg != "..") out.emplace_back(seg);
    start = end + 1;
  }
  return out;
}

[[noreturn]] void refuse_link(const stdfs::path& where) {
  throw core::CommandError(where.string() + " is a symbolic link: the file-system plugin does not follow links");
}

std::string errno_text(int err) { return std::strerror(err); }

// Where a checked path leads: its folder, open, and its last name in it (empty: the scope's
// root itself, and `dir` is the root). `dir` is closed when a folder on the way is missing
// or is no folder.
struct Place {
  core::Fd dir;
  std::string name;
  stdfs::path full;
};

// Walks to the folder of the path's last segment without following any link. `create` makes
// the missing folders on the way (0700).
Place walk(const stdfs::path& root, const std::vector<std::string>& parts, bool create) {
  Place place;
  place.full = root;
  stdfs::path rel_dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    place.full /= parts[i];
    if (i + 1 < parts.size()) rel_dir /= parts[i];
  }
  if (!parts.empty()) place.name = parts.back();
  try {
    place.dir = core::open_folder_below(root, rel_dir, create);
  } catch (const core::LinkRefused& e) {
    refuse_link(e.where());
  } catch (const core::FolderWalkError& e) {
    // A file where a folder of the path should be: nothing is there.
    if (e.code() != ENOTDIR || create) throw core::CommandError(e.what());
  }
  return place;
}

[[noreturn]] void refuse_missing(const Place& p) { throw core::CommandError(p.full.string() + " does not exist"); }

// Opens the regular file the place names, for reading; never a link, a folder or a device.
core::Fd open_regular_file(const Place& p) {
  if (!p.dir) refuse_missing(p);
  if (p.name.empty()) throw core::CommandError(p.full.string() + " is a folder, not a file");
  core::Fd fd(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (core::is_link_at(p.dir.get(), p.name.c_str())) refuse_link(p.full);
    if (err == ENOENT) refuse_missing(p);
    throw core::CommandError(fmt::format("cannot read {}: {}", p.full.string(), errno_text(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw core::CommandError(fmt::format("cannot read {}: {}", p.full.string(), errno_text(errno)));
  if (S_ISDIR(st.st_mode)) throw core::CommandError(p.full.string() + " is a folder, not a file");
  if (!S_ISREG(st.st_mode)) throw core::CommandError(p.full.string() + " is not a regular file");
  return fd;
}

// The whole file, refused before anything is read when it is larger than `limit` (and when it
// grew past it while being read). `what` says what the limit is for.
std::string read_whole(const Place& p, std::size_t limit, std::string_view command,
                       std::string_view what = "passes to the page") {
  core::Fd fd = open_regular_file(p);
  core::WholeFile read = core::read_whole_file(fd.get(), limit);
  if (read.fault == core::WholeFile::Fault::TooLarge)
    throw core::CommandError(fmt::format("{} is {} bytes, more than the {} bytes that {} {}", p.full.string(),
                                         read.size, limit, command, what));
  if (read.fault != core::WholeFile::Fault::None)
    throw core::CommandError(fmt::format("cannot read {}: {}", p.full.string(), errno_text(read.err)));
  return std::move(read.data);
}

void check_utf8(const std::string& text, const std::string& what) {
  if (auto bad = common::first_invalid_utf8(text))
    throw core::CommandError(fmt::format("{} is not UTF-8 text (invalid byte at offset {})", what, *bad));
}

// The options object of a call: absent or null is none; only the keys in `known` are taken.
json options_of(const core::Args& a, std::initializer_list<std::string_view> known) {
  json opts = nullptr;
  try {
    opts = a.any("options");
  } catch (const core::CommandError&) {
    // absent
  }
  if (opts.is_null()) return json::object();
  if (!opts.is_object())
    throw core::CommandError(core::invalid_args_text(
        "options", a.command(), fmt::format("invalid type: {}, expected a map", core::describe_json_value(opts))));
  for (const auto& [key, value] : opts.items())
    if (std::find(known.begin(), known.end(), key) == known.end())
      throw core::CommandError(
          core::invalid_args_text("options", a.command(), fmt::format("unknown option `{}`", shown(key))));
  return opts;
}

// Lines of a text file handed out a batch at a time, for read_text_file_lines_next.
class LineReader final : public Resource {
 public:
  LineReader(core::Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  void on_close() override {
    std::lock_guard lk(m_);
    fd_ = core::Fd();
    buf_.clear();
    buf_.shrink_to_fit();
  }

  ordered_json next() {
    std::lock_guard lk(m_);
    if (!failure_.empty()) throw core::CommandError(failure_);
    ordered_json lines = ordered_json::array();
    std::size_t bytes = 0;
    while (lines.size() < kLinesPerCall && bytes < kLineBytesPerCall) {
      auto line = take_line();
      if (!line) break;
      bytes += line->size();
      lines.push_back(std::move(*line));
    }
    const bool done = eof_ && start_ == buf_.size();
    if (done) fd_ = core::Fd();  // nothing more to read; the id stays until it is closed
    ordered_json out;
    out["lines"] = std::move(lines);
    out["done"] = done;
    return out;
  }

 private:
  [[noreturn]] void fail(std::string text) {
    failure_ = std::move(text);
    fd_ = core::Fd();
    throw core::CommandError(failure_);
  }

  // The next line without its "\n" or "\r\n", or nothing at the end of the file.
  std::optional<std::string> take_line() {
    for (;;) {
      std::size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos || (eof_ && start_ < buf_.size())) {
        std::size_t end = nl == std::string::npos ? buf_.size() : nl;
        std::string line = buf_.substr(start_, end - start_);
        start_ = scan_ = nl == std::string::npos ? buf_.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++line_no_;
        if (auto bad = common::first_invalid_utf8(line))
          fail(fmt::format("line {} of {} is not UTF-8 text (invalid byte at offset {})", line_no_, name_, *bad));
        return line;
      }
      if (eof_) return std::nullopt;
      scan_ = buf_.size();
      if (buf_.size() - start_ > kMaxTextFileBytes)
        fail(fmt::format("line {} of {} is longer than the {} bytes a line may have", line_no_ + 1, name_,
                         kMaxTextFileBytes));
      read_more();
    }
  }

  void read_more() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    if (!fd_) {
      eof_ = true;
      return;
    }
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(fmt::format("cannot read {}: {}", name_, errno_text(errno)));
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return;
    }
  }

  std::mutex m_;
  core::Fd fd_;
  std::string name_;
  std::string buf_;
  std::size_t start_ = 0;  // where the next line begins in buf_
  std::size_t scan_ = 0;   // how far buf_ is known to hold no "\n" after start_
  std::size_t line_no_ = 0;
  bool eof_ = false;
  std::string failure_;  // a read failed: every later call is refused with the same text
};

json read_dir_entries(const Place& p) {
  if (!p.dir) refuse_missing(p);
  core::Fd dir;
  if (p.name.empty()) {
    dir = core::Fd(::dup(p.dir.get()));
  } else {
    dir = core::Fd(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      const int err = errno;
      if (core::is_link_at(p.dir.get(), p.name.c_str())) refuse_link(p.full);
      if (err == ENOENT) refuse_missing(p);
      if (err == ENOTDIR) throw core::CommandError(p.full.string() + " is not a folder");
      throw core::CommandError(fmt::format("cannot read {}: {}", p.full.string(), errno_text(err)));
    }
  }
  if (!dir) throw core::CommandError(fmt::format("cannot read {}: {}", p.full.string(), errno_text(errno)));
  const int listing = ::dup(dir.get());
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!d) {
    const int err = errno;
    if (listing >= 0) ::close(listing);
    throw core::CommandError(fmt::format("cannot read {}: {}", p.full.string(), errno_text(err)));
  }
  struct Entry {
    std::string name;
    mode_t mode;
  };
  std::vector<Entry> entries;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Gone since it was listed: left out.
    if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), st.st_mode});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  json out = json::array();
  for (const auto& e : entries)
    out.push_back({{"name", common::sanitize_utf8(e.name)},
                   {"isDirectory", S_ISDIR(e.mode)},
                   {"isFile", S_ISREG(e.mode)},
                   {"isSymlink", S_ISLNK(e.mode)}});
  return out;
}

bool exists(const Place& p) {
  if (!p.dir) return false;
  if (p.name.empty()) return true;
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    throw core::CommandError(fmt::format("cannot look at {}: {}", p.full.string(), errno_text(err)));
  }
  if (S_ISLNK(st.st_mode)) refuse_link(p.full);
  return true;
}

// The program's own files in the application-data folder, each with its companions: SQLite's
// -journal, -wal and -shm beside the database, a save's ".store.json.XXXXXX" beside the store.
constexpr std::string_view kProgramFiles[] = {"tarnu.db", "store.json", "instance.lock", "instance.sock"};
// And its own folders there: the log, the screenshots, the web engine's data.
constexpr std::string_view kProgramFolders[] = {"logs", "screenshots", "webview"};

bool is_program_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  for (std::string_view file : kProgramFiles)
    if (name.starts_with(file)) return true;
  return std::find(std::begin(kProgramFolders), std::end(kProgramFolders), name) != std::end(kProgramFolders);
}

void make_dir(const stdfs::path& root, const std::vector<std::string>& parts, bool recursive) {
  // A folder in the place of one of the program's files, or inside one of its folders, breaks
  // it for good (every database write failing once a folder is its journal; a store that can
  // no longer be saved), and nothing would remove it: such places are not the page's to make.
  if (!parts.empty() && is_program_name(parts.front()))
    throw core::CommandError(
        fmt::format("cannot create {}: {} is the program's own (its database, store, lock, log, screenshots or web "
                    "data, and their companion files); the page makes no folder there",
                    (root / parts.front()).string(), parts.front()));
  Place p = walk(root, parts, recursive);
  if (!p.dir)
    throw core::CommandError(
        fmt::format("cannot create {}: the folder it would be in does not exist", p.full.string()));
  if (p.name.empty()) {
    if (recursive) return;
    throw core::CommandError(p.full.string() + " already exists");
  }
  if (::mkdirat(p.dir.get(), p.name.c_str(), 0700) == 0) return;
  const int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) refuse_link(p.full);
      if (recursive && S_ISDIR(st.st_mode)) return;
    }
    throw core::CommandError(p.full.string() + " already exists");
  }
  throw core::CommandError(fmt::format("cannot create {}: {}", p.full.string(), errno_text(err)));
}

}  // namespace

Scope::Scope(stdfs::path root) : root_(std::move(root)) {}

Scope Scope::from_capability(const Capability* capability, const stdfs::path& app_data_dir) {
  if (!capability || !capability->fs_denied_paths().empty()) return Scope();
  for (const auto& pattern : capability->fs_allowed_paths())
    if (pattern == "$APPDATA/**") return Scope(app_data_dir);
  return Scope();
}

std::vector<std::string> Scope::resolve(std::string_view path) const {
  if (path.empty()) throw core::CommandError("the path is empty");
  if (path.find('\0') != std::string_view::npos)
    throw core::CommandError(shown(path) + ": a path holds no NUL character");
  bool dotdot = false;
  auto parts = segments(path, dotdot);
  if (dotdot) throw core::CommandError(shown(path) + ": a path may not hold \"..\" segments");
  auto outside = [&] {
    return core::CommandError(
        fmt::format("{} is outside the file-system scope: only the application-data folder{} and "
                    "what is below it may be used",
                    shown(path), root_ ? " " + root_->string() : std::string()));
  };
  if (!root_) throw outside();
  if (path.front() != '/') return parts;  // relative to the root
  bool root_dotdot = false;
  const std::string root_text = root_->string();
  if (root_text.empty() || root_text.front() != '/') throw outside();
  const auto root_parts = segments(root_text, root_dotdot);
  if (root_dotdot || parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
    throw outside();
  return {parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end()};
}

std::string read_file_in_scope(const Scope& scope, std::string_view path, std::size_t limit, std::string_view command) {
  auto parts = scope.resolve(path);
  return read_whole(walk(*scope.root(), parts, false), limit, command, "reads");
}

void register_fs_commands(core::CommandTable& t, Scope scope, std::shared_ptr<ResourceTable> resources) {
  auto sc = std::make_shared<const Scope>(std::move(scope));
  // The checked path of a call, and the scope's root it lies below.
  auto target = [sc](const core::Args& a) {
    auto parts = sc->resolve(a.text("path"));
    return std::make_pair(*sc->root(), std::move(parts));
  };
  t.add("plugin:fs|exists", core::Mode::Async, [target](const core::Args& a, core::CommandContext&) -> ordered_json {
    options_of(a, {});
    auto [root, parts] = target(a);
    return exists(walk(root, parts, false));
  });
  t.add("plugin:fs|mkdir", core::Mode::Async, [target](const core::Args& a, core::CommandContext&) -> ordered_json {
    json opts = options_of(a, {"recursive"});
    bool recursive = false;
    if (auto r = opts.find("recursive"); r != opts.end() && !r->is_null()) {
      if (!r->is_boolean())
        throw core::CommandError(core::invalid_args_text(
            "options", a.command(),
            fmt::format("recursive: invalid type: {}, expected a boolean", core::describe_json_value(*r))));
      recursive = r->get<bool>();
    }
    auto [root, parts] = target(a);
    make_dir(root, parts, recursive);
    return nullptr;
  });
  t.add("plugin:fs|read_dir", core::Mode::Async, [target](const core::Args& a, core::CommandContext&) -> ordered_json {
    options_of(a, {});
    auto [root, parts] = target(a);
    return read_dir_entries(walk(root, parts, false));
  });
  t.add("plugin:fs|read_file", core::Mode::Async, [target](const core::Args& a, core::CommandContext&) -> ordered_json {
    options_of(a, {});
    auto [root, parts] = target(a);
    const std::string data = read_whole(walk(root, parts, false), kMaxFileBytes, "read_file");
    ordered_json bytes = ordered_json::array();
    bytes.get_ref<ordered_json::array_t&>().reserve(data.size());
    for (unsigned char c : data) bytes.push_back(c);
    return bytes;
  });
  t.add("plugin:fs|read_text_file", core::Mode::Async,
        [target](const core::Args& a, core::CommandContext&) -> ordered_json {
          options_of(a, {});
          auto [root, parts] = target(a);
          Place p = walk(root, parts, false);
          std::string text = read_whole(p, kMaxTextFileBytes, "read_text_file");
          check_utf8(text, p.full.string());
          return text;
        });
  t.add("plugin:fs|read_text_file_lines", core::Mode::Async,
        [target, resources](const core::Args& a, core::CommandContext&) -> ordered_json {
          options_of(a, {});
          auto [root, parts] = target(a);
          Place p = walk(root, parts, false);
          core::Fd fd = open_regular_file(p);
          return resources->add(std::make_shared<LineReader>(std::move(fd), p.full.string()));
        });
  t.add("plugin:fs|read_text_file_lines_next", core::Mode::Async,
        [resources](const core::Args& a, core::CommandContext&) -> ordered_json {
          auto rid = a.opt_u64("rid");
          if (!rid)
            throw core::CommandError(core::invalid_args_text(
                "rid", a.command(), fmt::format("command {} missing required key rid", a.command())));
          return resources->get_as<LineReader>(static_cast<std::uint32_t>(*rid))->next();
        });
  // Granted with the commands, but names of the scopes the grant is made of, not actions.
  for (const char* name : {"scope-app-index", "scope-app-recursive"}) {
    const std::string cmd = std::string("plugin:fs|") + name;
    t.add(cmd, core::Mode::Sync, [cmd, name](const core::Args&, core::CommandContext&) -> ordered_json {
      throw core::CommandError(
          fmt::format("{} is not a command: `{}` names a part of the file-system scope (the "
                      "application-data folder), which every file-system command already applies",
                      cmd, name));
    });
  }
}

}  // namespace tarnu::platform::fs_plugin
