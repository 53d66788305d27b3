#pragma once
// The page side of the bridge, injected into the main frame at document start:
// window.__tarnu.invoke(cmd, args) -> Promise (rejects with the error text, a string) and
// window.__tarnu.listen(event, handler) -> Promise of an unlisten function.
#include <string>

namespace tarnu::platform {

// The name of the script message handler the page posts calls to.
inline constexpr const char* kBridgeHandlerName = "__tarnu";

const std::string& bridge_script();

}  // namespace tarnu::platform
