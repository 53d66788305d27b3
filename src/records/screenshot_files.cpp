#include "records/screenshot_files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/logging.hpp"
#include "core/whole_file.hpp"

namespace tarnu::records {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// `p` lies below `root` (or is `root` itself, when not `strictly`), both resolved paths.
bool is_inside(const fs::path& root, const fs::path& p, bool strictly = true) {
  auto r = root.begin(), re = root.end();
  auto i = p.begin(), ie = p.end();
  for (; r != re; ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (i == ie || *i != *r) return false;
  }
  return !strictly || i != ie;
}

}  // namespace

std::string_view content_type_for(std::string_view format) {
  if (format == "png") return "image/png";
  if (format == "webp") return "image/webp";
  return "image/jpeg";
}

fs::path screenshots_dir(const core::AppHandle& app) { return app.app_data_dir() / "screenshots"; }

ResolvedFile resolve_screenshot_file(const fs::path& dir, std::string_view path) {
  ResolvedFile out;
  if (path.empty()) {
    out.error = os_error(ENOENT);
    out.missing = true;
    return out;
  }
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) {
    out.error = os_error(ec.value());
    out.missing = ec.value() == ENOENT || ec.value() == ENOTDIR;
    return out;
  }
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec || !is_inside(root, real)) {
    out.error = std::string(kOutsideFolderError);
    return out;
  }
  out.path = std::move(real);
  return out;
}

std::optional<std::string> read_screenshot_file(const fs::path& dir, std::string_view path, std::string& error) {
  auto resolved = resolve_screenshot_file(dir, path);
  if (!resolved.path) {
    error = resolved.error;
    return std::nullopt;
  }
  core::Fd fd(::open(resolved.path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    error = os_error(errno);
    return std::nullopt;
  }
  core::WholeFile read = core::read_whole_file(fd.get(), kMaxScreenshotFileBytes);
  if (read.fault == core::WholeFile::Fault::None) return std::move(read.data);
  if (read.fault == core::WholeFile::Fault::TooLarge)
    error = fmt::format("the file is {} bytes, more than the {} bytes a screenshot may be; it is not read", read.size,
                        kMaxScreenshotFileBytes);
  else error = os_error(read.err);
  return std::nullopt;
}

namespace {

// What a deletion may act on: the folder that holds the path's own entry, with every link
// resolved and checked to lie in the screenshots folder, and the entry's name as it stands.
// The entry itself is never resolved, so a link there is removed and not what it points to.
struct FolderEntry {
  std::optional<fs::path> folder;
  std::string name;
  std::string error;
  bool missing = false;
};

FolderEntry folder_entry(const fs::path& dir, std::string_view path) {
  FolderEntry out;
  fs::path entry(std::string{path});
  fs::path name = entry.filename();
  std::error_code ec;
  fs::path folder;
  if (name.empty() || name == "." || name == "..") {
    // Such a path can only name a folder: resolved whole, its entry is a folder, which
    // unlink refuses.
    fs::path real = fs::canonical(entry, ec);
    folder = real.parent_path();
    name = real.filename();
  } else {
    folder = fs::canonical(entry.has_parent_path() ? entry.parent_path() : fs::path("."), ec);
  }
  if (ec) {
    out.error = os_error(ec.value());
    out.missing = ec.value() == ENOENT || ec.value() == ENOTDIR;
    return out;
  }
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec || !is_inside(root, folder, false) || name.empty()) {
    out.error = std::string(kOutsideFolderError);
    return out;
  }
  out.folder = std::move(folder);
  out.name = name.string();
  return out;
}

// Removes `name` inside `folder` without following a link at either: the folder is opened
// once (a resolved path, so any link swapped in for it since is refused) and the entry is
// removed relative to it. 0 on success, else the errno.
int unlink_entry(const fs::path& folder, const std::string& name) {
  core::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno;
  // unlinkat without AT_REMOVEDIR: a folder at the path is not a screenshot and is left alone.
  return ::unlinkat(dir.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace

bool delete_synced_screenshot_file(core::db::Pool& pool, const fs::path& dir, std::string_view id,
                                   std::string_view file_path) {
  if (file_path.empty()) return false;
  bool removed = false;
  auto target = folder_entry(dir, file_path);
  if (target.folder) {
    int err = unlink_entry(*target.folder, target.name);
    if (err != 0 && err != ENOENT && err != ENOTDIR) {
      TLOG_WARN(core::log::kMain, "Failed to delete synced screenshot file {}: {}", file_path, os_error(err));
      return false;
    }
    if (err == 0) {
      TLOG_INFO(core::log::kMain, "Deleted synced screenshot file: {}", file_path);
      removed = true;
    }
  } else if (!target.missing && target.error == kOutsideFolderError) {
    TLOG_WARN(core::log::kMain, "Not deleting screenshot file {}: {}", file_path, kOutsideFolderError);
  }
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare("UPDATE screenshots SET file_path = '' WHERE id = ?");
    stmt.bind(1, id);
    stmt.step();
  } catch (const std::exception& e) {
    TLOG_WARN(core::log::kMain, "Failed to clear file_path for screenshot {}: {}", id, e.what());
  }
  return removed;
}

}  // namespace tarnu::records
