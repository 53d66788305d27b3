// The filter of error reports and log lines: any text is read (as written and decoded, round
// after round) in bounded time without harm, filtering twice changes nothing more, and text
// without a sign of a credential comes out as it went in.
#include "core/secret_filter.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  const std::string once = tarnu::core::scrub_text(text);
  FUZZ_CHECK(tarnu::core::scrub_text(once) == once);
  // A sign of a credential: an assignment, a pair's comma, a tag, or an escape that may decode
  // to one of them.
  if (text.find_first_of("=:,<%\\&") == std::string_view::npos && text.find("eyJ") == std::string_view::npos) {
    bool scheme = false;
    for (std::size_t i = 0; i + 5 <= text.size() && !scheme; ++i) scheme = (text[i] | 0x20) == 'b';
    if (!scheme) FUZZ_CHECK(once == text);
  }
  return 0;
}
