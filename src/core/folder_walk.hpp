#pragma once
// Opening folders below a trusted root without following any symbolic link on the way, so
// that nothing planted inside the root (by another program, or by a path a page chose) can
// lead a reader or a writer elsewhere. The store and the file-system plugin both walk this way.
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "core/fd.hpp"

namespace tarnu::core {

// A symbolic link met below the root; where() is its path (root joined with the walked part).
class LinkRefused : public std::runtime_error {
 public:
  explicit LinkRefused(std::filesystem::path where)
      : std::runtime_error(where.string() + " is a symbolic link"), where_(std::move(where)) {}
  const std::filesystem::path& where() const { return where_; }

 private:
  std::filesystem::path where_;
};

// Any other failure to open or create a folder on the way: what() names the folder and the
// cause, code() is the errno.
class FolderWalkError : public std::runtime_error {
 public:
  FolderWalkError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// True when `name` in the open folder `dirfd` is a symbolic link (not followed).
bool is_link_at(int dirfd, const char* name);

// Opens the folder `root` as named (created 0700 with its ancestors when missing and
// `create`), then each folder of `rel_dir` relative to the one before it with O_NOFOLLOW.
// Missing folders are made 0700 when `create`; otherwise a missing one gives a closed Fd with
// errno ENOENT. Throws LinkRefused for a link in the place of a folder of `rel_dir`, and
// FolderWalkError for anything else that fails.
Fd open_folder_below(const std::filesystem::path& root, const std::filesystem::path& rel_dir, bool create);

}  // namespace tarnu::core
