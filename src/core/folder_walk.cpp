/*
 * Walks from a root folder down a relative path one component at a time with openat and
 * O_NOFOLLOW, keeping only the current folder's descriptor, so a link in the place of any
 * component below the root is refused rather than followed. Missing folders are made 0700 when
 * asked; otherwise the walk ends with a closed Fd and errno ENOENT.
 */
#include "core/folder_walk.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnu::core {

bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Fd open_folder_below(const std::filesystem::path& root, const std::filesystem::path& rel_dir, bool create) {
  // An empty root means the current directory.
  const auto root_dir = root.empty() ? std::filesystem::path(".") : root;
  Fd fd(::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The root itself is opened by name and may be reached through links; only the components below
  // it are opened with O_NOFOLLOW.
  if (!fd && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(root_dir, ec);
    if (ec) throw FolderWalkError("cannot create " + root_dir.string() + ": " + ec.message(), ec.value());
    if (::chmod(root_dir.c_str(), 0700) != 0) {
      const int err = errno;
      throw FolderWalkError("cannot make " + root_dir.string() + " private: " + std::strerror(err), err);
    }
    fd = Fd(::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd) {
    const int err = errno;
    // errno is still ENOENT here, which tells the caller the folder is simply missing.
    if (err == ENOENT && !create) return fd;
    throw FolderWalkError("cannot open " + root_dir.string() + ": " + std::strerror(err), err);
  }
  std::filesystem::path walked = root_dir;
  for (const auto& part : rel_dir) {
    const std::string name = part.string();
    // Empty and "." components are skipped, so "a//./b" walks a, then b.
    if (name.empty() || name == ".") continue;
    walked /= part;
    Fd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create) {
      // EEXIST is allowed, since the folder may appear between the openat above and this mkdirat;
      // the second openat then decides.
      if (::mkdirat(fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        throw FolderWalkError("cannot create " + walked.string() + ": " + std::strerror(err), err);
      }
      next = Fd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) {
      const int err = errno;
      // O_NOFOLLOW reports a link through an errno code of its own, so the fstatat check turns any
      // link into LinkRefused whatever that code was.
      if (is_link_at(fd.get(), name.c_str())) throw LinkRefused(walked);
      if (err == ENOENT && !create) {
        // Set again because the fstatat in is_link_at can change errno.
        errno = ENOENT;
        return next;
      }
      throw FolderWalkError("cannot open " + walked.string() + ": " + std::strerror(err), err);
    }
    // The previous folder's descriptor closes here as fd takes the next one.
    fd = std::move(next);
  }
  return fd;
}

}  // namespace tarnu::core
