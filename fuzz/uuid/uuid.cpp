// UUIDs in their four forms: what parses comes out canonical (36 lower-case characters) and
// parses to itself; what does not gets a reason.
#include "common/uuid.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  auto id = tarnu::common::parse_uuid(text);
  if (!id) {
    FUZZ_CHECK(!tarnu::common::uuid_error(text).empty());
    return 0;
  }
  FUZZ_CHECK(id->size() == 36);
  for (std::size_t i = 0; i < id->size(); ++i) {
    const char c = (*id)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) FUZZ_CHECK(c == '-');
    else FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  FUZZ_CHECK(tarnu::common::parse_uuid(*id) == id);
  return 0;
}
