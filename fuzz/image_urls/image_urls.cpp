// Stored image URLs made absolute: an absolute stored URL is kept, a relative one ends the
// result behind the base, and an empty base is refused with the command's text.
#include "core/db_settings.hpp"
#include "fuzz_check.hpp"
#include "records/image_url_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [stored, rest] = fuzz_split(fuzz_text(data, size));
  const auto [backend, graphql] = fuzz_split(rest);
  try {
    const std::string url = tarnu::records::absolute_image_url(stored, backend, graphql);
    if (stored.starts_with("http://") || stored.starts_with("https://")) {
      FUZZ_CHECK(url == stored);
    } else {
      FUZZ_CHECK(url.size() > stored.size() && url.ends_with(stored));
      if (!backend.empty()) FUZZ_CHECK(url.starts_with(backend));
    }
  } catch (const tarnu::core::db::DataError& e) {
    FUZZ_CHECK(backend.empty() && std::string_view(e.what()) == "BACKEND_URL not set");
  }
  return 0;
}
