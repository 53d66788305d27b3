// The image plugin through the bridge's router: pictures made from RGBA, from PNG files of
// each kind libpng writes (made here with libpng's own writer), and from files in the
// application-data folder; the bounds, and the budget of open pictures.
#include <filesystem>
#include <fstream>
#include <future>

#include <png.h>

#include <gtest/gtest.h>

#include "platform/plugins/image.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/webview/router.hpp"
#include "plugin_router.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform::image_plugin {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace {

namespace stdfs = std::filesystem;

// A PNG file of `format` (libpng's simplified formats) holding `pixels`, row by row.
std::string png_file(std::uint32_t width, std::uint32_t height, std::uint32_t format, const void* pixels,
                     const void* colormap = nullptr, std::uint32_t colormap_entries = 0) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  image.colormap_entries = colormap_entries;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels, 0, colormap)) << image.message;
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap)) << image.message;
  out.resize(size);
  return out;
}

json bytes_json(std::string_view bytes) {
  json out = json::array();
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

class ImagePluginTest : public ::testing::Test {
 protected:
  std::pair<bool, json> call(const std::string& cmd, json args) { return router_.call(cmd, std::move(args)); }
  // The picture a call opened: {width, height} and its RGBA bytes; the id is closed after.
  std::pair<json, json> picture_of(const std::pair<bool, json>& opened) {
    EXPECT_TRUE(opened.first) << opened.second;
    if (!opened.first) return {};
    const json rid = opened.second;
    auto size = call("plugin:image|size", {{"rid", rid}});
    auto rgba = call("plugin:image|rgba", {{"rid", rid}});
    EXPECT_TRUE(size.first && rgba.first) << size.second << rgba.second;
    EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), std::make_pair(true, json(nullptr)));
    return {size.second, rgba.second};
  }
  std::string refusal(const std::string& cmd, json args) {
    auto [ok, v] = call(cmd, std::move(args));
    EXPECT_FALSE(ok) << cmd << ": " << v.dump().substr(0, 200);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  testing::RecordingApp app_;
  std::shared_ptr<ResourceTable> resources_ = std::make_shared<ResourceTable>();
  testing::PluginRouter router_{app_, [this] {
                                  PluginEnv env;
                                  env.resources = resources_;
                                  return env;
                                }()};
};

TEST_F(ImagePluginTest, NewHoldsThePixelsUntilClosed) {
  const json rgba = {255, 0, 0, 255, 0, 0, 255, 128, 1, 2, 3, 4, 9, 8, 7, 0, 10, 20, 30, 40, 50, 60, 70, 80};
  auto [ok, rid] = call("plugin:image|new", {{"rgba", rgba}, {"width", 3}, {"height", 2}});
  ASSERT_TRUE(ok) << rid;
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}}), std::make_pair(true, json{{"width", 3}, {"height", 2}}));
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", rid}}), std::make_pair(true, rgba));
  // The keys come as the page reads them.
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}}).second.dump(), R"({"height":2,"width":3})");
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), std::make_pair(true, json(nullptr)));
  const std::string gone = "resource id " + rid.dump() + " is invalid";
  EXPECT_EQ(refusal("plugin:image|rgba", {{"rid", rid}}), gone);
  EXPECT_EQ(refusal("plugin:image|size", {{"rid", rid}}), gone);

  // An id of another kind of resource is no picture.
  auto store = call("plugin:store|load", {{"path", "store.json"}});
  ASSERT_TRUE(store.first);
  EXPECT_EQ(refusal("plugin:image|size", {{"rid", store.second}}),
            "resource id " + store.second.dump() + " is invalid");
  EXPECT_EQ(refusal("plugin:image|size", {{"rid", 1ull << 40}}), "resource id 1099511627776 is invalid");
}

