// The image plugin through the bridge's router: pictures made from RGBA, from PNG files of
// each kind libpng writes (made here with libpng's own writer), and from files in the
// application-data folder; the bounds, and the budget of open pictures.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The bytes of one chunk: its length (as declared, the data's own unless told), type, data and
// checksum.
std::string chunk(std::string_view type, std::string_view data, std::optional<std::uint32_t> declared = {}) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : std::string(type) + std::string(data)) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return be(declared.value_or(static_cast<std::uint32_t>(data.size()))) + std::string(type) + std::string(data) +
         be(crc ^ 0xffffffffu);
}

// `png` with `chunks` put right after its header chunk.
std::string after_header(const std::string& png, const std::string& chunks) {
  constexpr std::size_t kHeaderEnd = 8 + 25;
  return png.substr(0, kHeaderEnd) + chunks + png.substr(kHeaderEnd);
}

// A 1 x 1 picture carrying `count` compressed text chunks, each inflating to `text_bytes`,
// written by libpng itself.
std::string png_with_compressed_texts(int count, std::size_t text_bytes) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::string text(text_bytes, 'a');
  char key[] = "Comment";
  std::vector<png_text> texts(static_cast<std::size_t>(count));
  for (auto& t : texts) {
    t = png_text{};
    t.compression = PNG_TEXT_COMPRESSION_zTXt;
    t.key = key;
    t.text = text.data();
    t.text_length = text.size();
  }
  png_set_text(png, info, texts.data(), count);
  png_byte pixel[4] = {1, 2, 3, 4};
  png_bytep rows[1] = {pixel};
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A figure of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  return -1;
}

// Under the address sanitizer, freed memory waits in its quarantine and every byte has a shadow:
// resident memory then says nothing of what the code itself holds, and only the answers are
// checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

struct Measured {
  std::string result;   // what `work` said
  long grown_kib = -1;  // how far the resident memory's peak rose above where it stood
};

// Runs `work` in a child process of this one and measures what it took: the peak of the
// child's resident memory is reset just before, and read just after.
// The child gets a copy of the parent's memory but only the forking thread: a task thread of
// `app` caught mid-exit would leave the child its lock held, or a thread that the child's next
// spawn joins forever. So every task of `app` has ended and been joined before the fork.
Measured measured_in_child(const testing::RecordingApp& app, const std::function<std::string()>& work) {
  if (!app.handle()->tasks().wait_idle(std::chrono::seconds(60))) return {"a task of the parent never ended", -1};
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    const std::string result = work();
    const std::string report = std::to_string(status_kib("VmHWM") - before) + "\n" + result;
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured m;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.find('\n') == std::string::npos) {
    m.result = "the child ended with status " + std::to_string(status);
    return m;
  }
  m.grown_kib = std::stol(report.substr(0, report.find('\n')));
  m.result = report.substr(report.find('\n') + 1);
  return m;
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

// Files whose chunks declare far more than they hold, or hold what decoding has no use for,
// each decoded in a process of its own whose memory is measured: a chunk's length allocates
// nothing before its bytes are there, and text, profiles and unknown chunks are not kept.
TEST_F(ImagePluginTest, HostilePngFilesTakeLittleMemory) {
  const std::uint8_t rgba[] = {1, 2, 3, 4};
  const std::string dot = png_file(1, 1, PNG_FORMAT_RGBA, rgba);
  const std::string header = dot.substr(0, 8 + 25);
  const std::string filler(90, 'A');
  constexpr std::uint32_t kTwoGiB = 0x7ffffff0u;
  std::vector<std::uint8_t> zeros(1u << 20, 0);
  struct Case {
    std::string what;
    std::string png;
    std::string refusal;  // empty: the picture is read
    json size;
  };
  std::vector<Case> cases;
  for (const char* type : {"tEXt", "iTXt", "zTXt", "sPLT", "iCCP", "prVt", "IDAT", "PLTE"})
    cases.push_back(
        {std::string(type) + " declaring 2 GiB after a 1 x 1 header", header + chunk(type, filler, kTwoGiB),
         fmt::format("the PNG image cannot be read: its {} chunk declares 2147483632 bytes, but 90 follow", type),
         nullptr});
  cases.push_back({"a length past 31 bits", header + chunk("tEXt", filler, 0xffffffffu),
                   "its tEXt chunk declares 4294967295 bytes", nullptr});
  cases.push_back({"a header declaring 2 GiB", dot.substr(0, 8) + chunk("IHDR", dot.substr(16, 13), kTwoGiB),
                   "its IHDR chunk declares 2147483632 bytes", nullptr});
  cases.push_back({"a text chunk cut short", after_header(dot, chunk("tEXt", "Comment\0" + filler)).substr(0, 60),
                   "its tEXt chunk declares", nullptr});
  cases.push_back({"no end chunk", dot.substr(0, dot.size() - 12), "the file ends before its IEND chunk", nullptr});
  cases.push_back({"50 compressed texts of 7.9 MB each",
                   png_with_compressed_texts(50, 7'900'000),
                   "",
                   {{"width", 1}, {"height", 1}}});
  cases.push_back({"a whole text chunk of 1 MB",
                   after_header(dot, chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(1'000'000, 't'))),
                   "",
                   {{"width", 1}, {"height", 1}}});
  std::string many;
  for (int i = 0; i < 2000; ++i) many += chunk("tEXt", "Comment" + std::string(1, '\0') + "x");
  cases.push_back({"2,000 small text chunks", after_header(dot, many), "", {{"width", 1}, {"height", 1}}});
  cases.push_back({"a tall picture, 1 x 1000000",
                   png_file(1, 1000000, PNG_FORMAT_GRAY, zeros.data()),
                   "",
                   {{"width", 1}, {"height", 1000000}}});
  cases.push_back({"a wide picture, 1000000 x 1",
                   png_file(1000000, 1, PNG_FORMAT_GRAY, zeros.data()),
                   "",
                   {{"width", 1000000}, {"height", 1}}});
  // A picture's own bytes (4 MiB at most), libpng's buffers and the file's bytes stay far below
  // this, beside the JSON the arguments arrive as (a value of 16 bytes a byte, copied a few times on its way
  // in); 2 GiB, or 50 kept texts, do not.
  constexpr long kMostKiB = 48 * 1024;
  for (const auto& c : cases) {
    ASSERT_LE(c.png.size(), kMaxFileBytes) << c.what;
    const json args = {{"bytes", bytes_json(c.png)}};
    const Measured m = measured_in_child(app_, [&] {
      auto [ok, v] = call("plugin:image|from_bytes", args);
      if (!ok) return "refused: " + v.get<std::string>();
      return "read: " + call("plugin:image|size", {{"rid", v}}).second.dump();
    });
    std::printf("[ memory   ] %-52s %7ld KiB  %s\n", c.what.c_str(), m.grown_kib, m.result.substr(0, 90).c_str());
    if (c.refusal.empty()) {
      EXPECT_EQ(m.result, "read: " + c.size.dump()) << c.what;
    } else {
      EXPECT_EQ(m.result.rfind("refused: ", 0), 0u) << c.what << ": " << m.result;
      EXPECT_NE(m.result.find(c.refusal), std::string::npos) << c.what << ": " << m.result;
    }
    EXPECT_GE(m.grown_kib, 0) << c.what;
    if (kMemoryTells) {
      EXPECT_LT(m.grown_kib, kMostKiB + static_cast<long>(c.png.size() * 100 / 1024)) << c.what;
    }
  }
  // The same file through from_path.
  std::ofstream(app_.data_dir() / "hostile.png", std::ios::binary) << header + chunk("zTXt", filler, kTwoGiB);
  const Measured m = measured_in_child(app_, [&] {
    auto [ok, v] = call("plugin:image|from_path", {{"path", "hostile.png"}});
    return (ok ? "read: " : "refused: ") + v.dump();
  });
  std::printf("[ memory   ] %-52s %7ld KiB  %s\n", "zTXt declaring 2 GiB, from_path", m.grown_kib,
              m.result.substr(0, 90).c_str());
  EXPECT_NE(m.result.find("its zTXt chunk declares 2147483632 bytes"), std::string::npos) << m.result;
  if (kMemoryTells) {
    EXPECT_LT(m.grown_kib, kMostKiB);
  }
}

