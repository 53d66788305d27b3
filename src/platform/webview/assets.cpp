/*
 * Serves the user interface's embedded, brotli-compressed files to the web view. serve_asset
 * cleans a request path, looks it up in an AssetTable, and has respond decompress the entry
 * through read and brotli_decompress and type it with content_type_for. Paths without a file
 * extension fall back to index.html. HTML answers also carry the policy from
 * csp_with_script_hashes, with the table's global script hashes added; script_hash_source makes
 * such a hash from a script's text.
 */
#include "platform/webview/assets.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/sha.h>

#include "common/base64.hpp"
#include "common/hex.hpp"

namespace tarnu::platform {

std::string brotli_compress(std::string_view raw) {
  // The buffer is the encoder's worst-case size plus slack, so a single compress call always has
  // room; it is then cut to the bytes actually written.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string brotli_decompress(std::span<const unsigned char> packed, std::size_t limit) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) throw std::runtime_error("brotli: out of memory");
  std::string out;
  std::size_t avail_in = packed.size();
  const uint8_t* next_in = packed.data();
  std::array<uint8_t, 64 * 1024> buf{};
  BrotliDecoderResult r;
  // Each pass decodes into the 64 KiB buffer and appends what it filled. The loop goes on only
  // while the decoder reports a full buffer; any other result ends it.
  do {
    std::size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    // Checked after every pass, so a stream that would expand far past the limit is stopped after
    // at most one buffer beyond it.
    if (out.size() > limit) {
      BrotliDecoderDestroyInstance(st);
      throw std::runtime_error("brotli: output larger than expected");
    }
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // NEEDS_MORE_INPUT here means the stream ended early, since all the input was already given; it
  // counts as damage.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("brotli: damaged stream");
  return out;
}

std::string content_type_for(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/x-icon"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
  };
  // The extension comes from the last path segment only, so "/v1.2/readme" has none and is an
  // octet stream.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The key keeps its dot and is lower-cased: "/logo.PNG" looks up ".png" and gives image/png,
  // while "name." looks up "." and finds nothing.
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets, std::vector<std::string> global_script_hashes)
    : assets_(assets), hashes_(std::move(global_script_hashes)) {}

const AssetTable& AssetTable::embedded() {
  static const AssetTable table(std::span<const EmbeddedAsset>(generated::kAssets, generated::kAssetCount), {});
  return table;
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  // This is a linear scan by exact bytes; the first entry whose path is equal wins.
  for (const auto& a : assets_)
    if (path == a.path) return &a;
  return nullptr;
}

std::string AssetTable::read(const EmbeddedAsset& asset) const {
  std::string raw = brotli_decompress(std::span<const unsigned char>(asset.data, asset.size), asset.raw_size);
  // The decompression limit is raw_size, so a longer result has already thrown; this catches a
  // stream that decodes to fewer bytes than recorded.
  if (raw.size() != asset.raw_size)
    throw std::runtime_error("embedded asset " + std::string(asset.path) + " is damaged");
  return raw;
}

std::string csp_with_script_hashes(const std::string& csp, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return csp;
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  // Directives are "; "-separated; add to script-src where it stands.
  std::string out;
  bool found = false;
  std::size_t pos = 0;
  // The input is split at each ';' and rebuilt with the same separators, so every directive but
  // script-src keeps its exact text and spacing.
  while (pos <= csp.size()) {
    auto end = csp.find(';', pos);
    if (end == std::string::npos) end = csp.size();
    std::string part = csp.substr(pos, end - pos);
    auto first = part.find_first_not_of(' ');
    std::string trimmed = first == std::string::npos ? "" : part.substr(first);
    // The byte after "script-src" must be a space or the end, so "script-src-elem" is left alone.
    // For example, "default-src 'self'; script-src 'self'" with one hash 'sha256-A' becomes
    // "default-src 'self'; script-src 'self' 'sha256-A'".
    if (trimmed.rfind("script-src", 0) == 0 && (trimmed.size() == 10 || trimmed[10] == ' ')) {
      part += extra;
      found = true;
    }
    out += part;
    if (end < csp.size()) out += ";";
    pos = end + 1;
  }
  // An empty policy becomes just "script-src 'sha256-A'"; any other policy without a script-src
  // gets one added after "; ".
  if (!found) out += (out.empty() ? "" : "; ") + std::string("script-src") + extra;
  return out;
}

std::string script_hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // The digest is encoded as Base64 and wrapped in quotes, which is the form a CSP hash source
  // takes.
  return "'sha256-" + common::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) +
         "'";
}

namespace {

// Percent-decodes a path; nullopt for malformed escapes, an encoded NUL, or an encoded
// separator ("%2F", "%5C"): a separator is structure, and decoding one would let
// "/..%2f..%2fx" name what "/../../x" names.
std::optional<std::string> decode_path(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // Exactly two hex digits must follow each '%'. A trailing "%" or "%4" rejects the whole path.
    if (i + 2 >= p.size()) return std::nullopt;
    int hi = common::hex_value(p[i + 1]), lo = common::hex_value(p[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '/' || c == '\\') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// A "." or ".." segment names no file of the table: what the build output holds is stored
// under its plain names.
bool has_dot_segment(std::string_view path) {
  std::size_t i = 0;
  // The loop runs through i == size, so the segment after a trailing '/' is checked too; "/a/.."
  // yields the segments "", "a" and "..".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const auto seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

AssetResponse respond(const AssetTable& table, const EmbeddedAsset& asset, const std::string& csp) {
  AssetResponse r;
  r.status = 200;
  r.content_type = content_type_for(asset.path);
  r.body = table.read(asset);
  // Only HTML answers get a policy header. Scripts, styles and images are served without one.
  if (r.content_type == "text/html") r.csp = csp_with_script_hashes(csp, table.global_script_hashes());
  return r;
}

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, const std::string& csp) {
  // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the file name.
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  auto decoded = decode_path(request_path);
  // A path that fails to decode becomes "/" and then "/index.html", but decoded is false, so both
  // lookups below are skipped and it answers 404.
  std::string path = decoded ? *decoded : std::string();
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (path == "/") path = "/index.html";
  // A path with a dot segment is never looked up as it stands. "/a/../index.html" skips this
  // lookup, and because it has an extension it answers 404.
  if (decoded && !has_dot_segment(path)) {
    if (const EmbeddedAsset* a = table.find(path)) return respond(table, *a, csp);
  }
  auto slash = path.rfind('/');
  bool has_extension = path.find('.', slash) != std::string::npos;
  // "/settings?tab=2" becomes "/settings", which has no file and no '.', so it answers index.html.
  // "/missing.js" answers 404.
  if (decoded && !has_extension) {
    if (const EmbeddedAsset* index = table.find("/index.html")) return respond(table, *index, csp);
  }
  AssetResponse r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "not found";
  return r;
}

}  // namespace tarnu::platform
