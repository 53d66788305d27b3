#pragma once
// The program's own executable: where it is, replacing it with a new build, and starting it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnu::platform {

class ProgramFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The running executable's path. Read once at start: once the file is replaced, the kernel
// names the running image "<path> (deleted)".
std::filesystem::path current_program_path();

// Replaces `program` with `bytes` in one step: a temporary file beside it is written, flushed
// to disk, given the original's mode and renamed over it, so the path holds either the old or
// the new program whatever happens midway. Throws ProgramFileError when the file or its folder
// cannot be written; the original is then untouched and no temporary file stays behind.
void replace_program_file(const std::filesystem::path& program, std::span<const std::uint8_t> bytes);

// Starts `program` with `args` (args[0] included) and the current environment, without waiting.
// Throws ProgramFileError when it cannot be started.
void spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// Test builds: the version a copy of the executable was stamped with, when one was. The
// end-to-end suite makes a "newer build" without compiling twice by writing a version text
// after the marker "@@TARNU_TEST_VERSION_SLOT@@" (at most 20 bytes, the rest NUL) in a copy
// of the executable; a fresh build holds none and reports its configured version.
std::optional<std::string> stamped_test_version();

}  // namespace tarnu::platform
