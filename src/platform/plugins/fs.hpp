#pragma once
// The read-only file-system plugin the page reaches as "plugin:fs|CMD", confined to its
// scope: the application-data folder and everything below it, nothing else.
//   fs|exists {path} -> bool                fs|mkdir {path, options?: {recursive?}} -> null
//   fs|read_dir {path} -> [{name, isDirectory, isFile, isSymlink}] (by name)
//   fs|read_file {path} -> [byte, ...]      fs|read_text_file {path} -> text (UTF-8)
//   fs|read_text_file_lines {path} -> rid   fs|read_text_file_lines_next {rid} -> {lines, done}
//   (the rid is closed with resources|close)
// A path is absolute and below the folder, or relative to it. Refused with a text, nothing
// read or made: a path outside, a ".." segment, a symbolic link at any level below the
// folder, a file too large for the bridge, bad arguments. Nothing writes or removes: the
// grant has no such command. mkdir makes folders 0700.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"
#include "platform/webview/capability.hpp"

namespace tarnu::platform {

class ResourceTable;

namespace fs_plugin {

// The largest reply a read may make. Each text byte crosses the bridge as about one character
// of the reply's JSON; each byte of read_file as up to four ("255,"), so its limit is a quarter.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;
inline constexpr std::size_t kMaxTextFileBytes = kMaxReplyBytes;
inline constexpr std::size_t kMaxFileBytes = kMaxReplyBytes / 4;
// What one read_text_file_lines_next returns at most: this many lines, or the lines that
// reach this many bytes. A single line may be as long as kMaxTextFileBytes.
inline constexpr std::size_t kLinesPerCall = 1000;
inline constexpr std::size_t kLineBytesPerCall = 1u << 20;

// The scope the capability grants: the allow entry "$APPDATA/**" is the application-data
// folder and everything below it. Other patterns grant nothing, and a deny entry (which this
// plugin cannot honour) withdraws the whole scope: it fails closed.
class Scope {
 public:
  Scope() = default;  // grants nothing
  explicit Scope(std::filesystem::path root);
  static Scope from_capability(const Capability* capability, const std::filesystem::path& app_data_dir);

  // The folders and file below the root that `path` names, in order (empty: the root itself).
  // Throws CommandError when the path is empty, holds a ".." segment or a NUL, or lies outside
  // the root. Only the text is checked here; links are refused while the path is walked.
  std::vector<std::string> resolve(std::string_view path) const;
  const std::optional<std::filesystem::path>& root() const { return root_; }

 private:
  std::optional<std::filesystem::path> root_;  // absolute or as the app handle has it, lexically normal
};

// The whole regular file at `path`, checked and walked as the commands above check and walk
// theirs; refused with a text as they refuse, and when it is larger than `limit`. For another
// plugin that reads a file in the scope (`command` names it in the text).
std::string read_file_in_scope(const Scope& scope, std::string_view path, std::size_t limit, std::string_view command);

void register_fs_commands(core::CommandTable& table, Scope scope, std::shared_ptr<ResourceTable> resources);

}  // namespace fs_plugin
}  // namespace tarnu::platform
