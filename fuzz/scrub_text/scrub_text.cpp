// The filter of error reports and mirrored log lines: any text is scanned in linear time
// without harm, filtering twice changes nothing more, and text without a sign of a
// credential comes out as it went in.
#include "core/sentry_client.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  const std::string once = tarnu::core::sentry::scrub_text(text);
  FUZZ_CHECK(tarnu::core::sentry::scrub_text(once) == once);
  // A sign of a credential: an assignment, a header pair's comma, a percent-encoded sign.
  if (text.find_first_of("=:,%") == std::string_view::npos && text.find("eyJ") == std::string_view::npos) {
    bool scheme = false;
    for (std::size_t i = 0; i + 5 <= text.size() && !scheme; ++i) scheme = (text[i] | 0x20) == 'b';
    if (!scheme) FUZZ_CHECK(once == text);
  }
  return 0;
}
