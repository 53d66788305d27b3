#pragma once
// The page side of the bridge, injected into the main frame at document start:
// window.__tarnu.invoke(cmd, args) -> Promise (rejects with the error text, a string) and
// window.__tarnu.listen(event, handler) -> Promise of an unlisten function.
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::platform {

// The name of the script message handler the page posts calls to.
inline constexpr const char* kBridgeHandlerName = "__tarnu";

// The script, with this process's bridge key in it.
const std::string& bridge_script();

// A random key made once per process; only the bridge script in the top frame knows it.
const std::string& bridge_key();

// What the top frame's bridge posted as text: the text after `key`. nullopt when it does not
// start with the key, i.e. it comes from another frame (or from nobody's bridge).
std::optional<std::string_view> strip_bridge_key(std::string_view posted, std::string_view key);

}  // namespace tarnu::platform
