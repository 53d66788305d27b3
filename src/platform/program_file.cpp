#include "platform/program_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/uuid.hpp"

extern char** environ;

namespace tarnu::platform {

namespace {

std::string error_text() { return std::strerror(errno); }

}  // namespace

#if TARNU_TEST_BUILD
// Kept in the executable even though nothing names it from outside.
extern "C" __attribute__((used)) const char tarnu_test_version_slot[48] = "@@TARNU_TEST_VERSION_SLOT@@";

std::optional<std::string> stamped_test_version() {
  constexpr std::size_t kMarker = sizeof("@@TARNU_TEST_VERSION_SLOT@@") - 1;
  const char* slot = tarnu_test_version_slot;
  // The slot's bytes are read as they are in the file, never as the compiler knows them.
  asm volatile("" : "+r"(slot));
  std::string value(slot + kMarker, ::strnlen(slot + kMarker, sizeof(tarnu_test_version_slot) - kMarker));
  if (value.empty()) return std::nullopt;
  return value;
}
#endif

std::filesystem::path current_program_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

namespace {

std::string staged_prefix(const std::filesystem::path& program) {
  return "." + program.filename().string() + ".update-";
}

bool is_staged_name(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

StagedProgram::StagedProgram(std::filesystem::path program) : program_(std::move(program)) {
  struct stat st {};
  if (::stat(program_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ProgramFileError(fmt::format("cannot read the program file {}: {}", program_.string(), error_text()));
  if (::access(program_.c_str(), W_OK) != 0)
    throw ProgramFileError(fmt::format("the program file {} is not writable: {}", program_.string(), error_text()));
  mode_ = st.st_mode & 07777;
  uid_ = st.st_uid;
  gid_ = st.st_gid;
  // 0600: nobody else reads or changes it before it is checked.
  fd_ = ::open(program_.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string temp = (program_.parent_path() / (staged_prefix(program_) + "XXXXXX")).string();
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ >= 0) temp_ = temp;
  }
  if (fd_ < 0)
    throw ProgramFileError(fmt::format("cannot write the update beside {}: {}", program_.string(), error_text()));
  // Held while the file lives: a start's clean-up leaves it alone while it has a name.
  (void)::flock(fd_, LOCK_EX);
}

StagedProgram::~StagedProgram() {
  if (!installed_) remove();
}

void StagedProgram::remove() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void StagedProgram::fail(const std::string& what) {
  const std::string why = error_text();
  const std::string file = temp_.empty() ? "the update beside " + program_.string() : temp_.string();
  std::string text = fmt::format("{} {}: {}", what, file, why);
  remove();
  throw ProgramFileError(text);
}

void StagedProgram::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) throw ProgramFileError("the update's file is closed");
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    off += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
}

std::size_t StagedProgram::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (fd_ >= 0 && got < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void StagedProgram::install() {
  if (fd_ < 0) throw ProgramFileError("the update's file is closed");
  // The same owner (when we may set it) and mode bits as the file it replaces.
  if (::geteuid() == 0) (void)!::fchown(fd_, uid_, gid_);
  if (::fchmod(fd_, mode_) != 0) fail("cannot set the mode of");
  if (::fsync(fd_) != 0) fail("cannot flush");
  // An unnamed file gets its name only now, for the rename; the lock stays on it until then.
  for (int attempt = 0; temp_.empty() && attempt < 100; ++attempt) {
    std::filesystem::path name = program_.parent_path() / (staged_prefix(program_) + common::random_name_suffix());
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) temp_ = name;
    else if (errno != EEXIST) fail("cannot name");
  }
  if (temp_.empty()) fail("cannot name");
  if (::rename(temp_.c_str(), program_.c_str()) != 0) fail("cannot move into place");
  installed_ = true;
  temp_.clear();
  int closing = fd_;
  fd_ = -1;
  if (::close(closing) != 0) throw ProgramFileError(fmt::format("cannot close the update: {}", error_text()));
  // The rename itself reaches the disk with its folder. Not checked: the new program is in place
  // and runs, and the rename is atomic, so a crash before the folder is on disk leaves either
  // program whole; failing here would report an update as not installed that is.
  if (int dir = ::open(program_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

std::size_t remove_stale_staged_copies(const std::filesystem::path& program) {
  if (program.empty()) return 0;
  const std::string prefix = staged_prefix(program);
  int dirfd = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return 0;
  std::vector<std::string> names;
  if (int listing = ::dup(dirfd); listing >= 0) {
    if (DIR* d = ::fdopendir(listing)) {
      while (const dirent* e = ::readdir(d))
        if (is_staged_name(e->d_name, prefix)) names.emplace_back(e->d_name);
      ::closedir(d);
    } else {
      ::close(listing);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    // Still the same file under that name once locked: an install may have renamed it meanwhile.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev && ::unlinkat(dirfd, name.c_str(), 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::close(dirfd);
  return removed;
}

void spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    throw ProgramFileError(fmt::format("cannot start {}: {}", program.string(), std::strerror(rc)));
}

}  // namespace tarnu::platform
