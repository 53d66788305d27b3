#pragma once
// The screenshot image files behind the queue rows. A row's file_path can come from the
// page (create_local_screenshot takes any text), so a file is only read when its path, with
// every link resolved, lies inside the application's screenshots folder, and only deleted
// when the folder holding its entry does.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/db_pool.hpp"

namespace tarnu::records {

// The content type a screenshot is sent with, by its format (the file's extension):
// "png" -> image/png, "webp" -> image/webp, anything else -> image/jpeg (case-sensitive).
std::string_view content_type_for(std::string_view format);

// <app data>/screenshots, where the capture task writes its images.
std::filesystem::path screenshots_dir(const core::AppHandle& app);

// The text the refusal of a path outside the screenshots folder carries.
inline constexpr std::string_view kOutsideFolderError = "path lies outside the screenshots folder";

// The file's real location when `path` names an existing file inside `dir`; otherwise the
// reason it may not be touched (the operating system's error, or the refusal above).
struct ResolvedFile {
  std::optional<std::filesystem::path> path;
  std::string error;
  bool missing = false;  // nothing exists at the path
};
ResolvedFile resolve_screenshot_file(const std::filesystem::path& dir, std::string_view path);

// The largest screenshot file that is read (and sent), since it is read whole: far above any
// image the capture writes of a few monitors.
inline constexpr std::uint64_t kMaxScreenshotFileBytes = 32u << 20;

// Reads a whole screenshot file; nullopt with `error` set when it cannot be read, lies
// outside `dir` or is larger than kMaxScreenshotFileBytes (told from its size before anything
// is read). Only regular files are read (a FIFO would block the caller).
std::optional<std::string> read_screenshot_file(const std::filesystem::path& dir, std::string_view path,
                                                std::string& error);

// Deletes a synced screenshot's file and empties the row's file_path. True only when a file
// was removed. The path's own entry is removed (a link itself, never what it points to),
// once the folder holding it, with every link resolved, is the screenshots folder or lies
// inside it. A removal that fails keeps the path so a later clean-up tries again; a path
// outside the folder is never deleted and is cleared like a file that is already gone.
bool delete_synced_screenshot_file(core::db::Pool& pool, const std::filesystem::path& dir, std::string_view id,
                                   std::string_view file_path);

}  // namespace tarnu::records
