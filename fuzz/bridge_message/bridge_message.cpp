// The page's call messages: any text is either refused or read into a call whose arguments
// the bridge's JSON writer puts back into the same value.
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "fuzz_check.hpp"
#include "platform/webview/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = tarnu::platform::parse_bridge_message(std::string(fuzz_text(data, size)));
  if (!call) return 0;
  const std::string text = tarnu::common::to_json_text(call->args);
  auto back = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!back.is_discarded());
  FUZZ_CHECK(back == call->args);
  return 0;
}
