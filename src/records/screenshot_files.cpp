#include "records/screenshot_files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shell/logging.hpp"

namespace tarnu::records {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool is_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), re = root.end();
  auto i = p.begin(), ie = p.end();
  for (; r != re; ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (i == ie || *i != *r) return false;
  }
  return i != ie;  // strictly below the root
}

}  // namespace

std::string_view content_type_for(std::string_view format) {
  if (format == "png") return "image/png";
  if (format == "webp") return "image/webp";
  return "image/jpeg";
}

fs::path screenshots_dir(const platform::AppHandle& app) { return app.app_data_dir() / "screenshots"; }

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
  int fd = ::open(resolved.path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = os_error(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = os_error(errno);
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error(errno);
      ::close(fd);
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

bool delete_synced_screenshot_file(db::Pool& pool, const fs::path& dir, std::string_view id,
                                   std::string_view file_path) {
  if (file_path.empty()) return false;
  bool removed = false;
  auto resolved = resolve_screenshot_file(dir, file_path);
  if (resolved.path) {
    // unlink, not remove: a folder at the path is not a screenshot and is left alone.
    if (::unlink(resolved.path->c_str()) != 0) {
      TLOG_WARN(log::kMain, "Failed to delete synced screenshot file {}: {}", file_path, os_error(errno));
      return false;
    }
    TLOG_INFO(log::kMain, "Deleted synced screenshot file: {}", file_path);
    removed = true;
  } else if (!resolved.missing && resolved.error == kOutsideFolderError) {
    TLOG_WARN(log::kMain, "Not deleting screenshot file {}: {}", file_path, kOutsideFolderError);
  }
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare("UPDATE screenshots SET file_path = '' WHERE id = ?");
    stmt.bind(1, id);
    stmt.step();
  } catch (const std::exception& e) {
    TLOG_WARN(log::kMain, "Failed to clear file_path for screenshot {}: {}", id, e.what());
  }
  return removed;
}

}  // namespace tarnu::records
