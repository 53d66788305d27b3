// Base64: the strict decoder accepts exactly the texts the encoder writes, so a decoded text
// encodes back to itself, and any bytes survive encoding and decoding.
#include <vector>

#include "common/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  if (auto bytes = tarnu::common::base64_decode(text)) FUZZ_CHECK(tarnu::common::base64_encode(*bytes) == text);
  const std::string encoded = tarnu::common::base64_encode(text);
  auto back = tarnu::common::base64_decode(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(std::vector<std::uint8_t>(data, data + size) == *back);
  return 0;
}
