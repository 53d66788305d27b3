#pragma once
// The image plugin the page reaches as "plugin:image|CMD": RGBA pictures held by the host
// under a resource id, closed with resources|close (or when the page goes away).
//   image|new {rgba: [byte], width, height} -> rid
//   image|from_bytes {bytes: [byte]} -> rid          (a PNG file's bytes)
//   image|from_path {path} -> rid                    (a PNG file in the file-system scope)
//   image|rgba {rid} -> [byte]  (4 a pixel, row by row)   image|size {rid} -> {width, height}
// Bounds, each refused with a text before anything is allocated for it: a picture has at
// least 1 x 1 and at most kMaxPixels pixels, so that its bytes fit a reply of the bridge; a
// PNG file is at most kMaxFileBytes; the open pictures hold at most kMaxOpenBytes together, and
// the calls running at once work in at most kMaxWorkBytes (a call waits for its turn).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"
#include "platform/plugins/fs.hpp"

namespace tarnu::platform {

class ResourceTable;

namespace image_plugin {

// 1024 x 1024: 4 MiB of RGBA, which crosses the bridge as up to 16 MiB of JSON like read_file.
inline constexpr std::uint64_t kMaxPixels = 1u << 20;
inline constexpr std::size_t kMaxFileBytes = fs_plugin::kMaxFileBytes;
static_assert(kMaxPixels * 4 == kMaxFileBytes);
// The message of a call carrying the most bytes new or from_bytes takes, each written as up
// to four characters ("255,").
inline constexpr std::size_t kMaxBytesCallBytes = 4 * kMaxFileBytes + core::kCallFrameBytes;
inline constexpr std::size_t kMaxOpenBytes = 64u << 20;
// The working memory of the calls running at once (decodes, rgba replies): one rgba reply of the
// largest picture takes about 100 MiB until it has been handed over, so they take turns.
inline constexpr std::size_t kMaxWorkBytes = 128u << 20;

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Throws CommandError unless 1 <= width, height and width * height <= kMaxPixels.
void check_size(std::uint64_t width, std::uint64_t height);
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The size a PNG file's header gives, once every chunk of the file has been found whole (a
// chunk declaring more bytes than follow is refused before anything is allocated for it) and
// the size is within bounds. Throws CommandError.
PngHeader read_png_header(std::string_view bytes);
// The memory a decode of that picture may take: its RGBA bytes and what libpng may hold.
std::size_t png_decode_cost(const PngHeader& header);
// The picture of a PNG file's bytes, as 8-bit RGBA (any colour type, depth, palette or
// interlacing converted; 16-bit samples scaled to 8). Only the chunks that make the picture are
// read; text, colour profiles and the rest are skipped unread, and libpng may hold no more than
// png_decode_cost says. Throws CommandError when the bytes are no PNG, are damaged, or the
// picture is out of bounds (told from its header, before its pixels are decoded).
Picture decode_png(std::string_view bytes);

void register_image_commands(core::CommandTable& table, fs_plugin::Scope scope,
                             std::shared_ptr<ResourceTable> resources);

}  // namespace image_plugin
}  // namespace tarnu::platform
