// The .env file: any content is read without harm, and every variable it sets is taken out
// again so that runs do not pile up an ever larger environment.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "platform/env_file.hpp"

extern char** environ;

namespace {

std::set<std::string> variable_names() {
  std::set<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    names.emplace(entry.substr(0, entry.find('=')));
  }
  return names;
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
  const auto before = variable_names();
  {
    std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tarnu::platform::load_env_file(file_path());
  for (const auto& name : variable_names())
    if (!before.contains(name)) ::unsetenv(name.c_str());
  FUZZ_CHECK(variable_names() == before);
  std::error_code ec;
  std::filesystem::remove(file_path(), ec);
  return 0;
}