// Calls that each need much memory for a moment take turns: eight rgba calls at once on the
// largest picture hold what about one reply takes, not eight times that.
TEST_F(ImagePluginTest, ConcurrentReadsShareOneBudget) {
  std::vector<std::uint8_t> noise(1024 * 1024);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const json png = {{"bytes", bytes_json(png_file(1024, 1024, PNG_FORMAT_GRAY, noise.data()))}};
  auto [ok, rid] = call("plugin:image|from_bytes", png);
  ASSERT_TRUE(ok) << rid;
  struct Case {
    const char* what;
    int calls;
  } cases[] = {{"one rgba call", 1}, {"eight rgba calls at once", 8}};
  long one = 0;
  for (const auto& c : cases) {
    const Measured m = measured_in_child(app_, [&] {
      // As the bridge answers: the reply encoded as text, then dropped.
      std::mutex mu;
      std::condition_variable cv;
      int answered = 0;
      std::size_t longest = 0;
      auto capability = std::make_shared<const Capability>(Capability::compiled_in());
      PluginEnv env;
      env.app = app_.handle();
      env.capability = capability.get();
      env.events = std::make_shared<EventRegistry>();
      env.resources = resources_;
      auto plugins = std::make_shared<core::CommandTable>();
      register_plugin_commands(*plugins, env);
      Router router(capability, std::make_shared<core::CommandTable>(), plugins, core::AppState::create(nullptr),
                    app_.handle());
      for (int i = 0; i < c.calls; ++i)
        router.route(
            {static_cast<std::uint64_t>(i), "plugin:image|rgba", {{"rid", rid}}, "main", "app://localhost", {}},
            [&](bool, ordered_json v) {
              const std::size_t length = v.dump().size();
              v = nullptr;
              std::lock_guard lk(mu);
              longest = std::max(longest, length);
              ++answered;
              cv.notify_all();
            });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return answered == c.calls; });
      return std::to_string(answered) + " answered, the longest " + std::to_string(longest) + " characters";
    });
    std::printf("[ memory   ] %-30s %7ld KiB  %s\n", c.what, m.grown_kib, m.result.c_str());
    EXPECT_EQ(m.result.rfind(std::to_string(c.calls) + " answered", 0), 0u) << m.result;
    ASSERT_NE(m.result.find("the longest "), std::string::npos) << m.result;
    // Every byte of the 4 MiB crossed as at least "0,".
    const auto longest = std::stoull(m.result.substr(m.result.find("the longest ") + 12));
    EXPECT_GE(longest, 2u * 4 * 1024 * 1024) << m.result;
    EXPECT_GT(m.grown_kib, 0);
    if (c.calls == 1) {
      one = m.grown_kib;
    } else if (kMemoryTells) {
      // Eight replies built side by side take eight times one; taking turns, what the threads'
      // allocators keep between turns is all that comes on top of one.
      EXPECT_LT(m.grown_kib, 3 * one) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarnu::platform::image_plugin
