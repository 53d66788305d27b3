// Request paths of the application origin against a small asset table: every answer is
// either a file of the table (the exact one asked for, or index.html for a path without an
// extension) or a 404, and the content policy keeps the script hashes whatever it held.
#include <array>

#include "fuzz_check.hpp"
#include "platform/webview/assets.hpp"

using tarnu::platform::EmbeddedAsset;

namespace {

struct Table {
  std::string index = tarnu::platform::brotli_compress("<html>index</html>");
  std::string script = tarnu::platform::brotli_compress("console.log(1)");
  std::string nested = tarnu::platform::brotli_compress("{\"a\": 1}");
  std::array<EmbeddedAsset, 3> assets{{
      {"/index.html", reinterpret_cast<const unsigned char*>(index.data()), index.size(), 18},
      {"/assets/app-1.js", reinterpret_cast<const unsigned char*>(script.data()), script.size(), 14},
      {"/assets/a b/%.json", reinterpret_cast<const unsigned char*>(nested.data()), nested.size(), 8},
  }};
  tarnu::platform::AssetTable table{assets, {"'sha256-abc='"}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table t;
  const auto [path, csp] = fuzz_split(fuzz_text(data, size));
  auto r = tarnu::platform::serve_asset(t.table, path, std::string(csp));
  FUZZ_CHECK(r.status == 200 || r.status == 404);
  if (r.status == 200) {
    FUZZ_CHECK(r.body == "<html>index</html>" || r.body == "console.log(1)" || r.body == "{\"a\": 1}");
    FUZZ_CHECK(r.csp.has_value() == (r.content_type == "text/html"));
    if (r.csp) FUZZ_CHECK(r.csp->find("'sha256-abc='") != std::string::npos);
  } else {
    FUZZ_CHECK(r.body == "not found" && !r.csp);
  }
  FUZZ_CHECK(!tarnu::platform::content_type_for(path).empty());
  const std::string with = tarnu::platform::csp_with_script_hashes(std::string(csp), {"'sha256-xyz='"});
  FUZZ_CHECK(with.find("script-src") != std::string::npos && with.find("'sha256-xyz='") != std::string::npos);
  return 0;
}
