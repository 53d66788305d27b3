#pragma once
// A key-value store file (JSON object). One in-memory instance per file is shared by
// everyone who uses it; save() writes it atomically so a crash never leaves a torn file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnu::core {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // The largest store file that is read or written. A larger file is refused, told from its
  // size before any of it is read: reading it whole could exhaust the memory.
  static constexpr std::uint64_t kMaxFileBytes = 16u << 20;

  // A missing file is an empty store; a file that is not a JSON object, is larger than
  // kMaxFileBytes or holds a value nested deeper than kMaxJsonDepth throws StoreError. Removes the temp files that
  // saves killed midway left beside the file.
  static std::shared_ptr<Store> open(const std::filesystem::path& path);
  // The file `relative` below the folder `root`. No symbolic link below the root is followed:
  // a link in the place of the file or of a folder on the way throws StoreError (reading and
  // saving alike). Folders a save creates are 0700.
  static std::shared_ptr<Store> open(const std::filesystem::path& root, const std::filesystem::path& relative);

  std::optional<nlohmann::json> get(const std::string& key) const;
  // Throws StoreError for a value nested deeper than kMaxJsonDepth (the store stays as it was).
  // Returns the value it replaced (null when there was none), for the caller to free where it
  // likes: a large one takes as long to free as it took to read.
  nlohmann::json set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);
  // remove(), returning the value removed.
  std::optional<nlohmann::json> take(const std::string& key);
  bool has(const std::string& key) const;
  std::vector<std::string> keys() const;
  nlohmann::json snapshot() const;
  // Returns what it held.
  nlohmann::json clear();
  // Replaces the in-memory values with the file's (a missing file reads as empty). Throws
  // StoreError when the file is not a JSON object or too large; the values stay as they were then.
  void reload();
  // Writes the file as compact JSON: temp file (0600, locked while it is written) in the same
  // folder (0700), fsync, rename, fsync of the folder. Throws StoreError, also when the text
  // would be larger than kMaxFileBytes (the file is then left as it was, as it could not be
  // read again); the in-memory values stay as they are.
  void save() const;
  const std::filesystem::path& path() const { return path_; }
  // Counts every change of the in-memory values (set, remove, clear, reload): what derives from
  // them (the credential filter's known secrets) is read again only when it has moved.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  Store(std::filesystem::path root, std::filesystem::path relative)
      : root_(std::move(root)), relative_(std::move(relative)), path_(root_ / relative_) {}
  std::filesystem::path root_;
  std::filesystem::path relative_;  // normal, no ".."
  std::filesystem::path path_;
  mutable std::mutex m_;
  mutable std::mutex save_m_;
  nlohmann::json values_ = nlohmann::json::object();
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tarnu::core
