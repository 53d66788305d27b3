#include "core/store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "common/uuid.hpp"
#include "core/folder_walk.hpp"
#include "core/whole_file.hpp"

namespace tarnu::core {

namespace {

std::string errno_text() { return std::strerror(errno); }

// A save writes ".NAME.XXXXXX" beside the store (mkstemp's six letters and digits) and holds
// an exclusive lock on it until it has been renamed to NAME.
std::string temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + "."; }

bool is_temp_name(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

[[noreturn]] void refuse_link(const std::filesystem::path& where) {
  throw StoreError(where.string() + " is a symbolic link: the store does not follow links inside its folder");
}

// Opens the folder a store file lives in: its root as named, then each folder of `rel_dir`
// without following a link (see open_folder_below), so that nothing planted inside the root
// can lead the store elsewhere. A closed result (errno ENOENT) is a missing folder.
Fd open_folder(const std::filesystem::path& root, const std::filesystem::path& rel_dir, bool create) {
  try {
    return open_folder_below(root, rel_dir, create);
  } catch (const LinkRefused& e) {
    refuse_link(e.where());
  } catch (const FolderWalkError& e) {
    throw StoreError(e.what());
  }
}

// Removes the temp files of saves that never finished (the process died between creating one
// and renaming it): regular files of the store's temp name in its folder that no save holds.
// Links and anything else of that name are left alone.
void remove_stale_temp_files(int dirfd, const std::string& prefix) {
  int listing = ::dup(dirfd);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (is_temp_name(e->d_name, prefix)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat held {
    }, named{};
    // Still the same file under that name once locked: a save may have renamed it meanwhile.
    if (::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      ::unlinkat(dirfd, name.c_str(), 0);
  }
}

// Creates and locks a new temp file (0600) for a save in the open folder; a clean-up may
// remove one between its creation and the lock, and then the next name is tried.
Fd create_locked_temp(int dirfd, const std::string& prefix, std::string& name_out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + common::random_name_suffix();
    Fd fd(::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      throw StoreError("cannot create temporary file: " + errno_text());
    }
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
      name_out = std::move(name);
      return fd;
    }
  }
  throw StoreError("cannot create temporary file: removed while being created");
}

void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StoreError("write failed: " + errno_text());
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::shared_ptr<Store> Store::open(const std::filesystem::path& path) {
  return open(path.parent_path(), path.filename());
}

std::shared_ptr<Store> Store::open(const std::filesystem::path& root, const std::filesystem::path& relative) {
  const auto rel = relative.lexically_normal();
  bool escapes = rel.empty() || rel.is_absolute() || !rel.has_filename() || rel.filename() == "." ||
                 rel.filename() == "..";
  for (const auto& part : rel) escapes = escapes || part == "..";
  if (escapes) throw StoreError("store path must be a file inside its folder: " + relative.string());
  auto store = std::shared_ptr<Store>(new Store(root, rel));
  if (Fd dir = open_folder(root, rel.parent_path(), false)) remove_stale_temp_files(dir.get(), temp_prefix(rel));
  store->reload();
  return store;
}

void Store::reload() {
  const auto& path = path_;
  auto too_large = [&](std::uint64_t size) {
    return StoreError(fmt::format("{} is {} bytes, more than the {} bytes a store may hold; it is not read",
                                  path.string(), size, kMaxFileBytes));
  };
  // Only a file that is not there reads as empty: asking afterwards whether it exists could
  // meet the file a save of another instance has just put in place.
  Fd dir = open_folder(root_, relative_.parent_path(), false);  // closed: a folder is missing
  Fd fd;
  errno = ENOENT;
  if (dir) {
    fd = Fd(::openat(dir.get(), relative_.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ELOOP) refuse_link(path);
  }
  if (!fd) {
    if (errno != ENOENT) throw StoreError("cannot read " + path.string() + ": " + errno_text());
    std::lock_guard lk(m_);
    values_ = nlohmann::json::object();
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  WholeFile file = read_whole_file(fd.get(), kMaxFileBytes);
  if (file.fault == WholeFile::Fault::Stat || file.fault == WholeFile::Fault::NotRegular)
    throw StoreError("cannot read " + path.string() + ": not a regular file");
  if (file.fault == WholeFile::Fault::TooLarge) throw too_large(file.size);
  if (file.fault == WholeFile::Fault::Read)
    throw StoreError("cannot read " + path.string() + ": " + std::strerror(file.err));
  std::string text = std::move(file.data);
  if (text.empty()) text = "{}";
  // The file's object is one level around the values.
  common::JsonReading parsed = common::read_json_text(text, common::kMaxJsonDepth + 1);
  if (!parsed.error.empty() || !parsed.value.is_object())
    throw StoreError(path.filename().string() + " is not a JSON object");
  if (parsed.too_deep)
    throw StoreError(
        fmt::format("{} holds a value nested deeper than {} levels", path.filename().string(), common::kMaxJsonDepth));
  std::lock_guard lk(m_);
  values_ = std::move(parsed.value);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

nlohmann::json Store::set(const std::string& key, nlohmann::json value) {
  if (common::nested_deeper_than(value))
    throw StoreError(fmt::format("the value of `{}` is nested deeper than {} levels", key, common::kMaxJsonDepth));
  std::lock_guard lk(m_);
  std::swap(values_[key], value);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return value;
}

bool Store::remove(const std::string& key) {
  std::lock_guard lk(m_);
  const bool removed = values_.erase(key) > 0;
  if (removed) generation_.fetch_add(1, std::memory_order_acq_rel);
  return removed;
}

std::optional<nlohmann::json> Store::take(const std::string& key) {
  std::lock_guard lk(m_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  std::optional<nlohmann::json> out(std::move(*it));
  values_.erase(it);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return out;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lk(m_);
  return values_.contains(key);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
  return out;
}

nlohmann::json Store::snapshot() const {
  std::lock_guard lk(m_);
  return values_;
}

nlohmann::json Store::clear() {
  std::lock_guard lk(m_);
  nlohmann::json held = std::exchange(values_, nlohmann::json::object());
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return held;
}

void Store::save() const {
  // One save at a time, snapshot included, so an older snapshot never replaces a newer file.
  std::lock_guard save_lock(save_m_);
  std::string text;
  {
    std::lock_guard lk(m_);
    // Compact: indentation grows with the nesting, and costs more than the values themselves
    // in a value of many small nested arrays.
    text = values_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (text.size() > kMaxFileBytes)
    throw StoreError(fmt::format("{} would be {} bytes, more than the {} bytes a store may hold; it is not saved",
                                 path_.string(), text.size(), kMaxFileBytes));
  Fd dir = open_folder(root_, relative_.parent_path(), true);
  const std::string name = relative_.filename().string();
  // A link put in the file's place is refused, not replaced: whoever planted it meant the
  // store to write elsewhere, and saying so beats quietly undoing it.
  if (is_link_at(dir.get(), name.c_str())) refuse_link(path_);
  std::string tmp;
  Fd fd = create_locked_temp(dir.get(), temp_prefix(relative_), tmp);
  try {
    write_all(fd.get(), text);
    if (::fsync(fd.get()) != 0) throw StoreError("fsync failed: " + errno_text());
    // Renamed while still locked, so that no clean-up ever takes a finished temp file.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0)
      throw StoreError("rename failed: " + errno_text());
  } catch (...) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    throw;
  }
  fd = Fd();  // the data is on disk and in place already
  // The rename reaches the disk with its folder. A folder that cannot be synced at all (EINVAL:
  // some file systems) is no failure of this save; any other error is, though the new file
  // already reads back: the caller learns that it may not survive a crash, and saving again is
  // harmless.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) throw StoreError("fsync of the folder failed: " + errno_text());
}

}  // namespace tarnu::core
