/*
 * Loads the program's own settings from a `.env` file and never from the process environment.
 * find_env_file looks for the file from a start folder upward. read_env_file opens it, checks it
 * through the open descriptor, then reads it whole. parse_env_text turns the text into ordered
 * key/value pairs. take_settings keeps only the keys core::is_run_setting accepts and hands them
 * to core::set_env_file_settings, which both load functions call on every path.
 */
#include "platform/env_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/run_settings.hpp"
#include "core/whole_file.hpp"

namespace tarnu::platform {

namespace {

// Key characters are ASCII letters, digits, '_' and '.'; for example "DB.PATH_2" passes and
// "MY-KEY" does not.
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Strips only spaces, tabs and '\r', so "  a b\r" gives "a b"; an all-blank string gives "".
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Parses the value part; nullopt when malformed (an unterminated quote).
std::optional<std::string> parse_value(const std::string& raw) {
  std::string v = trim(raw);
  if (v.empty()) return std::string();
  if (v[0] == '\'') {
    // Single quotes have no escapes, and anything after the closing quote is dropped, so `'a b' x`
    // gives "a b".
    auto end = v.find('\'', 1);
    if (end == std::string::npos) return std::nullopt;
    return v.substr(1, end - 1);
  }
  if (v[0] == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      // A backslash that is the last character is kept as is; the loop then ends without a closing
      // quote and the value is malformed.
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          default: out.push_back(n);
        }
        continue;
      }
      out.push_back(c);
    }
    return std::nullopt;
  }
  // Unquoted: a " #" starts a comment.
  auto hash = v.find(" #");
  // Only a '#' after a space starts a comment: "a #b" gives "a" but "a#b" stays "a#b".
  if (hash != std::string::npos) v = trim(v.substr(0, hash));
  return v;
}

}  // namespace

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  auto dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  for (;;) {
    auto candidate = dir / ".env";
    // The error code is overwritten on each step, so an unreadable folder just counts as having no
    // `.env`.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // Stops at the filesystem root, where parent_path() equals the path, for example "/".
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<std::string> read_env_file(const std::filesystem::path& file, std::string& error, bool* not_trusted) {
  // Cleared first so a caller never sees a stale true from an earlier call.
  if (not_trusted) *not_trusted = false;
  // Not blocking on a pipe put in the file's place; anything but a regular file is refused.
  core::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    error = fmt::format("cannot read {}: {}", file.string(), std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = fmt::format("cannot read {}: {}", file.string(), std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = file.string() + " is not a regular file";
    return std::nullopt;
  }
  // Whoever may write the file chooses the program's database and its capture settings.
  if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (not_trusted) *not_trusted = true;
    // When both checks fail, the ownership reason is the one reported.
    error = st.st_uid != ::getuid() ? fmt::format("the .env file {} is skipped: it belongs to another user (uid {})",
                                                  file.string(), st.st_uid)
                                    : fmt::format("the .env file {} is skipped: other users may write it (mode {:04o})",
                                                  file.string(), st.st_mode & 07777);
    error += "; only a .env of this user's that nobody else may write is read";
    return std::nullopt;
  }
  // The size limit is applied while reading the already-checked descriptor, so the file can't be
  // swapped between the checks and the read.
  core::WholeFile read = core::read_whole_file(fd.get(), kMaxEnvFileBytes);
  switch (read.fault) {
    case core::WholeFile::Fault::None: return std::move(read.data);
    case core::WholeFile::Fault::TooLarge:
      error = fmt::format("{} is {} bytes, more than the {} bytes a .env file may have; it is not read", file.string(),
                          read.size, kMaxEnvFileBytes);
      break;
    case core::WholeFile::Fault::Read:
      error = fmt::format("cannot read {}: {}", file.string(), std::strerror(read.err));
      break;
    case core::WholeFile::Fault::Stat:
    case core::WholeFile::Fault::NotRegular: error = file.string() + " is not a regular file"; break;
  }
  return std::nullopt;
}

EnvVariables parse_env_text(const std::string& text) {
  EnvVariables out;
  std::istringstream in(text);
  std::string line;
  // Lines end at '\n'; a trailing '\r' from CRLF text is removed by trim.
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Seven characters is the length of "export ", space included.
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    auto eq = t.find('=');
    // A line without '=' gets an empty key, which is invalid. Because of that, the `eq + 1`
    // substring is never taken when eq is npos.
    std::string key = eq == std::string::npos ? std::string() : trim(t.substr(0, eq));
    bool valid = !key.empty();
    for (char c : key) valid = valid && is_key_char(c);
    std::optional<std::string> value;
    if (valid) value = parse_value(t.substr(eq + 1));
    // The first bad line ends parsing; pairs from earlier lines stay in `variables`.
    if (!value) {
      out.malformed = true;
      break;
    }
    out.variables.emplace_back(std::move(key), std::move(*value));
  }
  return out;
}

namespace {

// The program's settings from a .env text; false when a line was malformed.
bool take_settings(const std::string& text) {
  EnvVariables parsed = parse_env_text(text);
  std::map<std::string, std::string> settings;
  for (auto& [key, value] : parsed.variables)
    if (core::is_run_setting(key)) settings.emplace(std::move(key), std::move(value));  // the first one stays
  // Runs even when a line was malformed, so the settings from lines before it still take effect.
  core::set_env_file_settings(std::move(settings));
  return !parsed.malformed;
}

}  // namespace

bool load_env_file(const std::filesystem::path& file, std::string* error) {
  std::string why;
  auto text = read_env_file(file, why);
  if (!text) {
    // Clears the settings so values from a previously loaded file don't outlive a file that can no
    // longer be read.
    core::set_env_file_settings({});
    if (error) *error = why;
    return false;
  }
  return take_settings(*text);
}

std::string load_dotenv() {
  // Cleared up front, so not finding a `.env` leaves no file settings in place.
  core::set_env_file_settings({});
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  auto file = find_env_file(cwd);
  if (!file) return {};
  std::string why;
  bool not_trusted = false;
  auto text = read_env_file(*file, why, &not_trusted);
  // Only the not-trusted reason is returned for logging; a missing or unreadable file gives "".
  if (!text) return not_trusted ? why : std::string();
  take_settings(*text);
  return {};
}

}  // namespace tarnu::platform
