#pragma once
// The user interface's files, compiled into the program brotli-compressed, and how a request
// path of the application origin maps onto them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::platform {

struct EmbeddedAsset {
  const char* path;           // "/index.html", "/assets/index-abc123.js"
  const unsigned char* data;  // brotli stream
  std::size_t size;           // compressed size
  std::size_t raw_size;       // size once decompressed
};

namespace generated {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace generated

// Packs `raw` into a brotli stream. Only the tests and the fuzz targets pack anything here; the
// program reads what the embedding tool packed at build time.
std::string brotli_compress(std::string_view raw);
// Throws std::runtime_error on a damaged stream or when the result would exceed `limit` bytes.
std::string brotli_decompress(std::span<const unsigned char> packed, std::size_t limit);

// The exact Content-Type sent for a file, by extension; unknown ones are octet streams.
std::string content_type_for(std::string_view path);

class AssetTable {
 public:
  AssetTable(std::span<const EmbeddedAsset> assets, std::vector<std::string> global_script_hashes);
  // The table compiled into this program.
  static const AssetTable& embedded();

  const EmbeddedAsset* find(std::string_view path) const;
  std::string read(const EmbeddedAsset& asset) const;
  std::span<const EmbeddedAsset> entries() const { return assets_; }
  const std::vector<std::string>& global_script_hashes() const { return hashes_; }
  void set_global_script_hashes(std::vector<std::string> hashes) { hashes_ = std::move(hashes); }

 private:
  std::span<const EmbeddedAsset> assets_;
  std::vector<std::string> hashes_;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Set for HTML: the policy with the global script hashes added to script-src.
  std::optional<std::string> csp;
};

// Answers one request path (query and fragment already removed or not): "/" and unknown paths
// without a file extension answer index.html; unknown paths with one answer 404.
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, const std::string& csp);

// Adds `hashes` to the script-src directive of `csp` (or appends a script-src when none).
std::string csp_with_script_hashes(const std::string& csp, const std::vector<std::string>& hashes);

// "'sha256-<base64>'" of a script's text.
std::string script_hash_source(std::string_view script);

}  // namespace tarnu::platform
