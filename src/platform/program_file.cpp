#include "platform/program_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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

StagedProgram::StagedProgram(std::filesystem::path program) : program_(std::move(program)) {
  struct stat st {};
  if (::stat(program_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ProgramFileError(fmt::format("cannot read the program file {}: {}", program_.string(), error_text()));
  if (::access(program_.c_str(), W_OK) != 0)
    throw ProgramFileError(fmt::format("the program file {} is not writable: {}", program_.string(), error_text()));
  mode_ = st.st_mode & 07777;
  uid_ = st.st_uid;
  gid_ = st.st_gid;
  std::string temp = (program_.parent_path() / ("." + program_.filename().string() + ".update-XXXXXX")).string();
  // mkostemp makes the file 0600: nobody else reads or changes it before it is checked.
  fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd_ < 0)
    throw ProgramFileError(fmt::format("cannot write the update beside {}: {}", program_.string(), error_text()));
  temp_ = temp;
}

StagedProgram::~StagedProgram() {
  if (!installed_) remove();
}

void StagedProgram::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void StagedProgram::fail(const std::string& what) {
  std::string text = fmt::format("{} {}: {}", what, temp_.string(), error_text());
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
  int closing = fd_;
  fd_ = -1;
  if (::close(closing) != 0) fail("cannot close");
  if (::rename(temp_.c_str(), program_.c_str()) != 0) fail("cannot move into place");
  installed_ = true;
  // The rename itself reaches the disk with its folder. Not checked: the new program is in place
  // and runs, and the rename is atomic, so a crash before the folder is on disk leaves either
  // program whole; failing here would report an update as not installed that is.
  if (int dir = ::open(program_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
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
