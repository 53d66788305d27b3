// Store files: any file content either opens as a store or is refused with StoreError, and
// an opened store saves into a file that opens to the same values.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/store.hpp"
#include "fuzz_check.hpp"

namespace {

std::filesystem::path store_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    auto base = std::filesystem::exists("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::temp_directory_path();
    auto d = base / ("tarnu-fuzz-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = store_dir() / "store.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::shared_ptr<tarnu::core::Store> store;
  try {
    store = tarnu::core::Store::open(path);
  } catch (const tarnu::core::StoreError&) {
    return 0;
  }
  const auto values = store->snapshot();
  FUZZ_CHECK(values.is_object());
  store->save();
  auto reopened = tarnu::core::Store::open(path);
  FUZZ_CHECK(reopened->snapshot() == values);
  std::error_code ec;
  FUZZ_CHECK(std::distance(std::filesystem::directory_iterator(store_dir()), std::filesystem::directory_iterator()) ==
             1);
  return 0;
}
