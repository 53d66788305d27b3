// The bridge's JSON writer: for a JSON document it writes what the JSON library writes,
// and for any bytes as a string it writes a JSON string holding those bytes with each
// broken UTF-8 sequence replaced as sanitize_utf8 replaces it.
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/utf8_text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz_text(data, size));
  const std::string quoted = tarnu::common::to_json_text(text);
  auto back = nlohmann::json::parse(quoted, nullptr, false);
  FUZZ_CHECK(back.is_string());
  FUZZ_CHECK(back.get<std::string>() == tarnu::common::sanitize_utf8(text));

  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  FUZZ_CHECK(tarnu::common::to_json_text(doc) == doc.dump());
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(tarnu::common::to_json_text(ordered) == ordered.dump());
  return 0;
}