TEST_F(ImagePluginTest, NewRefusesBadSizesAndBytes) {
  const std::string cmd = "plugin:image|new";
  const json pixel = {1, 2, 3, 4};
  struct Case {
    std::string what;
    json args;
    std::string text;  // a piece of the refusal
  };
  const std::vector<Case> cases = {
      {"no width",
       {{"rgba", pixel}, {"height", 1}},
       "invalid args `width` for command `plugin:image|new`: command plugin:image|new missing required key width"},
      {"width not a number", {{"rgba", pixel}, {"width", "1"}, {"height", 1}}, "invalid args `width`"},
      {"negative height", {{"rgba", pixel}, {"width", 1}, {"height", -1}}, "invalid args `height`"},
      {"zero width",
       {{"rgba", json::array()}, {"width", 0}, {"height", 5}},
       "an image of 0 x 5 pixels is empty: an image has at least 1 x 1"},
      {"too many pixels",
       {{"rgba", pixel}, {"width", 1025}, {"height", 1024}},
       "an image of 1025 x 1024 pixels is larger than the 1048576 pixels an image may have"},
      {"a side past the bound",
       {{"rgba", pixel}, {"width", 1u << 21}, {"height", 1}},
       "larger than the 1048576 pixels"},
      {"sides whose product wraps",
       {{"rgba", pixel}, {"width", 1ull << 32}, {"height", 1ull << 32}},
       "larger than the 1048576 pixels"},
      {"too few bytes",
       {{"rgba", pixel}, {"width", 2}, {"height", 1}},
       "4 bytes of RGBA do not make an image of 2 x 1 pixels, which needs 8"},
      {"too many bytes",
       {{"rgba", json{1, 2, 3, 4, 5}}, {"width", 1}, {"height", 1}},
       "5 bytes of RGBA do not make an image of 1 x 1 pixels"},
      {"not a list",
       {{"rgba", "AQID"}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: invalid type: string \"AQID\", expected a sequence of "
       "bytes"},
      {"a typed array as JSON makes it",
       {{"rgba", {{"0", 1}, {"1", 2}}}, {"width", 1}, {"height", 1}},
       "expected a sequence of bytes"},
      {"a byte past 255",
       {{"rgba", json{1, 2, 256, 4}}, {"width", 1}, {"height", 1}},
       "element 2 is integer `256`, expected a byte (0 to 255)"},
      {"a negative byte", {{"rgba", json{1, -2, 3, 4}}, {"width", 1}, {"height", 1}}, "element 1 is integer `-2`"},
      {"a fraction", {{"rgba", json{1, 2, 3, 0.5}}, {"width", 1}, {"height", 1}}, "element 3 is floating point `0.5`"},
  };
  for (const auto& c : cases) {
    const std::string text = refusal(cmd, c.args);
    EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
  }
  json huge = json::array();
  huge.get_ref<json::array_t&>().assign(kMaxPixels * 4 + 1, 0);
  EXPECT_NE(
      refusal(cmd, {{"rgba", huge}, {"width", 1024}, {"height", 1024}}).find("4194305 bytes, more than the 4194304"),
      std::string::npos);
}

TEST_F(ImagePluginTest, FromBytesReadsEveryKindOfPngAsRgba) {
  const std::uint8_t gray[] = {0, 128, 255, 7};
  const std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  const std::uint8_t rgba[] = {1, 2, 3, 0, 250, 251, 252, 253};
  const std::uint16_t linear[] = {0, 65535, 0, 65535, 65535, 0, 0, 65535};
  const std::uint8_t map[] = {10, 20, 30, 40, 50, 60};
  const std::uint8_t indexed[] = {1, 0, 0, 1};
  const std::uint8_t map_alpha[] = {10, 20, 30, 0, 40, 50, 60, 255};
  struct Case {
    std::string what;
    std::string png;
    json size;
    json rgba;
  };
  const std::vector<Case> cases = {
      {"gray",
       png_file(2, 2, PNG_FORMAT_GRAY, gray),
       {{"width", 2}, {"height", 2}},
       {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255, 7, 7, 7, 255}},
      {"rgb", png_file(2, 1, PNG_FORMAT_RGB, rgb), {{"width", 2}, {"height", 1}}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"rgba", png_file(1, 2, PNG_FORMAT_RGBA, rgba), {{"width", 1}, {"height", 2}}, {1, 2, 3, 0, 250, 251, 252, 253}},
      {"16-bit linear",
       png_file(2, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, linear),
       {{"width", 2}, {"height", 1}},
       {0, 255, 0, 255, 255, 0, 0, 255}},
      {"palette",
       png_file(2, 2, PNG_FORMAT_RGB_COLORMAP, indexed, map, 2),
       {{"width", 2}, {"height", 2}},
       {40, 50, 60, 255, 10, 20, 30, 255, 10, 20, 30, 255, 40, 50, 60, 255}},
      {"palette with transparency",
       png_file(2, 2, PNG_FORMAT_RGBA_COLORMAP, indexed, map_alpha, 2),
       {{"width", 2}, {"height", 2}},
       {40, 50, 60, 255, 10, 20, 30, 0, 10, 20, 30, 0, 40, 50, 60, 255}},
  };
  for (const auto& c : cases) {
    auto [size, pixels] = picture_of(call("plugin:image|from_bytes", {{"bytes", bytes_json(c.png)}}));
    EXPECT_EQ(size, c.size) << c.what;
    EXPECT_EQ(pixels, c.rgba) << c.what;
  }
}

TEST_F(ImagePluginTest, FromBytesRefusesWhatIsNoPictureItMayHold) {
  const std::uint8_t rgb[] = {1, 2, 3};
  const std::string good = png_file(1, 1, PNG_FORMAT_RGB, rgb);
  std::vector<std::uint8_t> zeros(2000 * 2000, 0);
  const std::string huge = png_file(2000, 2000, PNG_FORMAT_GRAY, zeros.data());
  std::string bad_crc = good;
  bad_crc[29] ^= 0x55;  // the header chunk's checksum
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GIF89a\x01\x00\x01\x00", "the image is not a PNG file: only PNG images can be read"},
      {"", "the image is not a PNG file"},
      {good.substr(0, 7), "the image is not a PNG file"},
      {good.substr(0, good.size() - 20), "the PNG image cannot be read: "},
      {bad_crc, "the PNG image cannot be read: "},
      {huge, "an image of 2000 x 2000 pixels is larger than the 1048576 pixels an image may have"},
  };
  for (const auto& [bytes, text] : cases) {
    const std::string got = refusal("plugin:image|from_bytes", {{"bytes", bytes_json(bytes)}});
    EXPECT_EQ(got.rfind(text, 0), 0u) << got;
  }
  json too_long = json::array();
  too_long.get_ref<json::array_t&>().assign(kMaxFileBytes + 1, 0);
  EXPECT_EQ(refusal("plugin:image|from_bytes", {{"bytes", too_long}}),
            "invalid args `bytes` for command `plugin:image|from_bytes`: 4194305 bytes, more than the 4194304 this "
            "command takes");
  EXPECT_NE(refusal("plugin:image|from_bytes", json::object()).find("missing required key bytes"), std::string::npos);
}

