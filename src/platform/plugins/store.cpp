#include "platform/plugins/store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu::platform {

namespace {

std::string errno_text() { return std::strerror(errno); }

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
  store->reload();
  return store;
}

void Store::reload() {
  const auto& path = path_;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) throw StoreError("cannot read " + path.string());
    std::lock_guard lk(m_);
    values_ = nlohmann::json::object();
    return;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto parsed = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw StoreError(path.filename().string() + " is not a JSON object");
  std::lock_guard lk(m_);
  values_ = std::move(parsed);
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, nlohmann::json value) {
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
    text = values_.dump(2);
  }
  auto dir = path_.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw StoreError("cannot create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  std::string tmpl = (dir / ("." + path_.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // created 0600
  if (fd < 0) throw StoreError("cannot create temporary file: " + errno_text());
  std::string tmp(name.data());
  try {
    write_all(fd, text);
    if (::fsync(fd) != 0) throw StoreError("fsync failed: " + errno_text());
    if (::close(fd) != 0) {
      fd = -1;
      throw StoreError("close failed: " + errno_text());
    }
    fd = -1;
    if (::rename(tmp.c_str(), path_.c_str()) != 0) throw StoreError("rename failed: " + errno_text());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace tarnu::platform
