#pragma once
// The program's own executable: where it is, replacing it with a new build, and starting it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.hpp"

namespace tarnu::platform {

class ProgramFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The running executable's path. Read once at start: once the file is replaced, the kernel
// names the running image "<path> (deleted)".
std::filesystem::path current_program_path();

// A new build written beside `program` as it arrives, in the same folder (so that it can be
// renamed over the program), private to the user until it is installed. The file has no name
// until the install gives it one for the moment of its rename: a download that is done, closed
// or cut short by a killed process leaves nothing beside the program. (Where the file system
// keeps no unnamed files, it is a hidden ".<program>.update-XXXXXX", locked while it is in use,
// and removed when it is dropped or, after a killed run, by remove_stale_staged_copies.)
// Destroying it before install() removes it.
class StagedProgram {
 public:
  // Throws ProgramFileError when `program` is not a writable file or its folder takes no file.
  explicit StagedProgram(std::filesystem::path program);
  ~StagedProgram();
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Appends to the file. Throws ProgramFileError.
  void append(std::span<const std::uint8_t> bytes);
  // Reads up to `out.size()` bytes from `offset`; returns how many there were.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Gives the file the program's owner and mode, flushes it and renames it over the program.
  // Throws ProgramFileError; the program is then untouched and the temporary file gone.
  void install();

 private:
  [[noreturn]] void fail(const std::string& what);
  void remove();
  std::filesystem::path program_;
  std::filesystem::path temp_;  // the file's name while it has one
  int fd_ = -1;
  std::uint64_t size_ = 0;
  unsigned mode_ = 0;
  unsigned uid_ = 0, gid_ = 0;
  bool installed_ = false;
};

// Removes the staged copies of `program` that a killed run left in its folder: regular files of
// this user's named ".<program>.update-XXXXXX" that no running download or install holds.
// Links and anything else of that name are left alone. Returns how many were removed.
std::size_t remove_stale_staged_copies(const std::filesystem::path& program);

// Starts `program` with `args` (args[0] included) and the current environment, without waiting.
// Throws ProgramFileError when it cannot be started.
void spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args);

#if TARNU_TEST_BUILD
// The version a copy of the executable was stamped with, when one was. The end-to-end suite
// makes a "newer build" to update to without compiling twice by writing a version text after
// the marker "@@TARNU_TEST_VERSION_SLOT@@" (at most 20 bytes, the rest NUL) in a copy of the
// executable; a fresh build holds none and reports its configured version. A release build has
// neither the slot nor this function.
std::optional<std::string> stamped_test_version();
#endif

}  // namespace tarnu::platform
