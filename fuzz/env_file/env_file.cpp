// The .env file: any content is read without harm and leaves the process environment exactly as
// it was (the file's settings are kept apart from it).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "platform/env_file.hpp"

extern char** environ;

namespace {

std::set<std::string> environment_entries() {
  std::set<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace(*e);
  return entries;
}

std::filesystem::path file_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto dir = std::filesystem::exists("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
    return dir / ("tarnu-fuzz-env-" + std::to_string(::getpid()));
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto before = environment_entries();
  {
    std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Only a file nobody else may write is read.
  std::filesystem::permissions(file_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  tarnu::platform::load_env_file(file_path());
  FUZZ_CHECK(environment_entries() == before);
  std::error_code ec;
  std::filesystem::remove(file_path(), ec);
  return 0;
}
