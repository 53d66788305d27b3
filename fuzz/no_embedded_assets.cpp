// The fuzz build embeds no user interface: its targets bring their own asset tables.
#include "platform/webview/assets.hpp"

namespace tarnu::platform::generated {
extern const EmbeddedAsset kAssets[] = {{"", nullptr, 0, 0}};
extern const std::size_t kAssetCount = 0;
}  // namespace tarnu::platform::generated
