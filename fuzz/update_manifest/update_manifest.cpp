// Update manifests and minisign signatures come from the update server: reading them either
// succeeds or throws the updater's own errors, an offer is always newer than the program, and
// a version compares equal to itself.
#include "build_config.hpp"
#include "fuzz_check.hpp"
#include "platform/plugins/minisign.hpp"
#include "platform/plugins/updater.hpp"

namespace up = tarnu::platform::updater;
namespace ms = tarnu::platform::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [manifest, signature] = fuzz_split(fuzz_text(data, size));
  try {
    if (auto offer = up::read_manifest(manifest, tarnu::build::kVersion)) {
      auto offered = up::parse_version(offer->version);
      FUZZ_CHECK(offered.has_value());
      FUZZ_CHECK(up::compare_versions(*offered, *up::parse_version(tarnu::build::kVersion)) ==
                 std::strong_ordering::greater);
      FUZZ_CHECK(!offer->url.empty() && !offer->signature.empty());
    }
  } catch (const up::UpdateError&) {
  }
  if (auto v = up::parse_version(manifest)) FUZZ_CHECK(up::compare_versions(*v, *v) == std::strong_ordering::equal);
  try {
    static const ms::PublicKey key = ms::parse_public_key("RWROgCmVX+gY4mCThIKL8ClfUsQkO9YGJPRscuJqx6cojlU4nx6LpMzR");
    ms::verify({reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()}, signature, key);
  } catch (const ms::SignatureError&) {
  }
  try {
    ms::parse_public_key(signature);
  } catch (const ms::SignatureError&) {
  }
  return 0;
}
