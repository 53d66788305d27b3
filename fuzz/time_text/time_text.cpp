// RFC 3339 times: whatever parses is written back by format_utc as a text that parses to
// the same instant and is written the same again.
#include "common/time_text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = tarnu::common::parse_rfc3339(fuzz_text(data, size));
  if (!t) return 0;
  const std::string text = tarnu::common::format_utc(*t);
  auto again = tarnu::common::parse_rfc3339(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *t);
  FUZZ_CHECK(tarnu::common::format_utc(*again) == text);
  return 0;
}