TEST_F(ImagePluginTest, FromPathReadsOnlyInTheFileSystemScope) {
  const std::uint8_t rgba[] = {9, 8, 7, 6};
  const std::string png = png_file(1, 1, PNG_FORMAT_RGBA, rgba);
  const stdfs::path data = app_.data_dir();
  stdfs::create_directories(data / "icons");
  std::ofstream(data / "icons" / "dot.png", std::ios::binary) << png;
  testing::TempDir outside;
  std::ofstream(outside / "dot.png", std::ios::binary) << png;
  stdfs::create_symlink(outside / "dot.png", data / "icons" / "link.png");
  std::ofstream(data / "icons" / "notes.txt") << "not a picture";

  for (const std::string& path : {(data / "icons" / "dot.png").string(), std::string("icons/dot.png")}) {
    auto [size, pixels] = picture_of(call("plugin:image|from_path", {{"path", path}}));
    EXPECT_EQ(size, (json{{"width", 1}, {"height", 1}})) << path;
    EXPECT_EQ(pixels, (json{9, 8, 7, 6})) << path;
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(outside / "dot.png").string(), (outside / "dot.png").string() + " is outside the file-system scope"},
      {"icons/../icons/dot.png", "may not hold \"..\" segments"},
      {"icons/link.png", (data / "icons" / "link.png").string() + " is a symbolic link"},
      {"icons/none.png", (data / "icons" / "none.png").string() + " does not exist"},
      {"icons", (data / "icons").string() + " is a folder, not a file"},
      {"icons/notes.txt", "the image is not a PNG file"},
  };
  for (const auto& [path, text] : cases) {
    const std::string got = refusal("plugin:image|from_path", {{"path", path}});
    EXPECT_NE(got.find(text), std::string::npos) << path << ": " << got;
  }
  // Larger than a picture's file may be: refused before it is read.
  std::ofstream(data / "big.png", std::ios::binary) << std::string(kMaxFileBytes + 1, 'x');
  EXPECT_EQ(
      refusal("plugin:image|from_path", {{"path", "big.png"}}),
      (data / "big.png").string() + " is 4194305 bytes, more than the 4194304 bytes that plugin:image|from_path reads");
}

TEST_F(ImagePluginTest, OpenPicturesHoldAtMostTheirBudget) {
  std::vector<std::uint8_t> zeros(1024 * 1024, 0);
  const json largest = bytes_json(png_file(1024, 1024, PNG_FORMAT_GRAY, zeros.data()));
  const std::size_t fits = kMaxOpenBytes / (kMaxPixels * 4);
  std::vector<json> rids;
  for (std::size_t i = 0; i < fits; ++i) {
    auto [ok, rid] = call("plugin:image|from_bytes", {{"bytes", largest}});
    ASSERT_TRUE(ok) << i << ": " << rid;
    rids.push_back(rid);
  }
  const std::string full = refusal("plugin:image|from_bytes", {{"bytes", largest}});
  EXPECT_EQ(full,
            "the open images hold 67108864 bytes; one more of 4194304 bytes would pass the 67108864 bytes they "
            "may hold: close images with plugin:resources|close");
  // A small one does not fit either, until one is closed.
  EXPECT_FALSE(call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}).first);
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rids.back()}}).first);
  EXPECT_TRUE(call("plugin:image|from_bytes", {{"bytes", largest}}).first);
  // A page that goes away gives back all it held.
  resources_->clear();
  for (std::size_t i = 0; i < fits; ++i) ASSERT_TRUE(call("plugin:image|from_bytes", {{"bytes", largest}}).first) << i;
}

}  // namespace
}  // namespace tarnu::platform::image_plugin
