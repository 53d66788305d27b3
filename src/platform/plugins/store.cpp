#include "platform/plugins/store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/webview/json_text.hpp"

namespace tarnu::platform {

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

// Removes the temp files of saves that never finished (the process died between creating one
// and renaming it): regular files of the store's temp name in its folder that no save holds.
// Links and anything else of that name are left alone.
void remove_stale_temp_files(const std::filesystem::path& path) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& file = it->path();
    if (!is_temp_name(file.filename().string(), prefix)) continue;
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // Still the same file under that name once locked: a save may have renamed it meanwhile.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(file.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      ::unlink(file.c_str());
    ::close(fd);
  }
}

// Creates and locks a new temp file for a save; a clean-up may remove one between its creation
// and the lock, and then the next name is tried.
int create_locked_temp(const std::filesystem::path& dir, const std::string& prefix, std::string& name_out) {
  const std::string tmpl = (dir / (prefix + "XXXXXX")).string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) throw StoreError("cannot create temporary file: " + errno_text());
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      name_out = name.data();
      return fd;
    }
    ::close(fd);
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
  auto store = std::shared_ptr<Store>(new Store(path));
  remove_stale_temp_files(path);
  store->reload();
  return store;
}

void Store::reload() {
  const auto& path = path_;
  // Only a file that is not there reads as empty: asking afterwards whether it exists could
  // meet the file a save of another instance has just put in place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) throw StoreError("cannot read " + path.string() + ": " + errno_text());
    std::lock_guard lk(m_);
    values_ = nlohmann::json::object();
    return;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw StoreError("cannot read " + path.string() + ": " + errno_text());
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.empty()) text = "{}";
  // The file's object is one level around the values.
  JsonReading parsed = read_json_text(text, kMaxJsonDepth + 1);
  if (!parsed.error.empty() || !parsed.value.is_object())
    throw StoreError(path.filename().string() + " is not a JSON object");
  if (parsed.too_deep)
    throw StoreError(fmt::format("{} holds a value nested deeper than {} levels", path.filename().string(), kMaxJsonDepth));
  std::lock_guard lk(m_);
  values_ = std::move(parsed.value);
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, nlohmann::json value) {
  if (nested_deeper_than(value))
    throw StoreError(fmt::format("the value of `{}` is nested deeper than {} levels", key, kMaxJsonDepth));
  std::lock_guard lk(m_);
  values_[key] = std::move(value);
}

bool Store::remove(const std::string& key) {
  std::lock_guard lk(m_);
  return values_.erase(key) > 0;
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

void Store::clear() {
  std::lock_guard lk(m_);
  values_ = nlohmann::json::object();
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
  auto dir = path_.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw StoreError("cannot create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  std::string tmp;
  int fd = create_locked_temp(dir.empty() ? std::filesystem::path(".") : dir, temp_prefix(path_), tmp);
  try {
    write_all(fd, text);
    if (::fsync(fd) != 0) throw StoreError("fsync failed: " + errno_text());
    // Renamed while still locked, so that no clean-up ever takes a finished temp file.
    if (::rename(tmp.c_str(), path_.c_str()) != 0) throw StoreError("rename failed: " + errno_text());
  } catch (...) {
    ::unlink(tmp.c_str());
    ::close(fd);
    throw;
  }
  ::close(fd);  // the data is on disk and in place already
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace tarnu::platform
